// Sound output: a WAV clip played in a loop on a thread of its own, through
// the PulseAudio simple API (PipeWire's pulse server answers it too), or
// ALSA's "default" device when no pulse server answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::sound {

// Signed 16-bit little-endian or unsigned 8-bit PCM, interleaved.
struct PcmFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;

  std::size_t frame_bytes() const { return std::size_t{channels} * (bits / 8); }
  bool operator==(const PcmFormat&) const = default;
};

struct PcmClip {
  PcmFormat format;
  Bytes samples;  // whole frames only
};

// Reads the "fmt " and "data" chunks of a RIFF/WAVE file. Other chunks are
// skipped. Anything but 8- or 16-bit PCM, or a header that lies about its
// sizes, gives "invalid wav" with what was wrong.
Result<PcmClip> parse_wav(ByteView wav);

// Where a player writes: one open device stream.
class Output {
 public:
  virtual ~Output() = default;
  // Blocks until the device took the bytes.
  virtual Result<void> write(ByteView frames) = 0;
  // Drops what is queued but not yet played.
  virtual void flush() = 0;
};

// A stream for the clip's format on the pulse server, else on ALSA's
// "default"; when neither opens, "no sound output" with both reasons.
Result<std::unique_ptr<Output>> open_output(const PcmFormat& format);

// Plays one clip over and over until stopped. Writes 40 ms at a time and
// checks for a stop between chunks, so a stop is heard at once (the queued
// audio is flushed).
class LoopingPlayer {
 public:
  LoopingPlayer() = default;
  LoopingPlayer(const LoopingPlayer&) = delete;
  LoopingPlayer& operator=(const LoopingPlayer&) = delete;
  ~LoopingPlayer() { stop(); }

  // Opens the output and starts playing; a clip already playing is stopped
  // first. Fails when the output can't be opened, and then plays nothing.
  Result<void> play_loop(PcmClip clip);
  // Returns once the player thread has ended. Nothing happens when idle.
  void stop();

 private:
  std::mutex mutex_;
  std::jthread thread_;
};

}  // namespace vor::sound
