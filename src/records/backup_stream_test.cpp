#include "records/backup_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vor {
namespace {

std::string message_json(std::string id, std::int64_t seq) {
  ChatMessage m;
  m.id = std::move(id);
  m.seq = seq;
  m.sender_user = "u1";
  m.body = "hi";
  m.kind = "text";
  std::string out;
  chat_message_to_json(out, m);
  return out;
}

// The whole backup read the way the merge reads it: the outline, then each
// conversation's list from its start.
Result<HistoryBackup> streamed(std::string_view text) {
  auto outline = history_backup_outline(text);
  if (!outline) return std::unexpected(outline.error());
  HistoryBackup backup{outline->v, {}};
  for (const auto& [id, start] : outline->conversations) {
    auto& messages = backup.conversations[id];
    auto read = read_backup_messages(text, start, [&](const ChatMessage& m) { messages.push_back(m); });
    if (!read) return std::unexpected(read.error());
  }
  return backup;
}

// Read as a stream, a backup gives what reading it whole gives: the same
// messages, or the same error at the same place.
TEST(BackupStream, ReadsAsTheWholeBackupReads) {
  const std::string a = message_json("a", 1);
  const std::string b = message_json("b", 2);
  const std::vector<std::string> texts = {
      R"({"v":7,"conversations":{}})",
      R"({"v":1,"conversations":{"c":[)" + a + "," + b + R"(],"d":[)" + b + "]}}",
      // White space around the colon and in the lists, an unknown key, the
      // array form.
      " {\"extra\":[1,{}],\"conversations\" : {\"c\" :\n [ " + a + " ] } ,\"v\":1} ",
      R"([1,{"c":[)" + a + "]}]",
      // A repeated conversation keeps its last list.
      R"({"v":1,"conversations":{"c":[)" + a + "," + a + R"(],"c":[)" + b + "]}}",
      // Refused: every list is checked before any is read, so a bad
      // message after good ones fails the whole backup.
      R"({"v":1,"conversations":{"c":[)" + a + R"(],"d":[)" + b + R"(,{"id":"x"}]}})",
      R"({"v":1,"conversations":{"c":[)" + a + R"(]},"v":1})",
      R"({"v":4294967296,"conversations":{}})",
      R"({"conversations":{"c":[]}})",
      R"({"v":1,"conversations":{"c":{}}})",
      R"({"v":1,"conversations":[]})",
      R"({"v":1,"conversations":{"c":[)" + a + R"(]}} x)",
      R"({"v":1,"conversations":{"c":[)" + a,
  };
  for (const std::string& text : texts) {
    auto whole = history_backup_from_json(text);
    auto stream = streamed(text);
    ASSERT_EQ(static_cast<bool>(stream), static_cast<bool>(whole)) << text;
    if (whole)
      EXPECT_EQ(*stream, *whole) << text;
    else
      EXPECT_EQ(stream.error().to_string(), whole.error().to_string()) << text;
  }
  EXPECT_EQ(streamed(texts[4])->conversations.at("c").size(), 1u);
  EXPECT_FALSE(read_backup_messages(texts[1], texts[1].size() + 1, nullptr));
}

}  // namespace
}  // namespace vor
