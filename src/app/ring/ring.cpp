/*
 * Keeps an incoming call's tone looping until it is stopped or its time-out fires. A start marks
 * the ring, plays the tone and hands the timer a callback that holds the start's generation; both
 * an explicit stop and that callback end in the same locked step. The two classes at the end
 * supply the real sound output and a timer made of sleeping threads.
 */
#include "app/ring/ring.h"

#include <string>
#include <thread>

#include "app/ring_tone/ring_tone.h"
#include "platform/sound/sound.h"

namespace vor::app {

// Uses plain new because the constructor is private, out of reach of std::make_shared. The ring
// has to be owned by a shared_ptr, or weak_from_this in start would give an empty pointer and the
// time-out would do nothing.
std::shared_ptr<Ring> Ring::create(std::unique_ptr<TonePlayer> player, std::shared_ptr<Timer> timer, LogLine log) {
  return std::shared_ptr<Ring>(new Ring(std::move(player), std::move(timer), std::move(log)));
}

Ring::Ring(std::unique_ptr<TonePlayer> player, std::shared_ptr<Timer> timer, LogLine log)
    : player_(std::move(player)), timer_(std::move(timer)), log_(std::move(log)) {}

void Ring::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (ringing_) return;
    ringing_ = true;
    generation = ++generation_;
    if (!tone_) tone_ = ring_tone::ring_tone_wav();
    auto played = player_->play_loop(*tone_);
    // A failed play leaves the ring marked as ringing, so it still needs a stop or its time-out.
    // The log callback runs with the mutex held and must not call back into the ring.
    if (!played && !no_output_logged_) {
      no_output_logged_ = true;
      log_("ring: " + played.error().to_string());
    }
  }
  // Scheduled after the lock is released, so a timer that runs its callback at once does not
  // deadlock. The weak pointer keeps a pending time-out from prolonging the ring's life.
  timer_->after(kRingTimeout, [weak = weak_from_this(), generation] {
    if (auto ring = weak.lock()) ring->stop_generation(generation);
  });
}

void Ring::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

bool Ring::ringing() const {
  std::lock_guard lock(mutex_);
  return ringing_;
}

void Ring::stop_generation(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // For example, start makes the generation 1, stop 2 and a new start 3; the first time-out
  // arrives with 1, finds 3 and leaves the new ring alone.
  if (generation_ == generation) stop_locked();
}

// The caller must hold the mutex.
void Ring::stop_locked() {
  if (!ringing_) return;
  ringing_ = false;
  ++generation_;
  player_->stop();
}

namespace {

class SoundTonePlayer final : public TonePlayer {
 public:
  Result<void> play_loop(ByteView wav) override {
    auto clip = sound::parse_wav(wav);
    if (!clip) return std::unexpected(clip.error());
    return player_.play_loop(std::move(*clip));
  }
  void stop() override { player_.stop(); }

 private:
  sound::LoopingPlayer player_;
};

class ThreadTimer final : public Timer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> callback) override {
    // Captures by value, because the thread outlives this call. It is detached, so nothing waits
    // for the delay and a scheduled callback can't be cancelled.
    std::thread([delay, callback = std::move(callback)] {
      std::this_thread::sleep_for(delay);
      callback();
    }).detach();
  }
};

}  // namespace

std::unique_ptr<TonePlayer> make_sound_player() { return std::make_unique<SoundTonePlayer>(); }
std::shared_ptr<Timer> make_thread_timer() { return std::make_shared<ThreadTimer>(); }

}  // namespace vor::app
