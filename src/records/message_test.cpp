/*
 * Pins the exact JSON of messages, the local store, history backups and payload values, in both
 * directions. Tables of cases compare the whole error text, columns included, so a change of
 * wording, field order or field count shows up here. A single message has a writer but no text
 * reader of its own, so backup_with wraps it in a history backup and message_from_text takes it
 * out again. first_nine_with builds a message of the required keys alone, to which a case adds
 * what it tests.
 */
#include "records/message.h"

#include <gtest/gtest.h>

#include <string>

namespace vor {
namespace {

// Makes one string of a Result, so a table column can hold either "read" or the exact error, and
// one EXPECT_EQ covers both. It doesn't look at the value that was read.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "read" : result.error().to_string();
}

std::string written(const ChatMessage& message) {
  std::string out;
  chat_message_to_json(out, message);
  return out;
}

ChatMessage text_message() {
  ChatMessage message;
  message.id = "0123456789abcdef0123456789abcdef";
  message.seq = 12;
  message.sender_user = "u1";
  message.sender_name = "Alice";
  // The quotes and the line break make the writer escape: in the JSON each becomes two characters.
  message.body = "hi \"there\"\n";
  message.sent_at = 1718000000123;
  message.mine = true;
  message.kind = "text";
  message.verified = true;
  return message;
}

// text_message() in compact form: keys in table order, and nothing for the four parts it lacks
// (file, reactions, expires_at, call).
constexpr std::string_view kTextMessage =
    R"({"id":"0123456789abcdef0123456789abcdef","seq":12,"sender_user":"u1","sender_name":"Alice",)"
    R"("body":"hi \"there\"\n","sent_at":1718000000123,"mine":true,"kind":"text","verified":true,)"
    R"("edited":false,"deleted":false})";

// A message inside a backup, which reads it from text like the store does.
std::string backup_with(std::string_view message) {
  // The 29 characters before the message shift the columns of its errors: a message starts at
  // column 30. Changing this wrapper changes the expected columns below.
  return R"({"v":1,"conversations":{"c":[)" + std::string(message) + "]}}";
}

Result<ChatMessage> message_from_text(std::string_view message) {
  auto backup = history_backup_from_json(backup_with(message));
  if (!backup) return std::unexpected(backup.error());
  // Copies the message out, as the backup ends with this function. The at() calls throw rather
  // than read out of bounds if the list is empty.
  return backup->conversations.at("c").at(0);
}

TEST(ChatMessage, PlainMessageHasElevenKeys) {
  // Eleven of the fifteen fields: the nine required ones, and `edited` and `deleted`, which are
  // written even when false.
  EXPECT_EQ(written(text_message()), kTextMessage);
  auto read = message_from_text(kTextMessage);
  // ASSERT and not EXPECT, as the next line dereferences the result, which is undefined when it
  // holds an error.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, text_message());
}

TEST(ChatMessage, OptionalPartsInTableOrder) {
  ChatMessage message = text_message();
  message.reactions = {Reaction{"👍", {"u2", "u1"}}};
  message.expires_at = 1718003600123;
  EXPECT_EQ(written(message),
            R"({"id":"0123456789abcdef0123456789abcdef","seq":12,"sender_user":"u1","sender_name":"Alice",)"
            R"("body":"hi \"there\"\n","sent_at":1718000000123,"mine":true,"kind":"text","verified":true,)"
            R"("reactions":[{"emoji":"👍","users":["u2","u1"]}],"edited":false,"deleted":false,)"
            R"("expires_at":1718003600123})");
  // Back to the plain form: clearing the list and the optional must remove their keys, not leave
  // [] or null.
  message.reactions.clear();
  message.expires_at.reset();
  EXPECT_EQ(written(message), kTextMessage);

  message.kind = "call";
  message.call = CallLog{"k1", true, false, 65};
  message.file = FileRef{"f1", "a.txt", 3, "text/plain", "", "ab"};
  std::string text = written(message);
  // With the reactions cleared, `file` stands directly between `verified` and `edited`, and `call`
  // ends the object. The empty file key is still written, as only the file as a whole has an omit
  // mark.
  EXPECT_NE(text.find(R"("verified":true,"file":{"id":"f1","name":"a.txt","size":3,"mime":"text/plain","key":"",)"
                      R"("sha256":"ab"},"edited":false,"deleted":false,"call":{"call_id":"k1","answered":true,)"
                      R"("declined":false,"duration":65}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(*message_from_text(text), message);
}

std::string first_nine_with(std::string_view extra) {
  std::string text(R"({"id":"m","seq":1,"sender_user":"u","sender_name":"U","body":"","sent_at":0,"mine":false,)"
                   R"("kind":"text","verified":false})");
  // Puts `extra` before the closing brace, so it must be empty or start with a comma. 119
  // characters come before it, so inside a backup it begins at column 149.
  return text.insert(text.size() - 1, extra);
}

TEST(ChatMessage, ReadingTable) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // The columns follow from where `extra` begins. The 17 characters of ,"reactions":null run from
  // 149 to 165, the column of its error. A repeated key is reported at the end of its name, a
  // missing one at the brace that closes the object.
  for (const Case& c : {
           // Among the arrays, five elements for a file are too few, while a seventh stands where
           // the closing bracket must come and gives "trailing characters" instead of a length.
           // The last case cuts "seq":1, out of the message (8 characters from offset 10), as a
           // second `seq` would be reported as a duplicate before its value counts. That value is
           // 2^63, one above the largest std::int64_t.
           Case{"first_nine_keys", first_nine_with(""), "read"},
           Case{"file_and_expiry_null", first_nine_with(R"(,"file":null,"expires_at":null,"call":null)"), "read"},
           Case{"reactions_null", first_nine_with(R"(,"reactions":null)"),
                "invalid type: null, expected a sequence at line 1 column 165"},
           Case{"edited_null", first_nine_with(R"(,"edited":null)"),
                "invalid type: null, expected a boolean at line 1 column 162"},
           Case{"without_verified", R"({"id":"m","seq":1,"sender_user":"u","sender_name":"U","body":"","sent_at":0,"mine":false,"kind":"text"})",
                "missing field `verified` at line 1 column 132"},
           Case{"without_kind_and_verified", R"({"id":"m","seq":1,"sender_user":"u","sender_name":"U","body":"","sent_at":0,"mine":false})",
                "missing field `kind` at line 1 column 118"},
           Case{"id_twice", first_nine_with(R"(,"id":"n")"), "duplicate field `id` at line 1 column 153"},
           Case{"unknown_keys_in_file_and_call",
                first_nine_with(R"(,"file":{"x":1,"id":"f","name":"n","size":1,"mime":"m","sha256":"s","x":[]},)"
                                R"("call":{"call_id":"k","answered":false,"y":{}})"),
                "read"},
           Case{"file_without_key", first_nine_with(R"(,"file":{"id":"f","name":"n","size":1,"mime":"m","sha256":"s"})"), "read"},
           Case{"file_without_sha256", first_nine_with(R"(,"file":{"id":"f","name":"n","size":1,"mime":"m","key":"k"})"),
                "missing field `sha256` at line 1 column 207"},
           Case{"file_six_element_array", first_nine_with(R"(,"file":["f","n",1,"m","k","s"])"), "read"},
           Case{"file_five_element_array", first_nine_with(R"(,"file":["f","n",1,"m","k"])"),
                "invalid length 5, expected struct FileRef with 6 elements at line 1 column 175"},
           Case{"file_seven_element_array", first_nine_with(R"(,"file":["f","n",1,"m","k","s",0])"),
                "trailing characters at line 1 column 180"},
           Case{"file_size_negative", first_nine_with(R"(,"file":["f","n",-1,"m","k","s"])"),
                "invalid value: integer `-1`, expected an integer from 0 to 9007199254740991 at line 1 column 167"},
           Case{"file_size_beyond_exact_range", first_nine_with(R"(,"file":["f","n",9007199254740992,"m","k","s"])"),
                "invalid value: integer `9007199254740992`, expected an integer from 0 to 9007199254740991 at line 1 column 181"},
           Case{"file_size_at_exact_range", first_nine_with(R"(,"file":["f","n",9007199254740991,"m","k","s"])"), "read"},
           Case{"call_with_two_keys", first_nine_with(R"(,"call":{"call_id":"k","answered":true})"), "read"},
           Case{"call_duration_negative", first_nine_with(R"(,"call":{"call_id":"k","answered":true,"duration":-1})"),
                "invalid value: integer `-1`, expected an integer from 0 to 9007199254740991 at line 1 column 200"},
           Case{"call_duration_beyond_exact_range",
                first_nine_with(R"(,"call":{"call_id":"k","answered":true,"duration":18446744073709551615})"),
                "invalid value: integer `18446744073709551615`, expected an integer from 0 to 9007199254740991 at line 1 column 218"},
           Case{"eight_element_array", R"(["m",1,"u","U","",0,false,"text"])",
                "invalid length 8, expected struct ChatMessage with 15 elements at line 1 column 62"},
           Case{"nine_element_array", R"(["m",1,"u","U","",0,false,"text",true])", "read"},
           Case{"seq_too_big", first_nine_with(R"(,"seq":9223372036854775808)").replace(10, 8, ""),
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 166"},
       }) {
    EXPECT_EQ(outcome(message_from_text(c.message)), c.expected) << c.name;
  }
}

TEST(ChatMessage, DefaultsAndNullsReadAsAbsent) {
  auto read = message_from_text(first_nine_with(R"(,"file":null,"expires_at":null)"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->file, std::nullopt);
  EXPECT_TRUE(read->reactions.empty());
  EXPECT_FALSE(read->edited);
  EXPECT_FALSE(read->deleted);
  EXPECT_EQ(read->expires_at, std::nullopt);
  EXPECT_EQ(read->call, std::nullopt);
  // The nulls that were read aren't written back: both parts come out with no key at all.
  EXPECT_EQ(written(*read).find("file"), std::string::npos);
  EXPECT_EQ(written(*read).find("expires_at"), std::string::npos);

  auto without_key = message_from_text(first_nine_with(R"(,"file":{"id":"f","name":"n","size":1,"mime":"m","sha256":"s"})"));
  ASSERT_TRUE(without_key);
  EXPECT_EQ(without_key->file->key, "");
  // A key that was missing on reading is written as an empty one, at its place in the table.
  EXPECT_NE(written(*without_key).find(R"("mime":"m","key":"","sha256":"s")"), std::string::npos);

  auto call = message_from_text(first_nine_with(R"(,"call":{"call_id":"k","answered":true})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(*call->call, (CallLog{"k", true, false, 0}));
}

TEST(LocalStore, ReadingTable) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  const std::string conversation = R"({"info":null,"processed_seq":3,"joined_seq":1,"messages":[]})";
  for (const Case& c : {
           // Of the arrays, [] reports length 1 because the defaulted owner counts as filled, and
           // a conversation needs four elements, up to its messages. Only white space may follow
           // the store: in "text_after_store" the object ends at column 32, a space follows, and
           // the second brace at 34 is the error.
           Case{"without_owner", R"({"version":0,"conversations":{}})", "read"},
           Case{"without_version", R"({"owner":"u:d","conversations":{}})", "missing field `version` at line 1 column 34"},
           Case{"without_conversations", R"({"owner":"u:d","version":0})", "missing field `conversations` at line 1 column 27"},
           Case{"empty_array", "[]", "invalid length 1, expected struct LocalStore with 3 elements at line 1 column 2"},
           Case{"array_with_owner_only", R"(["u:d"])", "invalid length 1, expected struct LocalStore with 3 elements at line 1 column 7"},
           Case{"array_form", R"(["u:d",4,{}])", "read"},
           Case{"conversation_without_messages", R"({"version":0,"conversations":{"c":{"processed_seq":0,"joined_seq":0}}})",
                "missing field `messages` at line 1 column 68"},
           Case{"conversation_logged_calls_null",
                R"({"version":0,"conversations":{"c":{"processed_seq":0,"joined_seq":0,"messages":[],"logged_calls":null}}})",
                "invalid type: null, expected a sequence at line 1 column 101"},
           Case{"conversation_with_an_outgoing_message",
                R"({"version":0,"conversations":{"c":{"processed_seq":0,"joined_seq":0,"messages":[],)"
                R"("outgoing":[{"sha256":"ab","plaintext":"{}"}]}}})",
                "read"},
           Case{"conversation_array_without_info", R"({"version":0,"conversations":{"c":[]}})",
                "invalid length 0, expected struct LocalConversation with 6 elements at line 1 column 36"},
           Case{"conversation_array_of_four", R"({"version":0,"conversations":{"c":[null,0,0,[]]}})", "read"},
           Case{"conversation_array_of_three", R"({"version":0,"conversations":{"c":[null,0,0]}})",
                "invalid length 3, expected struct LocalConversation with 6 elements at line 1 column 44"},
           Case{"message_without_verified",
                R"({"version":0,"conversations":{"c":{"processed_seq":0,"joined_seq":0,"messages":[)"
                R"({"id":"m","seq":1,"sender_user":"u","sender_name":"U","body":"","sent_at":0,"mine":false,"kind":"text"}]}}})",
                "missing field `verified` at line 1 column 183"},
           Case{"text_after_store", R"({"version":0,"conversations":{}} {})", "trailing characters at line 1 column 34"},
           Case{"whitespace_after_store", "{\"version\":0,\"conversations\":{}} \n", "read"},
       }) {
    EXPECT_EQ(outcome(local_store_from_json(c.json)), c.expected) << c.name;
  }
}

TEST(LocalStore, RoundTripAndRepeatedConversation) {
  LocalStore store;
  store.owner = "u1:d1";
  store.version = 42;
  LocalConversation& conversation = store.conversations["c1"];
  conversation.processed_seq = 12;
  conversation.joined_seq = -1;
  conversation.messages = {text_message()};
  conversation.logged_calls = {"k1"};
  // The lookup alone creates the entry, with every member at its default. It shows `info` written
  // as null and `logged_calls` as [], while `outgoing` leaves no key.
  store.conversations["c2"];
  const std::string text = local_store_to_json(store);
  EXPECT_EQ(text, R"({"owner":"u1:d1","version":42,"conversations":{"c1":{"info":null,"processed_seq":12,"joined_seq":-1,)"
                  R"("messages":[)" + std::string(kTextMessage) +
                  R"(],"logged_calls":["k1"]},"c2":{"info":null,"processed_seq":0,"joined_seq":0,"messages":[],)"
                  R"("logged_calls":[]}}})");
  auto read = local_store_from_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, store);

  // A conversation id given twice isn't an error, unlike a repeated field of a record: the map
  // keeps the later entry, so `processed_seq` is 2 and not 1. The text also lacks `owner` and
  // `logged_calls`, which read as empty.
  auto repeated = local_store_from_json(
      R"({"version":1,"conversations":{"c":{"processed_seq":1,"joined_seq":0,"messages":[]},)"
      R"("c":{"processed_seq":2,"joined_seq":0,"messages":[]}}})");
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  EXPECT_EQ(repeated->conversations.size(), 1u);
  EXPECT_EQ(repeated->conversations.at("c").processed_seq, 2);
  EXPECT_TRUE(repeated->conversations.at("c").logged_calls.empty());
  EXPECT_EQ(repeated->owner, "");
}

TEST(HistoryBackup, VersionWidthAndRoundTrip) {
  struct Case {
    std::string json;
    std::string expected;
  };
  for (const Case& c : {
           // 4294967296 is 2^32, one more than a std::uint32_t holds. The 7 shows that the read
           // checks the width of `v` and not which version it names.
           Case{R"({"v":7,"conversations":{}})", "read"},
           Case{R"({"v":4294967296,"conversations":{}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
           Case{R"({"v":-1,"conversations":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
           Case{R"({"conversations":{}})", "missing field `v` at line 1 column 20"},
           Case{R"({"v":1,"conversations":{"c":{}}})", "invalid type: map, expected a sequence at line 1 column 28"},
       }) {
    EXPECT_EQ(outcome(history_backup_from_json(c.json)), c.expected) << c.json;
  }
  HistoryBackup backup{1, {{"c", {text_message()}}}};
  const std::string text = history_backup_to_json(backup);
  EXPECT_EQ(text, R"({"v":1,"conversations":{"c":[)" + std::string(kTextMessage) + "]}}");
  EXPECT_EQ(*history_backup_from_json(text), backup);
}

// Payload values: keys sorted, read from a parsed document.
TEST(PayloadValues, SortedKeysAndDocumentReading) {
  FileRef file{"f1", "report.pdf", 1048576, "application/pdf", "a2V5", "00ff"};
  // The table order is id, name, size, mime, key, sha256, but the output is sorted. The order
  // comes from json::Document, so moving a field in the table doesn't change a payload.
  EXPECT_EQ(json::dump_document(json::Document{{"file", file_ref_to_value(file)}, {"type", "file"}}),
            R"({"file":{"id":"f1","key":"a2V5","mime":"application/pdf","name":"report.pdf","sha256":"00ff",)"
            R"("size":1048576},"type":"file"})");
  EXPECT_EQ(*file_ref_from_value(file_ref_to_value(file)), file);
  CallLog call{"k1", true, true, 30};
  EXPECT_EQ(json::dump_document(call_log_to_value(call)),
            R"({"answered":true,"call_id":"k1","declined":true,"duration":30})");
  EXPECT_EQ(*call_log_from_value(call_log_to_value(call)), call);
}

// The same bad input as JSON text (inside a message) and as a payload value.
TEST(PayloadValues, BothRegimesRefuseTheSameInputDifferently) {
  // `as_text` has the position inside the backup text; `as_value` has none, since the input is
  // already parsed when the record is read from it.
  struct Case {
    const char* name;
    std::string file;
    std::string as_text;
    std::string as_value;
  };
  // Two cases differ in more than the position. The text reader stops at a seventh element, while
  // a parsed array is known to have 7. And the text reader meets both ids and refuses the second,
  // while a parsed object holds only one, so it reads.
  for (const Case& c : {
           Case{"seven_elements", R"(["f","n",1,"m","k","s",0])", "trailing characters at line 1 column 180",
                "invalid length 7, expected fewer elements in array"},
           Case{"five_elements", R"(["f","n",1,"m","k"])",
                "invalid length 5, expected struct FileRef with 6 elements at line 1 column 175",
                "invalid length 5, expected struct FileRef with 6 elements"},
           Case{"repeated_id", R"({"id":"a","name":"n","size":1,"mime":"m","sha256":"s","id":"b"})",
                "duplicate field `id` at line 1 column 214", "read"},
           Case{"missing_sha256", R"({"id":"a","name":"n","size":1,"mime":"m"})",
                "missing field `sha256` at line 1 column 197", "missing field `sha256`"},
           Case{"size_as_text", R"({"id":"a","name":"n","size":"1","mime":"m","sha256":"s"})",
                "invalid type: string \"1\", expected an integer from 0 to 9007199254740991 at line 1 column 187",
                "invalid type: string \"1\", expected an integer from 0 to 9007199254740991"},
           Case{"not_a_record", R"("f")", "invalid type: string \"f\", expected struct FileRef at line 1 column 159",
                "invalid type: string \"f\", expected struct FileRef"},
       }) {
    EXPECT_EQ(outcome(message_from_text(first_nine_with(",\"file\":" + c.file))), c.as_text) << c.name;
    // Each input is valid JSON with only its shape wrong, so parsing must succeed and the error
    // compared below comes from file_ref_from_value.
    auto value = json::parse_document(c.file);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(outcome(file_ref_from_value(*value)), c.as_value) << c.name;
  }
  auto repeated = file_ref_from_value(*json::parse_document(R"({"id":"a","name":"n","size":1,"mime":"m","sha256":"s","id":"b"})"));
  ASSERT_TRUE(repeated);
  // The later value wins: the first one, "a", is gone before the record is read.
  EXPECT_EQ(repeated->id, "b");
  // CallLog has four fields, so a fifth element is refused just as the seventh of a FileRef is.
  EXPECT_EQ(outcome(call_log_from_value(*json::parse_document(R"(["k",true,false,0,1])"))),
            "invalid length 5, expected fewer elements in array");
  // Goes through the Document overload of ExactCountCodec: the wording is that of the text reader,
  // without a line and column.
  EXPECT_EQ(outcome(call_log_from_value(*json::parse_document(R"({"call_id":"k","answered":true,"duration":-1})"))),
            "invalid value: integer `-1`, expected an integer from 0 to 9007199254740991");
}

}  // namespace
}  // namespace vor
