#include "platform/process/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace vor::platform {
namespace {

// More output than a pipe holds, so a reader that stopped at its limit would
// leave the child blocked on a full pipe.
TEST(ChildOutput, IsReadToItsEndKeepingTheFirstBytes) {
  SpawnOptions options;
  options.group = SpawnOptions::Group::NewGroup;
  options.capture_output = true;
  auto child = ChildProcess::start("/bin/sh", {"-c", "printf head; head -c 200000 /dev/zero; exit 4"}, options);
  ASSERT_TRUE(child) << child.error().to_string();
  auto output = child->read_output(4);
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ(*output, "head");
  auto exit = child->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 4);
  EXPECT_FALSE(child->wait());
}

// A caller that blocks the quit signals (as the program's threads do) must
// not hand that mask to its children.
TEST(ChildOutput, AChildOfAThreadBlockingSigtermStillEndsOnIt) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  SpawnOptions options;
  options.group = SpawnOptions::Group::NewGroup;
  auto child = ChildProcess::start("/bin/sleep", {"30"}, options);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto exit = child->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
}

}  // namespace
}  // namespace vor::platform
