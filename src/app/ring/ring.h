// The ring of incoming direct calls: the ring tone in a loop, ended by a stop
// or by a time-out 50 s after the start that began it.
//
// One mutex covers the ringing flag, the generation and the player, so a
// start and a stop racing each other always leave the flag telling whether
// the tone plays. Every start and stop raises the generation; a time-out only
// stops the ring of the generation it was started for, so a ring stopped and
// started again is not cut short by the first start's time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::app {

inline constexpr std::chrono::seconds kRingTimeout{50};

// Plays a WAV file in a loop until stopped.
class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  virtual Result<void> play_loop(ByteView wav) = 0;
  virtual void stop() = 0;
};

// The platform's sound output.
std::unique_ptr<TonePlayer> make_sound_player();

// Runs a callback once a delay has passed, off the caller's thread.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// A sleeping thread per call.
std::shared_ptr<Timer> make_thread_timer();

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  using LogLine = std::function<void(std::string_view)>;

  // `log` receives "ring: no sound output: {error}" the first time the tone
  // can't be played; the ring then goes on silently.
  static std::shared_ptr<Ring> create(std::unique_ptr<TonePlayer> player, std::shared_ptr<Timer> timer, LogLine log);

  // Nothing when already ringing: no new generation, no new time-out.
  void start();
  // Nothing when not ringing.
  void stop();
  bool ringing() const;

 private:
  Ring(std::unique_ptr<TonePlayer> player, std::shared_ptr<Timer> timer, LogLine log);
  void stop_generation(std::uint64_t generation);
  void stop_locked();

  mutable std::mutex mutex_;
  bool ringing_ = false;            // guarded by mutex_
  std::uint64_t generation_ = 0;    // guarded by mutex_
  std::optional<Bytes> tone_;       // built on the first ring, guarded by mutex_
  bool no_output_logged_ = false;   // guarded by mutex_
  std::unique_ptr<TonePlayer> player_;
  std::shared_ptr<Timer> timer_;
  LogLine log_;
};

}  // namespace vor::app
