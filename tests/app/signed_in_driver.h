// The command tests' world: the test server behind its WireGuard tunnels
// with Alice and Bob signed in and sharing a conversation (one pair for a
// suite), and per test a command driver whose Core holds Alice's connection
// and messenger, as a signed-in start of the program would.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_driver.h"
#include "peers.h"

namespace vor::testing {

class SignedInCommandsTest : public PeerPairTest {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<test::CommandDriver>();
    driver_->core().connection.set(alice_->link);
    driver_->core().session.set(alice_->messenger);
  }
  void TearDown() override { driver_.reset(); }

  test::CommandDriver& driver() { return *driver_; }
  // The successful answer as JSON; fails the test with the error otherwise.
  static nlohmann::json answer(const test::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.error();
    return reply.ok && !reply.is_bytes ? nlohmann::json::parse(reply.json()) : nlohmann::json();
  }
  static std::string args(const nlohmann::json& value) { return value.dump(); }
  std::size_t events(std::string_view name) const { return driver_->events_named(name).size(); }

  std::unique_ptr<test::CommandDriver> driver_;
};

}  // namespace vor::testing
