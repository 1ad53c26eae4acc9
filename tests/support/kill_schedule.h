// Crash tests with real kills: a program run under strace, whose fault
// injection sends it SIGKILL at its n-th call of one system call, so that it
// dies exactly there, with whatever it had written so far.
//
// A schedule first runs the program once to its end, counting its calls of
// the system calls a kill may land on, then picks each kill point: a system
// call, then one of its calls, each uniformly. The seed is VOR_KILL_SEED when set (to repeat a run
// that failed), else random; it is printed, and every kill point names it.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vor::testing {

struct KillPoint {
  std::string syscall;
  std::uint64_t occurrence = 0;  // from 1
};

struct ProgramRun {
  bool killed = false;  // by the injected SIGKILL
  int exit_code = -1;   // when it ended by itself
  std::string output;   // its standard output
};

class KillSchedule {
 public:
  // `command` is the program and its arguments; `environment` entries
  // ("NAME=value") are added to the test's own.
  KillSchedule(std::vector<std::string> command, std::vector<std::string> environment,
               std::vector<std::string> syscalls);

  std::uint64_t seed() const { return seed_; }
  // Runs the program to its end under strace, counting its calls.
  ProgramRun count_calls();
  const std::map<std::string, std::uint64_t>& counts() const { return counts_; }
  KillPoint pick();
  ProgramRun run_killed_at(const KillPoint& point) const;
  // The restart after a kill: the program to its end, nothing injected.
  ProgramRun run_to_end() const;
  // "seed S, kill at the Nth write" for failure messages.
  std::string describe(const KillPoint& point) const;

 private:
  ProgramRun run(const std::vector<std::string>& strace_options) const;

  std::vector<std::string> command_;
  std::vector<std::string> environment_;
  std::vector<std::string> syscalls_;
  std::uint64_t seed_;
  std::mt19937_64 random_;
  std::map<std::string, std::uint64_t> counts_;
};

// VOR_KILL_RUNS when set, else `fallback`: the ctest run is short, `make kill`
// long.
int kill_runs(int fallback);

}  // namespace vor::testing
