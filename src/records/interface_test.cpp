/*
 * Checks the exact text of each record that append_json writes for the interface, covering key
 * order and how absent values appear. Sample message, member and call records are first written by
 * their own functions, and those fragments are then spliced into the expected summaries and search
 * hit. The test therefore checks how records are nested without repeating the inner forms.
 */
#include "records/interface.h"

#include <gtest/gtest.h>

#include <string>

namespace vor {
namespace {

TEST(InterfaceRecords, KeyOrderAndAbsentValues) {
  ChatMessage m;
  m.id = "m1";
  m.seq = 4;
  m.sender_user = m.sender_name = "bob";
  m.body = "hi \"there\"";
  m.kind = "text";
  m.verified = true;
  std::string message_json;
  chat_message_to_json(message_json, m);
  Member member{"bob", "bob", "Bob", "member", 3, std::nullopt};
  std::string member_json;
  append_json(member_json, member);
  CallInfo call;
  call.id = "k1";
  call.started_by = "bob";
  std::string call_json;
  append_json(call_json, call);

  // The generic parameter lets overload resolution choose the append_json for each record type,
  // starting from an empty string.
  auto text_of = [](const auto& record) {
    std::string out;
    append_json(out, record);
    return out;
  };
  // Has no message, call or members, and keeps unread at 0 and ready false, to show which of these
  // are still written.
  ConversationSummary bare{"c1", "direct", "?", "", {}, std::nullopt, 0, false, std::nullopt};
  ConversationSummary full{"c2", "channel", "Team", "plans", {member}, m, 2, true, call};
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  // Absence has two forms: last_message and file_name become null, while call disappears with its
  // key. Empty strings, zero and false are still written. In a notice, file_name comes before
  // message_kind in the JSON although the struct declares it last, so the expected text does not
  // follow the initialiser order.
  const Case cases[] = {
      {"summary without message or call", text_of(bare),
       R"({"id":"c1","kind":"direct","title":"?","topic":"","members":[],"last_message":null,"unread":0,"ready":false})"},
      {"summary with both", text_of(full),
       R"({"id":"c2","kind":"channel","title":"Team","topic":"plans","members":[)" + member_json +
           R"(],"last_message":)" + message_json + R"(,"unread":2,"ready":true,"call":)" + call_json + "}"},
      {"search hit", text_of(SearchHit{"c2", "Team", "channel", m}),
       R"({"conversation":"c2","conversation_title":"Team","kind":"channel","message":)" + message_json + "}"},
      {"notice without file", text_of(MessageNotice{"c2", "channel", "Team", "Bob", "hi", "text", std::nullopt}),
       R"({"conversation":"c2","kind":"channel","name":"Team","sender_name":"Bob","body":"hi","file_name":null,"message_kind":"text"})"},
      {"notice with file", text_of(MessageNotice{"c2", "channel", "Team", "Bob", "", "file", "a.txt"}),
       R"({"conversation":"c2","kind":"channel","name":"Team","sender_name":"Bob","body":"","file_name":"a.txt","message_kind":"file"})"},
      {"incoming call", text_of(CallEvent{CallEvent::Type::incoming, "c2", "k1", "Bob", "direct", "Bob"}),
       R"({"type":"incoming","conversation":"c2","call_id":"k1","from":"Bob","kind":"direct","title":"Bob"})"},
      {"ended call", text_of(CallEvent{CallEvent::Type::ended, "c2", "k1", "", "", ""}),
       R"({"type":"ended","conversation":"c2","call_id":"k1"})"},
  };
  // The case name is printed on failure, since the compared texts alone do not say which record
  // was meant.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

}  // namespace
}  // namespace vor
