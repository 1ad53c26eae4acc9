#include "app/exit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vor::app {
namespace {

using namespace std::chrono_literals;

// Closing waits for a pass held, refuses new ones, and a thread that was
// out on blocking work comes back to a closed gate without its pass.
TEST(ExitGate, CloseWaitsForPassesAndShutsOutThoseAway) {
  ExitGate gate;
  auto held = gate.enter();
  ASSERT_TRUE(held);
  auto away = gate.enter();
  ASSERT_TRUE(away);

  std::promise<void> back;
  auto outside = std::async(std::launch::async, [&] { return away->step_out([&] { back.get_future().wait(); }); });
  std::this_thread::sleep_for(50ms);  // the second pass is now out

  std::atomic<bool> closed{false};
  auto closing = std::async(std::launch::async, [&] {
    gate.close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed) << "closed while a pass was held";
  held.reset();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);  // the pass out does not hold it up
  EXPECT_FALSE(gate.enter());

  back.set_value();
  EXPECT_FALSE(outside.get());
  away.reset();  // gone already: leaving it changes nothing
  EXPECT_FALSE(gate.enter());
}

TEST(ExitGate, StepOutKeepsThePassWhileOpen) {
  ExitGate gate;
  auto pass = gate.enter();
  ASSERT_TRUE(pass);
  bool ran = false;
  EXPECT_TRUE(pass->step_out([&] { ran = true; }));
  EXPECT_TRUE(ran);
  pass.reset();
  gate.close();  // nothing held
  EXPECT_FALSE(gate.enter());
}

}  // namespace
}  // namespace vor::app
