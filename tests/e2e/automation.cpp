/*
 * Lets another process drive the shell's windows over a local socket. start_automation prepares
 * the folder and the listening socket, then hands both to a SocketAutomation, whose accept thread
 * gives each admitted peer a thread of its own. That thread cuts the byte stream into lines, and
 * answer turns each line into one shell call and one reply. The connection threads share the
 * shell, so it must outlive the returned object, whose destructor stops and joins them all.
 */
#include "automation.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/single_instance/local_socket.h"
#include "platform/user_folders/user_folders.h"
#include "shell/shell.h"

namespace vor::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWindowLabels[] = {"main", "call", "incoming", "admin"};
constexpr std::size_t kRequestLimit = 1 << 20;

// Reads errno, so call it before any other system call can overwrite the value.
Error os_error(std::string what) { return Error(std::move(what), std::strerror(errno)); }

json answer(shell::Shell& shell, const std::string& line) {
  // With exceptions off, malformed text parses to a discarded value, which is no object, so it
  // gets an error reply instead of ending the thread with an exception.
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
    return {{"error", "a request is a JSON object with \"op\""}};
  const std::string op = request["op"];
  if (op == "windows") {
    json labels = json::array();
    for (const char* label : kWindowLabels)
      if (shell.has_window(label)) labels.push_back(label);
    return {{"windows", labels}};
  }
  if (op == "evaluate") {
    if (!request.contains("window") || !request["window"].is_string() || !request.contains("script") ||
        !request["script"].is_string())
      return {{"error", "evaluate needs \"window\" and \"script\""}};
    auto value = shell.evaluate(request["window"].get<std::string>(), request["script"].get<std::string>());
    if (!value) return {{"error", value.error().to_string()}};
    // The shell returns JSON text; parsing it nests the result, so the text 2 is sent as
    // {"value":2} and not as a quoted string.
    return {{"value", json::parse(*value, nullptr, false)}};
  }
  if (op == "minimize" || op == "front") {
    if (!request.contains("window") || !request["window"].is_string()) return {{"error", op + " needs \"window\""}};
    const std::string label = request["window"];
    Result<void> done;
    if (op == "front") {
      done = shell.bring_to_front(label);
    } else if (auto bounds = shell.window_bounds(label); bounds) {
      // Starts from the current bounds so that only the state changes.
      bounds->state = "minimized";
      done = shell.set_window_bounds(label, *bounds);
    } else {
      done = fail(bounds.error());
    }
    if (!done) return {{"error", done.error().to_string()}};
    // An explicit object, since a default json would be sent as null.
    return json::object();
  }
  return {{"error", "unknown op \"" + op + "\""}};
}

// Until the peer closes or the automation ends (which shuts `fd` down).
void serve_connection(int fd, shell::Shell& shell) {
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // Counts everything still buffered, finished lines included: 1048576 bytes pass, one more
    // drops the connection without a reply.
    if (pending.size() > kRequestLimit) break;
    // One read may hold several requests or part of one: "a\nb\nc" gives two replies and leaves
    // "c" for the next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string reply = answer(shell, pending.substr(0, end)).dump() + "\n";
      pending.erase(0, end + 1);
      for (std::size_t sent = 0; sent < reply.size();) {
        // MSG_NOSIGNAL turns a peer that has gone into an error here; SIGPIPE would by default end
        // the whole program.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }
}

class SocketAutomation : public Automation {
 public:
  SocketAutomation(int listener, fs::path path, shell::Shell& shell)
      : listener_(listener), path_(std::move(path)), shell_(shell), thread_([this] { accept_loop(); }) {}
  ~SocketAutomation() override {
    stopping_ = true;
    // The order matters: once the accept thread is joined no connection can be added, shutdown
    // then wakes threads blocked in recv, and descriptors are closed only after their threads end,
    // so no thread can touch a reused number.
    thread_.join();
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& connection : connection_threads_) connection.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      // The timeout bounds how long the destructor waits for this loop to notice stopping_: about
      // 200 ms when idle.
      if (::poll(&ready, 1, 200) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!platform::peer_is_us(fd)) {
        ::close(fd);
        continue;
      }
      // A script may wait long on the page; other requests go on meanwhile.
      connections_.push_back(fd);
      connection_threads_.emplace_back(serve_connection, fd, std::ref(shell_));
    }
  }

  int listener_;
  fs::path path_;
  shell::Shell& shell_;
  std::atomic<bool> stopping_{false};
  // Only the accept thread adds to these; the destructor reads them after joining it.
  std::vector<int> connections_;
  std::vector<std::thread> connection_threads_;
  // Declared last so that it starts after the members accept_loop uses are constructed.
  std::thread thread_;
};

}  // namespace

std::vector<std::string> fake_media_flags() {
  return {"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"};
}

Result<std::unique_ptr<Automation>> start_automation(const fs::path& folder, shell::Shell& shell) {
  // An existing folder is accepted here and left to the check below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("cannot create " + folder.string()));
  if (auto checked = platform::check_private_folder(folder); !checked) return fail(checked.error());
  const fs::path path = folder / "automation.sock";
  auto address = platform::socket_address(path);
  if (!address) return fail(address.error());
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(os_error("socket"));
  // bind refuses a path that exists, so a socket file left by a killed run had to be unlinked
  // first.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(listener, 16) != 0) {
    // Taken before close, which may change errno.
    auto error = os_error("cannot listen on " + path.string());
    ::close(listener);
    return fail(std::move(error));
  }
  return std::unique_ptr<Automation>(new SocketAutomation(listener, path, shell));
}

}  // namespace vor::e2e
