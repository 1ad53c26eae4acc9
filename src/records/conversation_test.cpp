/*
 * Pins the JSON form of the conversation records in both directions: the exact text written, the
 * values read back and the exact error for input that is refused. Members, calls and conversations
 * are read here as parts of a sync answer, so small helpers wrap a fragment in a complete answer
 * before it is read. The expected errors carry columns counted over that wrapping, so a change to
 * a helper's text shifts the numbers in the tables. Presence is read from its own text, while
 * directory entries and server messages are read from parsed values and give errors without a
 * position.
 */
#include "records/conversation.h"

#include <gtest/gtest.h>

#include <string>

namespace vor {
namespace {

// Folds a result into one string, so that a table can hold accepted and refused inputs in the same
// column: "read" stands for success and anything else is the full error text.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "read" : result.error().to_string();
}

// Overload resolution on `append_json` picks the writer for the record type, so one helper serves
// all the records written here.
template <class T>
std::string written(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

// Covers both forms of the optional and list fields in one record: the first member has an avatar
// time and the second has none, one list has entries and `pending_removals` is empty, and both
// calls are set. The topic ends in a real line break so that escaping is covered too.
ConversationInfo sample_conversation() {
  ConversationInfo info;
  info.id = "c1";
  info.kind = "channel";
  info.name = "Ops";
  info.topic = "on call\n";
  info.created_by = "u1";
  info.epoch = 4;
  info.last_seq = 17;
  info.members = {Member{"u1", "alice", "Alice", "owner", 17, "2024-06-01T10:00:00Z"},
                  Member{"u2", "bob", "Bob", "member", 0, std::nullopt}};
  info.in_group = true;
  info.group_devices = {"d1", "d2"};
  info.pending_removals = {};
  info.call = CallInfo{"k1", "audio", "u2", true, {CallParticipant{"p1", "u2"}}};
  info.last_call = CallSummary{"k0", "u1", false, "u2", 0};
  return info;
}

// Keys stand in the order in which the writer gives them, with no spaces. These are raw strings,
// so the `\n` in the topic is a backslash and an n, the escaped form of the sample's line break.
// The second member ends at `read_seq`, since its absent avatar time leaves no key.
constexpr std::string_view kConversationJson =
    R"({"id":"c1","kind":"channel","name":"Ops","topic":"on call\n","created_by":"u1","epoch":4,"last_seq":17,)"
    R"("members":[{"user_id":"u1","username":"alice","display_name":"Alice","role":"owner","read_seq":17,)"
    R"("avatar_at":"2024-06-01T10:00:00Z"},{"user_id":"u2","username":"bob","display_name":"Bob","role":"member",)"
    R"("read_seq":0}],"in_group":true,"group_devices":["d1","d2"],"pending_removals":[],)"
    R"("call":{"id":"k1","kind":"audio","started_by":"u2","answered":true,"participants":[{"id":"p1","user":"u2"}]},)"
    R"("last_call":{"id":"k0","started_by":"u1","answered":false,"declined_by":"u2","duration":0}})";

// A conversation is read from text inside a sync answer (or a stored conversation).
Result<ConversationInfo> conversation_from_text(std::string_view info) {
  // The conversation comes last in the wrapper, and the other two fields are the smallest valid
  // ones, so any error comes from the fragment itself.
  auto answer = sync_answer_from_json(R"({"version":0,"left":[],"conversations":[)" + std::string(info) + "]}");
  if (!answer) return std::unexpected(answer.error());
  return answer->conversations.at(0);
}

// Checks writing and reading separately against the same constant. A round trip alone would still
// pass if the writer and the reader agreed on a wrong key name.
TEST(ConversationInfo, CompactFormIsExactAndReadsBack) {
  EXPECT_EQ(written(sample_conversation()), kConversationJson);
  auto read = conversation_from_text(kConversationJson);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample_conversation());
}

// Two conventions for absent values live side by side: `call`, `last_call` and `declined_by` are
// written as null, while `avatar_at` loses its key.
TEST(ConversationInfo, AbsentValuesAreNullOrLeftOut) {
  ConversationInfo info = sample_conversation();
  info.call.reset();
  info.last_call.reset();
  // Leaves the owner as the only member, so that the closing `}]` searched for below directly
  // follows this member's last field.
  info.members.resize(1);
  info.members[0].avatar_at.reset();
  std::string text = written(info);
  // The brace right after 17 proves that no `avatar_at` key was written, and the bracket that the
  // list ends there.
  EXPECT_NE(text.find(R"("role":"owner","read_seq":17}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("call":null,"last_call":null})"), std::string::npos) << text;
  EXPECT_EQ(*conversation_from_text(text), info);

  // Small records are compared whole, which also fixes their key order.
  EXPECT_EQ(written(CallSummary{"k", "u", false, std::nullopt, 9}),
            R"({"id":"k","started_by":"u","answered":false,"declined_by":null,"duration":9})");
  // A negative sequence is written as it is, without being clamped to 0.
  EXPECT_EQ(written(Member{"u", "n", "N", "member", -3, std::nullopt}),
            R"({"user_id":"u","username":"n","display_name":"N","role":"member","read_seq":-3})");
  // Only the quote is escaped; the slash and the non-ASCII letter go out unchanged.
  EXPECT_EQ(written(CallParticipant{"p\"", "u/é"}), "{\"id\":\"p\\\"\",\"user\":\"u/é\"}");
  EXPECT_EQ(written(CallInfo{"k", "", "u", false, {}}),
            R"({"id":"k","kind":"","started_by":"u","answered":false,"participants":[]})");
}

// One conversation inside a sync answer, with `member` replacing its first member.
std::string sync_with_member(std::string_view member) {
  return std::string(R"({"version":3,"left":[],"conversations":[{"id":"c","kind":"direct","name":"","topic":"",)"
                     R"("created_by":"u","epoch":-1,"last_seq":0,"in_group":false,"group_devices":[],)"
                     R"("pending_removals":[],"members":[)") +
         std::string(member) + "]}]}";
}

// Adds a call to the single conversation of a valid answer. The member used has no `read_seq`,
// which also exercises its default.
std::string sync_with_call(std::string_view call) {
  std::string text = sync_with_member(R"({"user_id":"u","username":"n","display_name":"N","role":"r"})");
  // The text ends in `]}]}`. Stepping back three characters lands just after the bracket that
  // closes `members`, so the new key falls inside the conversation object and not beside it.
  return text.insert(text.size() - 3, ",\"call\":" + std::string(call));
}

// A missing field is noticed only when its object closes, so the error points at the closing
// brace: column 30 for the 30-character text without `version`. If several are missing, the first
// in declaration order is named, as with `kind` before `topic`. A repeated field is refused at the
// end of its second key, before its value is read: column 54 for the second `id`.
TEST(SyncAnswer, ReadingTable) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  const std::string plain_member = R"({"user_id":"u","username":"n","display_name":"N","role":"r"})";
  // Records may also come as arrays in field order. The length in an error is then the index of
  // the first required element that is absent, not the array's size. For `["k"]`, index 1 (`kind`)
  // takes its default and index 2 (`started_by`) can't, so the error says 2, the same as for
  // `["k","audio"]`. A third element is enough, as the last two have defaults.
  for (const Case& c : {
           // Unknown keys are skipped, even when repeated or when they hold an object. Number
           // errors point at the last character of the number, so the 19-digit `read_seq` gives
           // column 287 and the three-character `5.0` in the same place gives 271.
           Case{"empty_lists", R"({"version":0,"conversations":[],"left":[]})", "read"},
           Case{"unknown_keys_everywhere",
                sync_with_member(R"({"user_id":"u","x":1,"x":2,"username":"n","display_name":"N","role":"r","y":{}})"),
                "read"},
           Case{"member_avatar_null", sync_with_member(R"({"user_id":"u","username":"n","display_name":"N","role":"r","avatar_at":null})"),
                "read"},
           Case{"read_seq_too_big",
                sync_with_member(R"({"user_id":"u","username":"n","display_name":"N","role":"r","read_seq":9223372036854775808})"),
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 287"},
           Case{"read_seq_fraction",
                sync_with_member(R"({"user_id":"u","username":"n","display_name":"N","role":"r","read_seq":5.0})"),
                "invalid type: floating point `5.0`, expected i64 at line 1 column 271"},
           Case{"member_missing_role", sync_with_member(R"({"user_id":"u","username":"n","display_name":"N"})"),
                "missing field `role` at line 1 column 246"},
           Case{"call_with_only_id_and_caller", sync_with_call(R"({"id":"k","started_by":"u"})"), "read"},
           Case{"call_answered_null", sync_with_call(R"({"id":"k","started_by":"u","answered":null})"),
                "invalid type: null, expected a boolean at line 1 column 308"},
           Case{"call_one_element_array", sync_with_call(R"(["k"])"),
                "invalid length 2, expected struct CallInfo with 5 elements at line 1 column 271"},
           Case{"call_two_element_array", sync_with_call(R"(["k","audio"])"),
                "invalid length 2, expected struct CallInfo with 5 elements at line 1 column 279"},
           Case{"call_three_element_array", sync_with_call(R"(["k","audio","u"])"), "read"},
           Case{"participant_one_element_array", sync_with_call(R"(["k","","u",false,[["p"]]])"),
                "invalid length 1, expected struct CallParticipant with 2 elements at line 1 column 290"},
           Case{"participant_two_element_array", sync_with_call(R"(["k","","u",false,[["p","u"]]])"), "read"},
           Case{"conversation_without_in_group",
                R"({"version":1,"left":[],"conversations":[{"id":"c","kind":"k","name":"","topic":"","created_by":"u",)"
                R"("epoch":1,"last_seq":0,"members":[],"group_devices":[],"pending_removals":[]}]})",
                "missing field `in_group` at line 1 column 176"},
           Case{"conversation_without_kind_and_topic",
                R"({"version":1,"left":[],"conversations":[{"id":"c","name":"","created_by":"u","epoch":1,"last_seq":0,)"
                R"("members":[],"in_group":true,"group_devices":[],"pending_removals":[]}]})",
                "missing field `kind` at line 1 column 170"},
           Case{"conversation_id_twice",
                R"({"version":1,"left":[],"conversations":[{"id":"c","id":"d"}]})", "duplicate field `id` at line 1 column 54"},
           Case{"version_missing", R"({"conversations":[],"left":[]})", "missing field `version` at line 1 column 30"},
           Case{"left_not_text", R"({"version":1,"conversations":[],"left":[1]})",
                "invalid type: integer `1`, expected a string at line 1 column 41"},
           Case{"duration_negative", sync_with_member(plain_member).insert(sync_with_member(plain_member).size() - 3,
                                                                           R"(,"last_call":{"id":"k","started_by":"u","duration":-1})"),
                "invalid value: integer `-1`, expected an integer from 0 to 9007199254740991 at line 1 column 311"},
           Case{"not_an_object", "\"sync\"", "invalid type: string \"sync\", expected struct SyncAnswer at line 1 column 6"},
       }) {
    // The case name is added to the failure output, as the texts differ too little to tell the
    // cases apart.
    EXPECT_EQ(outcome(sync_answer_from_json(c.json)), c.expected) << c.name;
  }
}

// The reading table shows only that short forms are accepted; here the values that fill the gaps
// are checked.
TEST(SyncAnswer, DefaultsOfNestedRecords) {
  auto answer = sync_answer_from_json(sync_with_call(R"({"id":"k","started_by":"u"})"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  const ConversationInfo& info = answer->conversations.at(0);
  // The epoch comes from the wrapper's -1, so a negative value must survive reading and not be
  // taken as absent.
  EXPECT_EQ(info.epoch, -1);
  EXPECT_EQ(info.members.at(0).read_seq, 0);
  EXPECT_EQ(info.members.at(0).avatar_at, std::nullopt);
  // The extra parentheses keep the commas of the braced value from splitting the macro's
  // arguments.
  EXPECT_EQ(*info.call, (CallInfo{"k", "", "u", false, {}}));
  EXPECT_EQ(info.last_call, std::nullopt);
  // A member whose avatar was null is written back without the key.
  auto with_null = sync_answer_from_json(
      sync_with_member(R"({"user_id":"u","username":"n","display_name":"N","role":"r","avatar_at":null})"));
  ASSERT_TRUE(with_null);
  // Null and a missing key read alike, so the difference is lost on writing, while the defaulted
  // `read_seq` now appears as 0.
  EXPECT_EQ(written(with_null->conversations.at(0).members.at(0)),
            R"({"user_id":"u","username":"n","display_name":"N","role":"r","read_seq":0})");
}

// The depth limit holds even inside the value of an unknown key, which is skipped and not stored.
// Otherwise such a key could carry nesting of any depth.
TEST(SyncAnswer, NestingLimit) {
  auto nested = [](int depth) {
    // The answer object is one level; the unknown key's arrays make up the rest.
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"version":1,"conversations":[],"left":[]})";
  };
  EXPECT_EQ(outcome(sync_answer_from_json(nested(127))), "read");
  // The prefix `{"x":` takes five columns and the 127th bracket opens level 128, so the error
  // stands at 5 + 127 = 132. One level less is still read.
  EXPECT_EQ(outcome(sync_answer_from_json(nested(128))), "recursion limit exceeded at line 1 column 132");
}

// Two rules for repeated keys meet in this record: `users` is a map, where the last value wins,
// while `mine` is a field of the record, where a repeat is an error.
TEST(Presence, ReadsAndWrites) {
  struct Case {
    std::string json;
    std::string expected;
  };
  for (const Case& c : {
           Case{R"({"users":{}})", "read"},
           Case{R"({"mine":"dnd"})", "missing field `users` at line 1 column 14"},
           Case{R"({"users":{"u":1}})", "invalid type: integer `1`, expected a string at line 1 column 15"},
           Case{R"({"users":{},"in_call":null})", "invalid type: null, expected a boolean at line 1 column 26"},
           Case{R"({"users":{},"mine":"a","mine":"b"})", "duplicate field `mine` at line 1 column 29"},
       }) {
    EXPECT_EQ(outcome(presence_from_json(c.json)), c.expected) << c.json;
  }
  // With only the required field given, the others must equal the record's own initial values.
  auto defaults = presence_from_json(R"({"users":{}})");
  EXPECT_EQ(*defaults, (Presence{{}, "", false}));
  auto presence = presence_from_json(R"({"users":{"u1":"away","u2":"busy","u1":"dnd"},"mine":"dnd","in_call":true})");
  ASSERT_TRUE(presence) << presence.error().to_string();
  // `u1` came as "away" and then as "dnd", and the later value is kept. The map is ordered, so the
  // users are written sorted by id whatever their order in the text.
  EXPECT_EQ(*presence, (Presence{{{"u1", "dnd"}, {"u2", "busy"}}, "dnd", true}));
  EXPECT_EQ(written(*presence), R"({"users":{"u1":"dnd","u2":"busy"},"mine":"dnd","in_call":true})");
}

// The four entries are, in order, an object with a repeated `id`, a full array, an object that
// lacks fields and an array with one element too many.
TEST(DirectoryEntry, ReadFromValueAndWritten) {
  auto answer = json::parse_document(
      R"({"users":[{"id":"u1","username":"a","display_name":"A","department":"D","job_title":"J","id":"u9"},)"
      R"(["u2","b","B","","","t"],{"id":"u3"},["u4","b","B","","","t",1]]})");
  ASSERT_TRUE(answer);
  const auto& users = (*answer)["users"];
  auto first = directory_entry_from_value(users[0]);
  ASSERT_TRUE(first) << first.error().to_string();
  // Parsing had already replaced "u1" by "u9" before the entry was read, so no duplicate is
  // reported here as it would be when reading from text.
  EXPECT_EQ(*first, (DirectoryEntry{"u9", "a", "A", "D", "J", std::nullopt}));
  EXPECT_EQ(written(*first), R"({"id":"u9","username":"a","display_name":"A","department":"D","job_title":"J"})");
  auto second = directory_entry_from_value(users[1]);
  ASSERT_TRUE(second) << second.error().to_string();
  // In array form the sixth element is the avatar time. Empty texts are values of their own and
  // are written, not dropped.
  EXPECT_EQ(written(*second), R"({"id":"u2","username":"b","display_name":"B","department":"","job_title":"","avatar_at":"t"})");
  EXPECT_EQ(outcome(directory_entry_from_value(users[2])), "missing field `username`");
  // Six fields are known, so a seventh element is refused, whereas unknown keys of an object are
  // ignored.
  EXPECT_EQ(outcome(directory_entry_from_value(users[3])), "invalid length 7, expected fewer elements in array");
}

// Decoding is strict, and the record error is the decoder's own message, with no position. `AAF=`
// fails because F stands for 000101: its last two bits lie beyond the second byte and must be
// zero, as they are in E, 000100. The dash belongs to the URL-safe alphabet, not to the standard
// one.
TEST(ServerMessage, PayloadIsStandardBase64) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  // Payloads are raw JSON, quotes included, so that the bare number 5 can stand in the same table
  // as the strings.
  for (const Case& c : {
           Case{R"("")", "read"},
           Case{R"("AAE=")", "read"},
           Case{R"("AAE")", "Invalid padding"},
           Case{R"("AA E=")", "Invalid symbol 32, offset 2."},
           Case{R"("AAF=")", "Invalid last symbol 70, offset 2."},
           Case{R"("-_8=")", "Invalid symbol 45, offset 0."},
           Case{R"(5)", "invalid type: integer `5`, expected a standard Base64 string"},
       }) {
    auto value = json::parse_document(R"({"seq":3,"kind":"application","sender_user":"u","sender_device":"d","payload":)" +
                                      c.payload + "}");
    ASSERT_TRUE(value) << c.payload;
    EXPECT_EQ(outcome(server_message_from_value(*value)), c.expected) << c.payload;
  }
  // Numbers in quotes aren't converted, so the "3" in the first place is a type error although its
  // digits would parse.
  auto message = server_message_from_value(
      *json::parse_document(R"(["3","x","u","d","AAE="])"));
  EXPECT_EQ(outcome(message), "invalid type: string \"3\", expected i64");
  auto read = server_message_from_value(*json::parse_document(R"([-3,"commit","u","d","AAE="])"));
  ASSERT_TRUE(read) << read.error().to_string();
  // `AAE=` decodes to the two bytes 0 and 1, and the negative sequence is kept.
  EXPECT_EQ(*read, (ServerMessage{-3, "commit", "u", "d", Bytes{0, 1}}));
}

}  // namespace
}  // namespace vor
