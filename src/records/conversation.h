// Conversations, calls, presence, the directory and the sync answer, as the
// server gives them and as the local store keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace vor {

// Everything but `read_seq` and `avatar_at` must be present when a member is read; a text without
// `role`, for one, is refused with "missing field `role`".
struct Member {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::string role;
  // Reads as 0 when left out, yet is written even then. It must fit a signed 64-bit integer:
  // 9223372036854775808 and 5.0 are both refused.
  std::int64_t read_seq = 0;
  std::optional<std::string> avatar_at;  // left out of the written form when absent
  bool operator==(const Member&) const = default;
};

struct CallParticipant {
  std::string id;
  std::string user;
  bool operator==(const CallParticipant&) const = default;
};

// Only `id` and `started_by` are needed on reading. The others fall back to the defaults here,
// though an `answered` of null is an error, not false.
struct CallInfo {
  std::string id;
  std::string kind;
  std::string started_by;
  bool answered = false;
  std::vector<CallParticipant> participants;
  bool operator==(const CallInfo&) const = default;
};

struct CallSummary {
  std::string id;
  std::string started_by;
  bool answered = false;
  // Written as null when absent, unlike `avatar_at`, whose key is dropped.
  std::optional<std::string> declined_by;
  // Read only from 0 to 9007199254740991, the largest integer a JSON number held as a double keeps
  // exact; -1 is refused.
  std::uint64_t duration = 0;  // seconds
  bool operator==(const CallSummary&) const = default;
};

struct ConversationInfo {
  std::string id;
  std::string kind;
  std::string name;
  std::string topic;
  std::string created_by;
  std::int64_t epoch = 0;  // negative: the server holds no MLS group yet
  std::int64_t last_seq = 0;
  std::vector<Member> members;
  bool in_group = false;
  std::vector<std::string> group_devices;
  std::vector<std::string> pending_removals;
  std::optional<CallInfo> call;
  std::optional<CallSummary> last_call;
  bool operator==(const ConversationInfo&) const = default;
};

struct SyncAnswer {
  std::int64_t version = 0;
  std::vector<ConversationInfo> conversations;
  std::vector<std::string> left;
  bool operator==(const SyncAnswer&) const = default;
};

// `users` must be present, while the other two have defaults. A user id given twice keeps its last
// value, but a repeated `mine` is an error.
struct Presence {
  std::map<std::string, std::string> users;
  std::string mine;
  bool in_call = false;
  bool operator==(const Presence&) const = default;
};

struct DirectoryEntry {
  std::string id;
  std::string username;
  std::string display_name;
  std::string department;
  std::string job_title;
  std::optional<std::string> avatar_at;  // left out of the written form when absent
  bool operator==(const DirectoryEntry&) const = default;
};

struct ServerMessage {
  std::int64_t seq = 0;
  std::string kind;
  std::string sender_user;
  std::string sender_device;
  Bytes payload;  // standard Base64 in JSON
  bool operator==(const ServerMessage&) const = default;
};

// Writers append the compact form.
void append_json(std::string& out, const ConversationInfo& info);
void append_json(std::string& out, const Member& member);
void append_json(std::string& out, const CallInfo& call);
void append_json(std::string& out, const CallParticipant& participant);
void append_json(std::string& out, const CallSummary& summary);
void append_json(std::string& out, const Presence& presence);
void append_json(std::string& out, const DirectoryEntry& entry);

// Text readers put the line and column in their errors and refuse a repeated record field.
Result<SyncAnswer> sync_answer_from_json(std::string_view text);
Result<Presence> presence_from_json(std::string_view text);
// Value readers work on an already parsed document, so their errors carry no position and a
// repeated key has already been settled in favour of the last.
Result<DirectoryEntry> directory_entry_from_value(const json::Document& value);
Result<ServerMessage> server_message_from_value(const json::Document& value);

}  // namespace vor
