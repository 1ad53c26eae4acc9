#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file_io.h"
#include "platform/sound/sound.h"
#include "wireguard_peer.h"

namespace vor::sound {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::end_child;

// Half a second of noise: no stretch of it repeats, so a match in a
// recording shows the clip itself came through.
PcmClip noise_clip() {
  PcmClip clip{{22050, 1, 16}, {}};
  std::mt19937 random(7);
  for (int i = 0; i < 11025; ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<int>(random() % 16000) - 8000);
    clip.samples.push_back(static_cast<std::uint8_t>(sample & 0xff));
    clip.samples.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
  }
  return clip;
}

// True when some 2000 bytes of the clip appear in the recording unchanged.
bool contains_part_of(const Bytes& recording, const Bytes& clip) {
  const auto part = std::span(clip).subspan(4000, 2000);
  return std::search(recording.begin(), recording.end(), part.begin(), part.end()) != recording.end();
}

Bytes read_all(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return bytes && *bytes ? **bytes : Bytes{};
}

pid_t start_recording(const std::filesystem::path& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    execlp("parec", "parec", "--latency-msec=20", "-d", "ring.monitor", "--raw", "--format=s16le", "--rate=22050",
           "--channels=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(SoundOutput_pulse, LoopsTheClipOnTheSinkAndIsSilentAfterStop) {
  const auto dir = std::filesystem::path(std::getenv("HOME"));
  pid_t recorder = start_recording(dir / "ring.raw");
  ASSERT_GT(recorder, 0);
  // The monitor gives silence from the start: once some has arrived, the
  // recorder is listening.
  for (int i = 0; i < 100 && read_all(dir / "ring.raw").size() < 4410; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(read_all(dir / "ring.raw").size(), 4410u);

  const PcmClip clip = noise_clip();
  LoopingPlayer player;
  ASSERT_TRUE(player.play_loop(clip));
  std::this_thread::sleep_for(1500ms);  // three loops of the clip
  player.stop();
  const std::size_t at_stop = read_all(dir / "ring.raw").size();
  std::this_thread::sleep_for(800ms);
  end_child(recorder);

  const Bytes recording = read_all(dir / "ring.raw");
  ASSERT_GT(recording.size(), at_stop);
  EXPECT_TRUE(contains_part_of(recording, clip.samples));
  // What the monitor gave after the stop (past what was queued) is silence.
  const std::size_t settled = at_stop + 22050 * 2 / 4;
  ASSERT_GT(recording.size(), settled);
  EXPECT_TRUE(std::all_of(recording.begin() + static_cast<std::ptrdiff_t>(settled), recording.end(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

TEST(SoundOutput_alsa, FallsBackToTheDefaultDevice) {
  const PcmClip clip = noise_clip();
  {
    LoopingPlayer player;
    ASSERT_TRUE(player.play_loop(clip));
    std::this_thread::sleep_for(700ms);
  }  // the destructor stops it
  const Bytes written = read_all(std::getenv("VOR_ALSA_FILE"));
  EXPECT_TRUE(contains_part_of(written, clip.samples));
}

TEST(SoundOutput_none, FailsWithBothReasonsAndPlaysNothing) {
  LoopingPlayer player;
  auto played = player.play_loop(noise_clip());
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().code(), "no sound output");
  const std::string text = played.error().to_string();
  EXPECT_NE(text.find("pulse: "), std::string::npos) << text;
  EXPECT_NE(text.find("; alsa: "), std::string::npos) << text;
  player.stop();  // idle: nothing to do
}

}  // namespace
}  // namespace vor::sound
