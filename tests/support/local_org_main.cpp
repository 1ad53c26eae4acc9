// vorlith-local-org: a whole organisation on this machine for a demo or an
// end-to-end test (see local_org.h).
//
//   vorlith-local-org          a short guide, then the TOTP code every 30 s
//   vorlith-local-org --json   one JSON line when ready; then, for each line
//                              "restart-tunnel" read, the server's wireguard-go
//                              restarts and {"restarted": true|false} follows
//
// It ends on SIGINT, SIGTERM, SIGHUP or the end of its standard input, and
// takes everything it made with it. It needs root for the network
// namespace: without it, it runs itself again through sudo.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "local_org.h"

namespace {

constexpr int kTotpPeriod = 30;

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void run_through_sudo(char** argv) {
  std::vector<char*> args = {const_cast<char*>("sudo"), const_cast<char*>("--")};
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::fprintf(stderr, "vorlith-local-org: cannot find its own program: %s\n", std::strerror(errno));
    std::exit(1);
  }
  self[length] = '\0';
  args.push_back(self);
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  ::execvp("sudo", args.data());
  std::fprintf(stderr, "vorlith-local-org: needs root for its network namespace, and sudo can't run: %s\n",
               std::strerror(errno));
  std::exit(1);
}

std::string clock_text(std::time_t when) {
  std::tm parts{};
  ::localtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

std::string totp_line(const vor::testing::LocalOrg& org) {
  const std::time_t now = std::time(nullptr);
  return "  TOTP code: " + org.totp_code() + "  (until " + clock_text(now - now % kTotpPeriod + kTotpPeriod) + ")\n";
}

std::string guide(const vor::testing::LocalOrg& org) {
  const auto ready = org.ready();
  return "Local organisation \"Test Org\" is running (network namespace " + ready["namespace"].get<std::string>() +
         ").\n\n"
         "  Enrollment link: " + org.link() + "\n\n"
         "  User:     " + org.user().username + "\n"
         "  Password: " + org.user().password + "\n\n"
         "The TOTP code stands in for a phone; a new one is printed every 30 s.\n"
         "Robin, a bot, answers in the direct conversation and in #welcome.\n"
         "Press Ctrl-C (or close this program's input) to stop it and remove everything it made.\n\n";
}

// Until a quit signal or the end of standard input; the guide's TOTP code
// is printed again at each new period.
void wait_for_the_end(vor::testing::LocalOrg& org, bool json, int signals) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string input;
  while (true) {
    const auto now = std::time(nullptr);
    const int wait_ms = json ? -1 : static_cast<int>((kTotpPeriod - now % kTotpPeriod) * 1000);
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & POLLIN)) return;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) return;  // the input closed: whoever started us is gone
      input.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
        if (json && input.compare(0, end, "restart-tunnel") == 0)
          print(std::string(org.restart_tunnel() ? R"({"restarted":true})" : R"({"restarted":false})") + "\n");
      continue;
    }
    if (ready == 0) print(totp_line(org));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "usage: vorlith-local-org [--json]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) run_through_sudo(argv);

  // Taken by the signal descriptor alone, from before any thread starts.
  sigset_t quit;
  sigemptyset(&quit);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit, s);
  sigprocmask(SIG_BLOCK, &quit, nullptr);
  const int signals = ::signalfd(-1, &quit, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    if (const int removed = vor::testing::remove_local_org_leftovers(); removed > 0 && !json)
      std::fprintf(stderr, "vorlith-local-org: removed %d leftover(s) of earlier runs\n", removed);
    vor::testing::LocalOrg org(vor::testing::local_org_name(::getpid()));
    if (json) {
      print(org.ready().dump() + "\n");
    } else {
      print(guide(org) + totp_line(org));
    }
    wait_for_the_end(org, json, signals);
    if (!json) print("Stopping the local organisation.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlith-local-org: %s\n", e.what());
    return 1;
  }
  return 0;
}
