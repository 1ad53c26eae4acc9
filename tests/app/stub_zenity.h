// A stub zenity first on PATH that records its arguments and answers with
// a given output and exit code, for tests of the file dialogs and of the
// commands that show them. PATH is restored at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vor::testing {

class StubZenity {
 public:
  // `folder` must exist; the stub and its records live in it.
  explicit StubZenity(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "bin");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    // Only the stub's folder: no real zenity unless a test adds one.
    ::setenv("PATH", (folder_ / "bin").c_str(), 1);
  }
  ~StubZenity() { ::setenv("PATH", saved_path_.c_str(), 1); }
  StubZenity(const StubZenity&) = delete;
  StubZenity& operator=(const StubZenity&) = delete;

  void answer(std::string_view output, int exit_code) {
    std::ofstream(folder_ / "stub-output") << output;
    std::filesystem::remove(folder_ / "stub-args");
    const auto stub = folder_ / "bin" / "zenity";
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (folder_ / "stub-args").string() << "'\n/bin/cat '" << (folder_ / "stub-output").string()
                        << "'\nexit " << exit_code << "\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  }
  bool was_called() const { return std::filesystem::exists(folder_ / "stub-args"); }
  std::vector<std::string> arguments() const {
    std::ifstream in(folder_ / "stub-args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

 private:
  std::filesystem::path folder_;
  std::string saved_path_;
};

}  // namespace vor::testing
