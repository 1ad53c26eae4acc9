// The DevTools protocol over Chromium's debugging pipe: NUL-terminated JSON
// messages, written on one fd and read on another.
//
// A reader thread splits the stream, completes our requests by id on that
// thread and hands every event to `on_event`; it never waits on anything but
// the pipe. A message above kMaxMessageBytes is dropped as it streams; its
// head goes to `on_oversized`, so the owner can answer the request it paused.
// Whoever can write to the pipe controls the browser: the fds stay private.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"

namespace vor::shell {

// A byte-route body of 16 MiB arrives twice in one message: as Base64 in
// postDataEntries and as Chromium's lossy text in postData, where a byte
// that is not UTF-8 takes up to six characters; so the largest body the
// page may send needs about 123 MB.
inline constexpr std::size_t kMaxMessageBytes = 128u << 20;
// How much of an oversized message is kept for its owner.
inline constexpr std::size_t kOversizedHeadBytes = 4096;

struct ChannelHandlers {
  // A message without an id: {method, params, sessionId?}.
  std::function<void(json::Document)> on_event;
  std::function<void(std::string head)> on_oversized;
  // The pipe closed (Chromium ended); called once.
  std::function<void()> on_closed;
};

// A request body's lossy text copy ("postData") removed from a message: for
// binary bodies it holds lone surrogate escapes that no strict JSON reader
// takes, and the body is read from its exact Base64 copy
// ("postDataEntries").
std::string without_lossy_post_data(std::string_view text);

// A protocol message as the channel reads it: discarded when it is not
// JSON. Read by our own reader, which grows no string as it goes, so no
// freed block keeps a copy of a string of the message: a binding's payload
// may carry a security key's PIN.
json::Document parse_message(std::string_view text);

class DevtoolsChannel {
 public:
  // Takes ownership of both fds.
  DevtoolsChannel(int write_fd, int read_fd, ChannelHandlers handlers);
  ~DevtoolsChannel();
  DevtoolsChannel(const DevtoolsChannel&) = delete;
  DevtoolsChannel& operator=(const DevtoolsChannel&) = delete;

  // Called on the reader thread with the result or the protocol's error.
  using Completion = std::function<void(Result<json::Document>)>;

  // Sends a command; `session` empty for the browser target.
  void send(std::string_view method, json::Document params, std::string_view session = {},
            Completion done = {});
  // The same with the params already written as one JSON object, such as a
  // long answer for the page, which is then written out without a copy.
  void send_written(std::string_view method, std::string_view params_json, std::string_view session = {},
                    Completion done = {});
  // Sends and waits for the answer (never call it on the reader thread).
  Result<json::Document> call(std::string_view method, json::Document params, std::string_view session = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool closed() const { return closed_; }

 private:
  void read_loop();
  void dispatch(std::string_view text);
  void fail_all_pending();

  int write_fd_;
  int read_fd_;
  ChannelHandlers handlers_;
  std::mutex write_mutex_;
  std::mutex pending_mutex_;
  std::map<std::uint64_t, Completion> pending_;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> closed_ = false;
  std::thread reader_;
};

}  // namespace vor::shell
