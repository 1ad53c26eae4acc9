// One running program per user. The first start listens on instance.sock in
// its private runtime folder; a later start hands its arguments and working
// folder to it and ends. Which of the two a start is gets decided under an
// flock, so two starts at once can't both serve or both forward.
//
// Message: a 4-byte big-endian length, then JSON {"argv": [...], "cwd": "..."},
// at most 64 KiB; the first instance answers "ok" once it has read it. Both
// sides check the other's user id (SO_PEERCRED) before reading or writing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vor::platform {

inline constexpr std::size_t kInstanceMessageLimit = 64 * 1024;
inline constexpr std::chrono::seconds kInstanceAnswerTimeout{2};

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

// The first instance's end: answers later starts on a thread of its own
// until destroyed (which removes the socket).
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

struct InstanceDecision {
  // Set when this start serves; empty when its arguments went to the first.
  std::unique_ptr<InstanceServer> server;
};

using SecondLaunchHandler = std::function<void(SecondLaunch)>;

// Decides in `folder` (a private folder). A first instance that does not
// answer in 2 s fails "another Vorlith is running but does not answer".
Result<InstanceDecision> claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& this_launch,
                                               SecondLaunchHandler on_second_launch);

// The message's JSON read strictly (the server side), for tests too.
Result<SecondLaunch> read_second_launch(std::string_view json_text);
std::string second_launch_json(const SecondLaunch& launch);

}  // namespace vor::platform
