// Starting and watching other programs. Every program starts with default
// signal handling, an empty signal mask, only fds 0-2 (on /dev/null, or its
// standard output on a pipe to us when asked), and in a session or process
// group of its own, so nothing of ours (an ignored SIGCHLD, a blocked
// SIGTERM, a socket, our terminal's signals) reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vor::platform {

struct SpawnOptions {
  enum class Group {
    NewSession,  // let go: outlives us, in no group of ours
    NewGroup,    // watched: stopped with everything it started
  };
  Group group = Group::NewSession;
  std::vector<std::pair<std::string, std::string>> set_environment;
  std::vector<std::string> unset_environment;
  // Its standard output on a pipe that `read_output` reads.
  bool capture_output = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  // "exit code: 3", "signal: 11"
  std::string describe() const;
};

// A started program, ours to wait for or stop until it is let go.
class ChildProcess {
 public:
  // The program's own path (no search), arguments after argv[0].
  static Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    const SpawnOptions& options);
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Lets the child go (it is not stopped).
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Its standard output until it closes it (with `capture_output`; empty
  // without). The first `limit` bytes are kept, the rest read and dropped so
  // the child never blocks on a full pipe.
  Result<std::string> read_output(std::size_t limit);
  // Without blocking: how it ended, or none while it runs.
  std::optional<ChildExit> try_wait();
  // Blocks until it ends.
  Result<ChildExit> wait();
  // SIGKILL to its whole process group (or to it alone when it leads none),
  // then waits for it.
  void stop();

 private:
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
  pid_t pid_;
  int output_;  // our end of its standard output, or -1
};

// Waits up to `limit` for a process that is not our child to end; at once
// when it can't be watched (gone already, or not a process id).
void wait_for_process_end(std::uint64_t pid, std::chrono::milliseconds limit);

}  // namespace vor::platform
