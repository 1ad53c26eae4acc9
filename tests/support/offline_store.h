// Stored messages for benchmarks and crash tests: filler text messages and a
// connection that never reaches a server, with u1 signed in on d1, so a
// messenger can be opened over a store written beforehand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/connection/connection.h"
#include "records/records.h"

namespace vor::testing {

inline ChatMessage filler_message(std::int64_t i) {
  ChatMessage m;
  m.id = "m" + std::to_string(i);
  m.seq = i;
  m.sender_user = i % 2 ? "u1" : "u2";
  m.sender_name = i % 2 ? "Me" : "Bob";
  m.body = "message number " + std::to_string(i) + " about the quarterly figures and the plan";
  m.kind = "text";
  m.sent_at = 1'700'000'000'000 + i;
  return m;
}

inline std::shared_ptr<core::Connection> offline_connection() {
  DeviceState state;
  state.device_id = "d1";
  auto connection = std::make_shared<core::Connection>(state, nullptr, "https://vor.test:1/v1", nullptr, nullptr);
  (void)connection->establish({{"session_token", "t"}, {"user", {{"id", "u1"}, {"username", "u1"}, {"display_name", "u1"}}}});
  return connection;
}

}  // namespace vor::testing
