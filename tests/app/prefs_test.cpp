// Preferences through get_prefs and set_prefs: the file, clamping, the event.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/prefs.h"
#include "command_driver.h"

namespace vor::app {
namespace {

using test::CommandDriver;

// Runs `get_prefs` and `set_prefs` against a preferences file in the driver's config folder and
// compares the reply, the file and the "prefs-changed" event. The tests either write the file by
// hand and read it through the command, or set a record and look at what was stored and announced.
// Reading clamps only the answer, while setting stores the clamped record. Replies are compared as
// text, so the order of the keys here counts too.
constexpr const char* kDefaults =
    R"({"theme":"","language":"","notifications":true,"notification_preview":false,"sounds":true,)"
    R"("start_at_login":false,"minimize_to_tray":true,"compact_mode":false,"audio_input":"","audio_output":"",)"
    R"("video_input":"","echo_cancellation":true,"noise_suppression":true,"auto_gain":true,"output_volume":100,)"
    R"("video_quality":"hd","mirror_self":true,"screen_content":"detail"})";

std::filesystem::path prefs_file(const CommandDriver& driver) {
  return driver.folders().config() / "com.vorlith.app" / "prefs.json";
}

// A file that can't be opened reads as empty text, the same as an empty one.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(GetPrefs, DefaultsWithoutAFileAndCreatesOnlyTheFolder) {
  CommandDriver driver;
  EXPECT_EQ(driver.call("get_prefs").json(), kDefaults);
  EXPECT_TRUE(std::filesystem::is_directory(prefs_file(driver).parent_path()));
  EXPECT_FALSE(std::filesystem::exists(prefs_file(driver)));
}

TEST(GetPrefs, UnreadableFilesGiveTheDefaultsAndStayAsTheyAre) {
  // In turn: no JSON, JSON of the wrong kind, a key given twice, and a volume one above what a
  // byte holds. One bad field spoils the whole record: neither "light" nor "pearl" is taken.
  for (const char* content : {"not json", "[]", "{\"theme\":\"light\",\"theme\":\"pearl\"}", "{\"output_volume\":256}"}) {
    SCOPED_TRACE(content);
    CommandDriver driver;
    std::filesystem::create_directories(prefs_file(driver).parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // command reads it.
    std::ofstream(prefs_file(driver)) << content;
    EXPECT_EQ(driver.call("get_prefs").json(), kDefaults);
    EXPECT_EQ(read_text(prefs_file(driver)), content);
  }
  CommandDriver driver;
  std::filesystem::create_directories(prefs_file(driver));  // a folder where the file should be
  EXPECT_EQ(driver.call("get_prefs").json(), kDefaults);
  EXPECT_TRUE(std::filesystem::is_directory(prefs_file(driver)));
}

TEST(GetPrefs, ClampsWhatItAnswersButNotTheFile) {
  CommandDriver driver;
  std::filesystem::create_directories(prefs_file(driver).parent_path());
  // 150 fits in a byte, so the record parses and the answer is then clamped to 100. "dark" becomes
  // the empty default, and the unknown `font` is passed over.
  const std::string hand_written = R"({"theme":"dark","output_volume":150,"font":"x"})";
  std::ofstream(prefs_file(driver)) << hand_written;
  auto answer = json::from_text<Prefs>(driver.call("get_prefs").json());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->theme, "");
  EXPECT_EQ(answer->output_volume, 100);
  EXPECT_EQ(read_text(prefs_file(driver)), hand_written);
  // The pump's reading is unclamped.
  EXPECT_EQ(load_prefs(prefs_file(driver)).output_volume, 150);
}

TEST(SetPrefs, StoresTheClampedRecordAndAnnouncesItOnce) {
  CommandDriver driver;
  // Only the 200 letters and `compact_mode` differ from the defaults afterwards. A device name of
  // 201 letters or with a blank becomes empty, "Light" isn't taken for "light", and 255 comes down
  // to 100.
  const std::string argument =
      R"({"prefs":{"theme":"Light","language":"de","video_quality":"HD","screen_content":"text",)"
      R"("audio_input":"has space","audio_output":")" +
      std::string(200, 'a') + R"(","video_input":")" + std::string(201, 'b') +
      R"(","output_volume":255,"compact_mode":true,"font":"serif"}})";
  auto reply = driver.call("set_prefs", argument);
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.json(), "null");

  Prefs expected;
  expected.audio_output = std::string(200, 'a');
  expected.compact_mode = true;
  const auto events = driver.events_named("prefs-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::to_text(expected));
  EXPECT_EQ(events[0].target, EventTarget::AppWindows);
  EXPECT_EQ(read_text(prefs_file(driver)), json::to_indented_text(expected));
  EXPECT_TRUE(read_text(prefs_file(driver)).starts_with("{\n  \"theme\": \"\",\n  \"language\": \"\",\n"));
  // A leftover here would mean that the new file was never renamed into place.
  EXPECT_FALSE(std::filesystem::exists(prefs_file(driver).string() + ".tmp"));
  EXPECT_EQ(driver.call("get_prefs").json(), json::to_text(expected));

  // The argument replaces the whole record: what it lacks takes its default.
  ASSERT_TRUE(driver.call("set_prefs", R"({"prefs":{"theme":"light"}})").ok);
  // `compact_mode` and the audio output set above are back at their defaults.
  Prefs light;
  light.theme = "light";
  EXPECT_EQ(driver.call("get_prefs").json(), json::to_text(light));
}

TEST(SetPrefs, ARejectedArgumentChangesNothing) {
  CommandDriver driver;
  ASSERT_TRUE(driver.call("set_prefs", R"({"prefs":{"theme":"pearl"}})").ok);
  const std::string before = read_text(prefs_file(driver));
  // Columns count from 1 in the whole argument text and point at the last character read. In the
  // first case `256` takes up columns 27 to 29, hence 29; for the duplicate it is the closing
  // quote of the second `"theme"`. A missing field has no position.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"prefs":{"output_volume":256}})",
       "invalid argument `prefs` of command `set_prefs`: invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"({"prefs":{"output_volume":-1}})",
       "invalid argument `prefs` of command `set_prefs`: invalid value: integer `-1`, expected u8 at line 1 column 28"},
      {R"({"prefs":{"theme":"a","theme":"b"}})",
       "invalid argument `prefs` of command `set_prefs`: duplicate field `theme` at line 1 column 29"},
      {R"({"prefs":{"sounds":1}})",
       "invalid argument `prefs` of command `set_prefs`: invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"prefs":5})", "invalid argument `prefs` of command `set_prefs`: invalid type: integer `5`, expected struct "
                         "Prefs at line 1 column 10"},
      {R"({"prefs":null})", "invalid argument `prefs` of command `set_prefs`: invalid type: null, expected struct Prefs "
                            "at line 1 column 13"},
      {"{}", "invalid argument `prefs` of command `set_prefs`: missing field `prefs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(driver.call("set_prefs", c.args).error(), c.error);
  }
  EXPECT_EQ(read_text(prefs_file(driver)), before);
  // The one event comes from the accepted call at the start.
  EXPECT_EQ(driver.events_named("prefs-changed").size(), 1u);
}

TEST(SetPrefs, AFailedWriteFailsAndEmitsNothing) {
  CommandDriver driver;
  std::filesystem::create_directories(prefs_file(driver));  // the rename can't replace a folder
  // An empty record is a good argument, so it is the write that fails, and the event must not go
  // out before a write has succeeded.
  auto reply = driver.call("set_prefs", R"({"prefs":{}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(driver.events_named("prefs-changed").empty());
}

}  // namespace
}  // namespace vor::app
