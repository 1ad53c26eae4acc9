/*
 * Lets one process per folder be the running instance and has later starts hand it their
 * arguments. claim_single_instance takes a file lock and tries the folder's socket: if someone
 * answers, it forwards its launch and returns an empty decision; otherwise it binds the socket and
 * returns a server. The server's thread takes one connection at a time and passes each launch to
 * the handler. A message is a four-byte big-endian length and a JSON body, answered by "ok";
 * forward and receive_launch are its two ends and have to change together.
 */
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/file_io.h"
#include "base/json_record.h"
#include "platform/single_instance/local_socket.h"

namespace vor::platform {

// The pointer carries only the type. The field names are the keys sent over the socket, so both
// processes must agree on them.
constexpr auto json_record(const SecondLaunch*) {
  using json::field;
  return json::record<SecondLaunch>("struct SecondLaunch", field("argv", &SecondLaunch::argv),
                                    field("cwd", &SecondLaunch::cwd));
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnswer = "ok";

Error os_error(std::string what) { return Error(std::move(what), std::strerror(errno)); }

// Bounds each single send or recv, not a whole message. 1500 ms becomes 1 s and 500000 µs; a value
// of zero would switch the limit off.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// A stream may deliver a message in pieces, hence the loop. False covers an error, the time-out
// and a peer that closed early.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, out + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE here instead of
    // giving an error.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// One later start's message; nothing is answered unless it is whole and ours.
std::optional<SecondLaunch> receive_launch(int fd) {
  if (!peer_is_us(fd)) return std::nullopt;
  set_receive_timeout(fd, kInstanceAnswerTimeout);
  std::uint8_t length_bytes[4];
  if (!read_exactly(fd, length_bytes, sizeof length_bytes)) return std::nullopt;
  const std::uint32_t length = load_be32(length_bytes);
  // Checked before the buffer is made, as four bytes could otherwise ask for almost 4 GiB.
  if (length > kInstanceMessageLimit) return std::nullopt;
  Bytes body(length);
  if (!read_exactly(fd, body.data(), body.size())) return std::nullopt;
  auto launch = read_second_launch(as_text(body));
  if (!launch) return std::nullopt;
  // Sent only after the body was parsed, so "ok" means the launch was understood. If it can't be
  // sent the launch is dropped, since the other start will report a failure.
  if (!write_all(fd, as_bytes(kAnswer))) return std::nullopt;
  return std::move(*launch);
}

class SocketServer : public InstanceServer {
 public:
  SocketServer(FileDescriptor listener, fs::path path, SecondLaunchHandler handler)
      : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = FileDescriptor(pipe_fds[0]);
      wake_write_ = FileDescriptor(pipe_fds[1]);
    }
    // Started last, because serve uses the listener, the pipe and the handler straight away.
    thread_ = std::thread([this] { serve(); });
  }

  // The byte wakes the poll in serve, and the join waits out a handler call in progress.
  // Destroying the server from inside its handler would make the thread join itself.
  ~SocketServer() override {
    if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so waiting connections don't delay the shutdown.
      if (fds[1].revents != 0) return;
      FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      // The handler runs on this thread; until it returns, further starts wait in the queue.
      if (auto launch = receive_launch(connection.get())) handler_(std::move(*launch));
    }
  }

  FileDescriptor listener_;
  fs::path path_;
  SecondLaunchHandler handler_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  std::thread thread_;
};

Result<void> forward(int fd, const SecondLaunch& launch) {
  if (!peer_is_us(fd)) return fail("instance.sock belongs to another user");
  const std::string body = second_launch_json(launch);
  if (body.size() > kInstanceMessageLimit) return fail("the arguments are too long to hand to the running Vorlith");
  // The length goes in front of the body: 300 bytes are announced as 00 00 01 2C.
  Bytes message(4);
  store_be32(message.data(), static_cast<std::uint32_t>(body.size()));
  message.insert(message.end(), body.begin(), body.end());
  set_receive_timeout(fd, kInstanceAnswerTimeout);
  std::uint8_t answer[kAnswer.size()];
  if (!write_all(fd, message) || !read_exactly(fd, answer, sizeof answer) || as_text(answer) != kAnswer) {
    return fail("another Vorlith is running but does not answer");
  }
  return {};
}

}  // namespace

Result<SecondLaunch> read_second_launch(std::string_view json_text) { return json::from_text<SecondLaunch>(json_text); }

std::string second_launch_json(const SecondLaunch& launch) { return json::to_text(launch); }

// The lock is held until return, so of two simultaneous starts the second waits and then finds the
// first one's socket. The lock file stays in place; if it were deleted, two starts could each lock
// a different file.
Result<InstanceDecision> claim_single_instance(const fs::path& folder, const SecondLaunch& this_launch,
                                               SecondLaunchHandler on_second_launch) {
  const fs::path lock_path = folder / "instance.lock";
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(os_error("cannot open " + lock_path.string()));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error("cannot lock " + lock_path.string()));
  }

  const fs::path socket_path = folder / "instance.sock";
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return fail(os_error("cannot make a socket"));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    if (auto sent = forward(client.get(), this_launch); !sent) return fail(sent.error());
    return InstanceDecision{};
  }
  // Refused means a socket file without a listener, ENOENT no file at all. After any other error
  // an instance may still be alive, so its socket is left alone.
  if (errno != ECONNREFUSED && errno != ENOENT) return fail(os_error("cannot reach " + socket_path.string()));

  // Nobody listens: what is left is a stale socket of a program that ended.
  ::unlink(socket_path.c_str());
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(os_error("cannot make a socket"));
  // The folder is private (0700, ours), which is what guards the socket.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail(os_error("cannot listen on " + socket_path.string()));
  // Must happen before the lock is released: a bound socket that does not listen yet refuses
  // connections, and the next start would take it for stale and remove it.
  if (::listen(listener.get(), 8) != 0) return fail(os_error("cannot listen on " + socket_path.string()));
  return InstanceDecision{std::make_unique<SocketServer>(std::move(listener), socket_path, std::move(on_second_launch))};
}

}  // namespace vor::platform
