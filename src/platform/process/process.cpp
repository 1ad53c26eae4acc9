/*
 * Starts programs with posix_spawn and follows them to their end. A ChildProcess owns the child's
 * id and, with captured output, the read end of a pipe; -1 marks either as no longer held. wait,
 * try_wait and stop clear the id once the child is reaped, because the system may then give that
 * number to another process. Captured output has to be read before wait, or a child blocked on a
 * full pipe never ends. wait_for_process_end works without any of this, on processes that are not
 * children.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

extern char** environ;

namespace vor::platform {
namespace {

// Removals come before additions, so a name in both lists ends up set. Entries without "=" are
// dropped, and of a name that occurs twice in our environment the first value counts.
std::vector<std::string> environment_with(const SpawnOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& name : options.unset_environment) variables.erase(name);
  for (const auto& [name, value] : options.set_environment) variables[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

// The result points into `texts`, which must outlive it and not change meanwhile. The closing null
// is how the spawned program finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ChildExit exit_of(int status) {
  if (WIFSIGNALED(status)) return ChildExit{std::nullopt, WTERMSIG(status)};
  return ChildExit{WEXITSTATUS(status), std::nullopt};
}

}  // namespace

std::string ChildExit::describe() const {
  if (signal) return "signal: " + std::to_string(*signal);
  return "exit code: " + std::to_string(code.value_or(0));
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, const SpawnOptions& options) {
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = environment_with(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(environment);

  int output[2] = {-1, -1};  // we read [0], the child writes [1] as its fd 1
  if (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  // The child carries these out in the order added: /dev/null on fds 0-2, then the pipe over fd 1,
  // then the closing of everything from 3 up. Closing first would take away the pipe end that dup2
  // copies.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy only.
  if (options.capture_output) posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal sets above take effect only because these flags name them.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.group == SpawnOptions::Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's own pid, which is what stop relies on
    // when it signals -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  // The error is the return value here, not errno.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While we held a write end of our own, read_output would never see the end of the stream.
  if (output[1] >= 0) ::close(output[1]);
  if (error != 0) {
    if (output[0] >= 0) ::close(output[0]);
    return fail(std::strerror(error));
  }
  return ChildProcess(pid, output[0]);
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
}

// The end comes when the last holder of the write end closes it, so a grandchild that inherited
// the output keeps this reading. The pipe is closed afterwards, and a second call returns an empty
// string.
Result<std::string> ChildProcess::read_output(std::size_t limit) {
  std::string out;
  if (output_ < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading its output", std::strerror(errno));
    if (n == 0) break;
    // The second argument is the room left and can't go below 0: with a limit of 4, a first read
    // of 4096 bytes keeps 4 and later reads keep none.
    out.append(buffer, std::min(static_cast<std::size_t>(n), limit - std::min(limit, out.size())));
  }
  ::close(std::exchange(output_, -1));
  return out;
}

std::optional<ChildExit> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // waitpid gives 0 while the child runs and -1 on an error; both come out as none.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return exit_of(status);
}

Result<ChildExit> ChildProcess::wait() {
  if (pid_ <= 0) return fail("no child to wait for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail("waiting for it", std::strerror(errno));
  }
  pid_ = -1;
  return exit_of(status);
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // Our own child, so the id is one we started: never a parsed number.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  int status = 0;
  // Only an interrupted wait is repeated. The whole group was signalled, but just the direct child
  // is reaped here.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void wait_for_process_end(std::uint64_t pid, std::chrono::milliseconds limit) {
  // Larger values would be cut by the cast: 4294967297 would turn into process 1.
  if (pid == 0 || pid > INT_MAX) return;
  // The descriptor stays bound to this one process, so a reuse of its number can't prolong the
  // wait.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  pollfd watched{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out anew each round, so interruptions don't stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
  }
  ::close(fd);
}

}  // namespace vor::platform
