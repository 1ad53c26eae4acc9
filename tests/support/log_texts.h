// The lines of one of the application's logs (notify.log, call.log,
// security-key.log) without their time stamps, for tests that check what a
// path wrote. A line that does not start with a decimal stamp and a blank is
// given as "unstamped: {line}", so it fails any expected text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vor::test {

inline std::vector<std::string> log_texts(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    const bool stamped = blank != std::string::npos && blank > 0 &&
                         std::all_of(line.begin(), line.begin() + static_cast<long>(blank),
                                     [](char c) { return c >= '0' && c <= '9'; });
    texts.push_back(stamped ? line.substr(blank + 1) : "unstamped: " + line);
  }
  return texts;
}

}  // namespace vor::test
