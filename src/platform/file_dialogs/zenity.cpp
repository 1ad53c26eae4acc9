// zenity, for desktops without a portal. It is started with an argument list
// only (no shell), its standard output read to the end, and its exit status
// read as the answer: 0 chosen, 1 cancelled.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_dialogs/dialog.h"

extern char** environ;

namespace vor::platform {
namespace {

// Several chosen paths come separated by U+001E, which no sane name holds.
constexpr char kSeparator = '\x1e';
// More than any list of chosen paths needs; the rest is not read.
constexpr std::size_t kMaxOutput = 1 << 20;

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> zenity_arguments(const std::string& program, const DialogRequest& request) {
  std::vector<std::string> args = {program, "--file-selection"};
  if (request.save) {
    args.insert(args.end(), {"--save", "--confirm-overwrite", "--filename=" + request.proposed_name});
    return args;
  }
  if (request.open.multiple) args.insert(args.end(), {"--multiple", std::string("--separator=") + kSeparator});
  if (const auto& filter = request.open.filter) {
    std::string patterns;
    for (const auto& pattern : filter->patterns) patterns += (patterns.empty() ? "" : " ") + pattern;
    args.push_back("--file-filter=" + filter->name + " | " + patterns);
  }
  return args;
}

struct Run {
  int status = 0;
  std::string output;
};

Result<Run> run_program(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("file dialog failed", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail("file dialog failed", std::strerror(spawned));
  }
  Run run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < kMaxOutput) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) return fail("file dialog failed", std::strerror(errno));
  }
  return run;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<Result<DialogAnswer>> run_zenity_dialog(const DialogRequest& request) {
  auto program = find_on_path("zenity");
  if (!program) return std::nullopt;
  auto run = run_program(zenity_arguments(*program, request));
  if (!run) return Result<DialogAnswer>(fail(std::move(run.error())));
  if (!WIFEXITED(run->status))
    return Result<DialogAnswer>(fail("file dialog failed", "zenity ended by signal " + std::to_string(WTERMSIG(run->status))));
  const int code = WEXITSTATUS(run->status);
  if (code == 1) return Result<DialogAnswer>(std::nullopt);
  if (code != 0) return Result<DialogAnswer>(fail("file dialog failed", "zenity exited with " + std::to_string(code)));

  std::string_view output = run->output;
  if (output.ends_with('\n')) output.remove_suffix(1);
  std::vector<std::filesystem::path> paths;
  if (request.save) {
    if (output.starts_with('/')) paths.emplace_back(std::string(output));
    return Result<DialogAnswer>(std::move(paths));
  }
  while (!output.empty()) {
    const std::size_t end = request.open.multiple ? output.find(kSeparator) : std::string_view::npos;
    std::string piece(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // A name holding the separator splits into pieces that are no files.
    if (piece.starts_with('/') && exists(piece)) paths.emplace_back(std::move(piece));
  }
  return Result<DialogAnswer>(std::move(paths));
}

}  // namespace vor::platform
