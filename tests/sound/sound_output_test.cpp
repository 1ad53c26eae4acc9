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
#include "app/ring/ring.h"
#include "app/ring_tone/ring_tone.h"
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

// True when 100 samples of the clip, from one of its first 30 stretches of
// 100 ms, appear in the recording unchanged. (A loaded machine may drop some
// of what the sink played before it reaches the recorder.)
bool contains_part_of(const Bytes& recording, const Bytes& clip) {
  for (std::size_t at = 0; at + 200 <= clip.size() && at < 30 * 4410; at += 4410) {
    const auto part = std::span(clip).subspan(at, 200);
    if (std::search(recording.begin(), recording.end(), part.begin(), part.end()) != recording.end()) return true;
  }
  return false;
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

struct Recording {
  Bytes before_stop_and_after;
  std::size_t at_stop = 0;
};

// Records the null sink's monitor while `play` runs, then for 800 ms after
// `stop`.
template <class Play, class Stop>
Recording record_sink(Play play, Stop stop) {
  const auto file = std::filesystem::path(std::getenv("HOME")) / "ring.raw";
  pid_t recorder = start_recording(file);
  // The monitor gives silence from the start: once some has arrived, the
  // recorder is listening.
  for (int i = 0; i < 100 && read_all(file).size() < 4410; ++i) std::this_thread::sleep_for(50ms);
  play();
  std::this_thread::sleep_for(1500ms);
  stop();
  Recording recording;
  recording.at_stop = read_all(file).size();
  std::this_thread::sleep_for(800ms);
  end_child(recorder);
  recording.before_stop_and_after = read_all(file);
  return recording;
}

// What the monitor gave after the stop (past what was queued) is silence.
void expect_silence_after_stop(const Recording& recording) {
  const Bytes& bytes = recording.before_stop_and_after;
  const std::size_t settled = recording.at_stop + 22050 * 2 / 4;
  ASSERT_GT(bytes.size(), settled);
  EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(settled), bytes.end(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

TEST(SoundOutput_pulse, LoopsTheClipOnTheSinkAndIsSilentAfterStop) {
  const PcmClip clip = noise_clip();
  LoopingPlayer player;
  const Recording recording = record_sink([&] { ASSERT_TRUE(player.play_loop(clip)); }, [&] { player.stop(); });
  EXPECT_TRUE(contains_part_of(recording.before_stop_and_after, clip.samples));
  expect_silence_after_stop(recording);
}

TEST(SoundOutput_pulse, RingPlaysTheToneUntilStopped) {
  std::vector<std::string> log;
  auto ring = app::Ring::create(app::make_sound_player(), app::make_thread_timer(),
                                [&](std::string_view line) { log.emplace_back(line); });
  const Recording recording = record_sink([&] { ring->start(); }, [&] { ring->stop(); });
  const Bytes tone = ring_tone::ring_tone_wav();
  EXPECT_TRUE(contains_part_of(recording.before_stop_and_after, Bytes(tone.begin() + 44, tone.end())));
  expect_silence_after_stop(recording);
  EXPECT_TRUE(log.empty());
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

TEST(SoundOutput_none, RingIsSilentWithOneLogLine) {
  std::vector<std::string> log;
  auto ring = app::Ring::create(app::make_sound_player(), app::make_thread_timer(),
                                [&](std::string_view line) { log.emplace_back(line); });
  ring->start();
  ring->stop();
  ring->start();
  EXPECT_TRUE(ring->ringing());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("ring: no sound output: pulse: ")) << log[0];
}

}  // namespace
}  // namespace vor::sound
