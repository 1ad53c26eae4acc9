// The command and event tables against their published form (the tables in
// tests/data/app, as the page's side knows them).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "shell/grant.h"

namespace vor::app {
namespace {

// Reads the rows of a Markdown table as trimmed cells: "| a | sync |" gives "a" and "sync". Lines
// without a bar are skipped, while a header or separator line would count as a row, so the tables
// must not have them. A file that can't be opened gives no rows, which the size checks in the
// tests then catch.
std::vector<std::vector<std::string>> table_rows(const char* file) {
  std::ifstream in(std::string(VOR_TEST_DATA) + "/app/" + file);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cells_in(line);
    std::string cell;
    std::getline(cells_in, cell, '|');  // before the first bar
    while (std::getline(cells_in, cell, '|')) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

// Wraps a text in quotes or backticks (built by appending: gcc 12 warns
// falsely about temporaries joined with +).
std::string enclosed(std::string_view mark, std::string_view text) {
  std::string out(mark);
  out += text;
  out += mark;
  return out;
}

std::string kind_word(CommandKind kind) {
  switch (kind) {
    case CommandKind::Inline: return "inline";
    case CommandKind::Sync: return "sync";
    case CommandKind::Async: return "async";
  }
  return "";
}

// The words must match the published cells letter for letter; the two structured types keep their
// backticks there.
std::string type_word(ArgType type) {
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::Boolean: return "boolean";
    case ArgType::OptionalText: return "text or absent";
    case ArgType::OptionalBoolean: return "boolean or absent";
    case ArgType::OptionalNumber: return "number or absent";
    case ArgType::TextList: return "list of text";
    case ArgType::Prefs: return "`Prefs`";
    case ArgType::Owner: return "`Owner`";
  }
  return "";
}

// "`conversation`, `title`, `kind` text, `video` boolean": a type word names
// the type of the names before it.
std::vector<std::pair<std::string, std::string>> published_args(const std::string& cell) {
  std::vector<std::pair<std::string, std::string>> args;
  if (cell == "none" || cell.starts_with("raw bytes")) return args;
  // Group 1 is the name, group 2 the optional type, which runs to the next comma; a type word
  // therefore can't contain one.
  const std::regex item(R"(`([A-Za-z]+)`(?: ([^,]+))?(?:, |$))");
  std::size_t untyped_from = 0;
  for (std::sregex_iterator it(cell.begin(), cell.end(), item), end; it != end; ++it) {
    args.emplace_back((*it)[1].str(), "");
    if ((*it)[2].matched) {
      // With the example above, conversation and title wait untyped until "text" comes with kind
      // and fills all three; untyped_from is then 3, so "boolean" goes to video alone.
      for (std::size_t i = untyped_from; i < args.size(); ++i) args[i].second = (*it)[2].str();
      untyped_from = args.size();
    }
  }
  return args;
}

TEST(CommandTable, MatchesThePublishedTableRowForRow) {
  const auto rows = table_rows("commands.md");
  // These stop the test on a mismatch, since the loop reads both tables at the same index; the
  // order of the rows is part of what is compared.
  ASSERT_EQ(rows.size(), kCommandCount);
  ASSERT_EQ(command_table().size(), kCommandCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const CommandRule& rule = command_table()[i];
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(enclosed("`", rule.name), row[0]);
    EXPECT_EQ(kind_word(rule.kind), row[1]);
    // Both sides are yes-or-no answers, so a raw body that isn't published fails just as a
    // published one the rule lacks.
    EXPECT_EQ(rule.body == BodyForm::Raw, row[2].starts_with("raw bytes"));
    EXPECT_EQ(rule.answer == AnswerForm::Bytes, row[3].find("(raw)") != std::string::npos);
    const auto expected = published_args(row[2]);
    ASSERT_EQ(rule.args().size(), expected.size());
    for (std::size_t a = 0; a < expected.size(); ++a) {
      EXPECT_EQ(rule.args()[a].name, expected[a].first);
      EXPECT_EQ(type_word(rule.args()[a].type), expected[a].second);
    }
  }
}

TEST(CommandTable, FindsOnlyExactNames) {
  // Comparing addresses shows that the lookup hands out the table's own entry, not a copy.
  for (const CommandRule& rule : command_table()) EXPECT_EQ(find_command(rule.name), &rule);
  // Near misses in case, spacing and length must not be found, so the lookup can't trim, fold case
  // or match a prefix.
  for (const char* name : {"App_info", "app_info ", " app_info", "", "send-message", "app_inf", "app_infoo",
                           "plugin:event|listen"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(EventTable, MatchesThePublishedTableWithItsTargets) {
  const auto rows = table_rows("events.md");
  ASSERT_EQ(rows.size(), kEventCount);
  ASSERT_EQ(event_table().size(), kEventCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EventRule& rule = event_table()[i];
    SCOPED_TRACE(rows[i][0]);
    EXPECT_EQ(enclosed("\"", rule.name), rows[i][0]);
    const std::string target = rule.target == EventTarget::AppWindows
                                   ? "all"
                                   : "the window " + enclosed("\"", target_label(rule.target)) + " only";
    EXPECT_EQ(target, rows[i][2]);
    // Looking the event up by its own value must lead back to this same entry.
    EXPECT_EQ(&event_rule(rule.event), &rule);
  }
}

// The shell checks a name against its own list before the dispatcher sees
// the call: both lists must name the same commands.
TEST(CommandTable, NamesTheCommandsTheShellLetsThrough) {
  std::vector<std::string_view> ours;
  for (const auto& command : command_table()) ours.push_back(command.name);
  const auto shells = shell::app_commands();
  // Compared as sequences, so the two lists must also agree in order, and a name in one list alone
  // fails.
  EXPECT_EQ(ours, std::vector<std::string_view>(shells.begin(), shells.end()));
}

}  // namespace
}  // namespace vor::app
