/*
 * Drives the ring with a clock the test moves by hand and a player that only records its calls. A
 * fixture wires the two to a ring and runs short scripts of starts, stops and seconds, after which
 * the tests compare the ringing flag with the recorded calls. Further tests cover failing sound
 * output, threads racing each other and a time-out that outlives its ring.
 */
#include "app/ring/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vor::app {
namespace {

using namespace std::chrono_literals;

// Callbacks run on the test's thread when the fake clock passes their time.
class FakeTimer final : public Timer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    due_.emplace(now_ + delay, std::move(callback));
  }
  void advance(std::chrono::milliseconds by) {
    // Due callbacks are taken out under the lock and run after it is released, so a callback may
    // itself schedule another without deadlocking.
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      // Includes callbacks due exactly now, so "start 50" reaches the 50-second time-out while
      // "start 49" does not. The map yields them in order of time.
      while (!due_.empty() && due_.begin()->first <= now_) {
        ready.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
    }
    for (auto& callback : ready) callback();
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return due_.size();
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> due_;
};

// Shared between the test and the player, since the ring owns the player and the test still reads
// the calls after the ring is gone.
struct PlayerRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool playing = false;
  bool fail = false;
};

class FakePlayer final : public TonePlayer {
 public:
  explicit FakePlayer(std::shared_ptr<PlayerRecord> record) : record_(std::move(record)) {}
  Result<void> play_loop(ByteView wav) override {
    std::lock_guard lock(record_->mutex);
    // Noted before the failure check, so a failed attempt is recorded as well.
    record_->calls.push_back("play " + std::to_string(wav.size()));
    if (record_->fail) return fail("no sound output", "pulse: Connection refused; alsa: No such device");
    record_->playing = true;
    return {};
  }
  void stop() override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("stop");
    record_->playing = false;
  }

 private:
  std::shared_ptr<PlayerRecord> record_;
};

struct Fixture {
  std::shared_ptr<PlayerRecord> record = std::make_shared<PlayerRecord>();
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  // Declared before the ring so that it is destroyed after it: the ring's log callback writes here
  // through `this`. For the same reason a fixture must stay where it was built.
  std::vector<std::string> log;
  std::shared_ptr<Ring> ring =
      Ring::create(std::make_unique<FakePlayer>(record), timer, [this](std::string_view line) { log.emplace_back(line); });

  // "start", "stop", or a number of seconds to let pass.
  void run(const std::string& steps) {
    std::istringstream in(steps);
    for (std::string step; in >> step;) {
      // Any other word goes to std::stoi, which throws on text that is no number.
      if (step == "start") ring->start();
      else if (step == "stop") ring->stop();
      else timer->advance(std::chrono::seconds(std::stoi(step)));
    }
  }
};

// Steps add up on one clock: in "start 10 stop start 40" the clock reaches 50, when the first
// time-out fires, while the second start's is due at 60.
struct Sequence {
  const char* name;
  const char* steps;
  bool ringing;
  std::vector<std::string> player_calls;
};

class RingSequence : public testing::TestWithParam<Sequence> {};

TEST_P(RingSequence, EndsAsExpected) {
  Fixture f;
  f.run(GetParam().steps);
  EXPECT_EQ(f.ring->ringing(), GetParam().ringing);
  EXPECT_EQ(f.record->calls, GetParam().player_calls);
}

// The number is the size of the whole tone file: 44 header bytes and 66150 samples of 2 bytes.
const std::string kPlay = "play 132344";

INSTANTIATE_TEST_SUITE_P(
    Table, RingSequence,
    testing::Values(
        Sequence{"StartPlaysUntilTheTimeOut", "start 49", true, {kPlay}},
        Sequence{"TimeOutStopsAfterFiftySeconds", "start 50", false, {kPlay, "stop"}},
        // The second start neither restarts the tone nor its time-out.
        Sequence{"SecondStartChangesNothing", "start 30 start 20", false, {kPlay, "stop"}},
        Sequence{"StopBeforeTheTimeOut", "start 10 stop 40", false, {kPlay, "stop"}},
        // The first start's time-out is stale once the ring was stopped.
        Sequence{"RestartIsNotCutShortByAStaleTimeOut", "start 10 stop start 40", true, {kPlay, "stop", kPlay}},
        Sequence{"RestartEndsByItsOwnTimeOut", "start 10 stop start 40 10", false, {kPlay, "stop", kPlay, "stop"}},
        Sequence{"StopWhenIdleDoesNothing", "stop stop", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three starts fail to play, but only the first one logs. The time-out ends the second ring at 50
// s, and the third start is still ringing at the end although nothing plays.
TEST(Ring, WithoutSoundOutputRingsSilentlyAndLogsOnce) {
  Fixture f;
  f.record->fail = true;
  f.run("start stop start 50 start");
  EXPECT_TRUE(f.ring->ringing());
  EXPECT_THAT(f.log, testing::ElementsAre(
                         "ring: no sound output: pulse: Connection refused; alsa: No such device"));
}

TEST(Ring, RacingStartsAndStopsLeaveTheFlagTellingWhetherTheTonePlays) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&f, t] {
        // Each thread alternates between the two calls; even threads begin with a stop and odd
        // ones with a start. The clock stands still, so no time-out takes part.
        for (int i = 0; i < 50; ++i) (i + t) % 2 ? f.ring->start() : f.ring->stop();
      });
    // Destroying the jthreads joins them, so the comparison below sees the final state.
    threads.clear();
    std::lock_guard lock(f.record->mutex);
    ASSERT_EQ(f.ring->ringing(), f.record->playing) << "round " << round;
  }
}

TEST(Ring, TimeOutAfterTheRingIsGoneDoesNothing) {
  Fixture f;
  f.ring->start();
  f.ring.reset();
  // The callback outlives the ring in the timer's queue; it holds only a weak pointer, which can
  // no longer be locked.
  EXPECT_EQ(f.timer->pending(), 1u);
  f.timer->advance(50s);  // must not touch the destroyed ring
  EXPECT_EQ(f.record->calls, (std::vector<std::string>{kPlay}));
}

}  // namespace
}  // namespace vor::app
