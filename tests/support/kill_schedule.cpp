/*
 * Runs a program under strace to kill it at a chosen system call. count_calls() makes a full
 * traced run and fills counts_, pick() draws a kill point from those counts, and run_killed_at()
 * and run_to_end() do the killed run and the restart. All runs share run(), which forks, collects
 * standard output and reads the exit status. pick() throws until something has been counted.
 */
#include "kill_schedule.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vor::testing {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

std::uint64_t chosen_seed() {
  // A value that does not start with a number makes stoull throw, so a mistyped seed does not pass
  // for a random one.
  if (const char* given = std::getenv("VOR_KILL_SEED")) return std::stoull(given);
  return std::random_device{}();
}

// The system call a line of strace's output names ("1234 openat(..." or
// "openat(..."), or nothing for resumed calls and exits.
std::string syscall_of(const std::string& line) {
  // Skips the process number: "1234 openat(3" gives "openat". A resumed line is dropped because
  // its call was already counted on the line where it began.
  std::size_t start = line.find_first_not_of("0123456789 ");
  if (start == std::string::npos || line.compare(start, 4, "<...") == 0) return "";
  std::size_t paren = line.find('(', start);
  return paren == std::string::npos ? "" : line.substr(start, paren - start);
}

}  // namespace

KillSchedule::KillSchedule(std::vector<std::string> command, std::vector<std::string> environment,
                           std::vector<std::string> syscalls)
    : command_(std::move(command)),
      environment_(std::move(environment)),
      syscalls_(std::move(syscalls)),
      seed_(chosen_seed()),
      random_(seed_) {
  // Flushed at once, so that the seed is in the log even if the test program dies later.
  std::printf("kill schedule seed %llu (VOR_KILL_SEED repeats it)\n", static_cast<unsigned long long>(seed_));
  std::fflush(stdout);
}

ProgramRun KillSchedule::run(const std::vector<std::string>& strace_options) const {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // -f follows child processes too, and the "--" added below ends strace's own options, so that
  // the program's dashes are left to it.
  std::vector<std::string> args = {"strace", "-f", "-qq"};
  args.insert(args.end(), strace_options.begin(), strace_options.end());
  args.push_back("--");
  args.insert(args.end(), command_.begin(), command_.end());
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // putenv keeps the pointer instead of copying; the strings belong to environment_ and stay in
    // place until exec.
    for (const auto& entry : environment_) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramRun result;
  char buffer[4096];
  // The output is read to its end before waitpid: a program that fills the pipe would otherwise
  // block while this side waits for it to exit.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // strace ends the way its program did: killed by the same signal.
  if (WIFSIGNALED(status)) {
    result.killed = WTERMSIG(status) == SIGKILL;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    // A kill may also show as an ordinary exit with code 128 + 9 = 137, the shell's convention.
    result.killed = result.exit_code == 128 + SIGKILL;
  }
  return result;
}

ProgramRun KillSchedule::count_calls() {
  const std::filesystem::path trace =
      std::filesystem::temp_directory_path() / ("kill-schedule-" + std::to_string(::getpid()) + ".trace");
  ProgramRun result = run({"-o", trace.string(), "-e", "trace=" + joined(syscalls_)});
  counts_.clear();
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string name = syscall_of(line);
    if (!name.empty()) ++counts_[name];
  }
  std::filesystem::remove(trace);
  return result;
}

KillPoint KillSchedule::pick() {
  // The system call first, then one of its calls: rare ones (a rename, an
  // fsync) come up as often as the many reads and writes.
  if (counts_.empty()) throw std::runtime_error("no system calls counted");
  // With 2 fsyncs and 98 writes counted, each name has a chance of 1/2, so one given fsync has 1/4
  // and one given write 1/196. The map is sorted, so the same seed, counts and number of earlier
  // picks lead to the same point.
  auto it = counts_.begin();
  std::advance(it, std::uniform_int_distribution<std::size_t>(0, counts_.size() - 1)(random_));
  return {it->first, std::uniform_int_distribution<std::uint64_t>(1, it->second)(random_)};
}

ProgramRun KillSchedule::run_killed_at(const KillPoint& point) const {
  // For the third write this gives "inject=write:signal=SIGKILL:when=3".
  return run({"-o", "/dev/null", "-e", "trace=" + point.syscall, "-e",
              "inject=" + point.syscall + ":signal=SIGKILL:when=" + std::to_string(point.occurrence)});
}

ProgramRun KillSchedule::run_to_end() const { return run({"-o", "/dev/null", "-e", "trace=none"}); }

std::string KillSchedule::describe(const KillPoint& point) const {
  return "seed " + std::to_string(seed_) + ", killed at call " + std::to_string(point.occurrence) + " of " +
         point.syscall;
}

int kill_runs(int fallback) {
  const char* given = std::getenv("VOR_KILL_RUNS");
  // A variable that is set but holds no number gives 0, not the fallback.
  return given ? std::atoi(given) : fallback;
}

}  // namespace vor::testing
