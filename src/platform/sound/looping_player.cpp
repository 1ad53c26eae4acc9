#include <algorithm>
#include <chrono>

#include "platform/sound/sound.h"

namespace vor::sound {
namespace {

constexpr std::uint32_t kChunkMillis = 40;
// How far writing may run ahead of real time. Devices block when their
// buffer is full, but some (ALSA's null and file plugins) never do.
constexpr auto kMaxLead = std::chrono::milliseconds(200);

void play_until_stopped(std::stop_token stop, std::unique_ptr<Output> output, PcmClip clip) {
  const std::size_t frame = clip.format.frame_bytes();
  const std::size_t chunk = std::max<std::size_t>(1, clip.format.rate * kChunkMillis / 1000) * frame;
  const ByteView samples(clip.samples);
  const auto bytes_per_second = static_cast<std::uint64_t>(clip.format.rate) * frame;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t written = 0;
  std::size_t at = 0;
  while (!stop.stop_requested()) {
    const auto played_by = started + std::chrono::microseconds(written * 1'000'000 / bytes_per_second);
    std::this_thread::sleep_until(played_by - kMaxLead);
    const std::size_t length = std::min(chunk, samples.size() - at);
    // A device that goes away mid-ring leaves it silent.
    if (!output->write(samples.subspan(at, length))) return;
    written += length;
    at = (at + length) % samples.size();
  }
  output->flush();
}

}  // namespace

Result<void> LoopingPlayer::play_loop(PcmClip clip) {
  if (clip.format.frame_bytes() == 0 || clip.samples.size() < clip.format.frame_bytes())
    return fail("nothing to play");
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  auto output = open_output(clip.format);
  if (!output) return std::unexpected(output.error());
  thread_ = std::jthread(play_until_stopped, std::move(*output), std::move(clip));
  return {};
}

void LoopingPlayer::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace vor::sound
