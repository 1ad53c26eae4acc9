/*
 * Carries commands to Chromium and brings its answers and events back. send() turns the params
 * into text for send_written(), which files the completion under a fresh id before any byte goes
 * out. On the reader thread read_loop() cuts the stream at the NULs, and dispatch() matches an
 * answer to its id or passes an event on. pending_mutex_ guards the waiting completions, and
 * write_mutex_ keeps the messages of two threads from mixing. When the stream ends, closed_ is set
 * first, then the waiting completions fail, and on_closed comes last.
 */
#include "shell/devtools_channel.h"

#include <cerrno>
#include <future>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/bytes.h"

namespace vor::shell {
namespace {

// Writing to a browser that has gone fails with EPIPE instead of ending the
// program: SIGPIPE is held back on this thread during the write, and the
// one the failed write raised is taken away.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    if (raised_) {
      // A zero timeout only polls, so the loop ends once no SIGPIPE is pending. It has to run
      // before the old mask returns, or the pending signal would be delivered at that moment.
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool raised_ = false;
};

}  // namespace

DevtoolsChannel::DevtoolsChannel(int write_fd, int read_fd, ChannelHandlers handlers)
    : write_fd_(write_fd), read_fd_(read_fd), handlers_(std::move(handlers)) {
  // Started in the body, when the members the loop uses exist. A handler can therefore run before
  // the constructor has returned.
  reader_ = std::thread([this] { read_loop(); });
}

DevtoolsChannel::~DevtoolsChannel() {
  {
    // With the lock held no write is under way on the fd; a later send finds -1 and writes
    // nothing.
    std::lock_guard lock(write_mutex_);
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  // The reader ends when Chromium closes its end; the owner ends Chromium first.
  if (reader_.joinable()) reader_.join();
  ::close(read_fd_);
}

void DevtoolsChannel::send(std::string_view method, json::Document params, std::string_view session,
                           Completion done) {
  // Compact text on one line; invalid UTF-8 is replaced, where dump() would otherwise throw.
  send_written(method, params.dump(-1, ' ', false, json::Document::error_handler_t::replace), session,
               std::move(done));
}

void DevtoolsChannel::send_written(std::string_view method, std::string_view params_json, std::string_view session,
                                   Completion done) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(pending_mutex_);
    id = next_id_++;
    // Read under the mutex that fail_all_pending() takes after closed_ is set: a completion is
    // either filed in time for the swap and failed there, or refused here, so none is left
    // waiting.
    if (closed_) {
      if (done) done(fail("Chromium closed the channel"));
      return;
    }
    if (done) pending_.emplace(id, std::move(done));
  }
  // {"id","method","params","sessionId"}, the params between the two.
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":";
  json::append_quoted(head, method);
  head += ",\"params\":";
  std::string tail;
  if (!session.empty()) {
    tail = ",\"sessionId\":";
    json::append_quoted(tail, session);
  }
  tail += '}';
  tail += '\0';
  std::lock_guard lock(write_mutex_);
  PipeSignalHeld held;
  // Three parts written under one lock make one message, which spares joining long params into a
  // new string. write() may take less than it was offered; the inner loop goes on from there.
  for (std::string_view part : {std::string_view(head), params_json, std::string_view(tail)}) {
    std::size_t written = 0;
    while (write_fd_ >= 0 && written < part.size()) {
      ssize_t n = ::write(write_fd_, part.data() + written, part.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) held.raised();
      if (n <= 0) return;  // the reader sees the close and fails the pending calls
      written += static_cast<std::size_t>(n);
    }
  }
}

Result<json::Document> DevtoolsChannel::call(std::string_view method, json::Document params,
                                             std::string_view session, std::chrono::milliseconds timeout) {
  // Shared with the completion: after a timeout this call is gone, but its entry stays in pending_
  // until an answer or the close sets the promise.
  auto promise = std::make_shared<std::promise<Result<json::Document>>>();
  auto future = promise->get_future();
  send(method, std::move(params), session, [promise](Result<json::Document> result) {
    promise->set_value(std::move(result));
  });
  if (future.wait_for(timeout) != std::future_status::ready)
    return fail("no answer from Chromium", std::string(method));
  return future.get();
}

void DevtoolsChannel::read_loop() {
  std::string message;
  std::string head;  // of an oversized message, while it is being skipped
  bool skipping = false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t end = chunk.find('\0');
      std::string_view part = chunk.substr(0, end);
      // Checked before appending, so message never grows past 128 MiB (134217728 bytes): one of
      // exactly that size is still dispatched, one byte more starts the skipping.
      if (!skipping && message.size() + part.size() > kMaxMessageBytes) {
        skipping = true;
        head = message.substr(0, kOversizedHeadBytes);
        message.clear();
        message.shrink_to_fit();
      }
      if (skipping) {
        if (head.size() < kOversizedHeadBytes) head.append(part.substr(0, kOversizedHeadBytes - head.size()));
      } else {
        message.append(part);
      }
      // No NUL in what is left: the message goes on with the next read.
      if (end == std::string_view::npos) break;
      if (skipping) {
        if (handlers_.on_oversized) handlers_.on_oversized(std::move(head));
        head.clear();
        skipping = false;
      } else {
        dispatch(message);
        // A page's call may carry a PIN or a password: no copy stays here.
        secure_wipe(message);
        message.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    secure_wipe(buffer.data(), static_cast<std::size_t>(n));
  }
  closed_ = true;
  fail_all_pending();
  if (handlers_.on_closed) handlers_.on_closed();
}

std::string without_lossy_post_data(std::string_view text) {
  // The key with its quotes can't occur inside a JSON string, where every
  // quote is escaped.
  static constexpr std::string_view kKey = "\"postData\":\"";
  std::size_t start = text.find(kKey);
  if (start == std::string_view::npos) return std::string(text);
  // A backslash skips two characters, so an escaped quote does not end the value. In
  // {"a":{"b":1,"postData":"x"}} the key starts at 12 and the closing quote is at 25; no comma
  // follows, so the one at 11 goes instead and {"a":{"b":1}} is left. A value that never closes
  // leaves the text as it was.
  std::size_t end = start + kKey.size();
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return std::string(text);
  ++end;
  if (end < text.size() && text[end] == ',')
    ++end;
  else if (start > 0 && text[start - 1] == ',')
    --start;
  std::string out(text.substr(0, start));
  out.append(text.substr(end));
  return out;
}

json::Document parse_message(std::string_view text) {
  auto message = json::parse_document(text);
  if (!message) return json::Document(json::Document::value_t::discarded);
  return std::move(*message);
}

void DevtoolsChannel::dispatch(std::string_view text) {
  std::string kept;
  // Works on the raw text, so it counts on "method" being the first member of the message.
  if (text.starts_with(R"({"method":"Fetch.requestPaused")")) {
    kept = without_lossy_post_data(text);
    text = kept;
  }
  json::Document message = parse_message(text);
  if (!message.is_object()) return;  // not ours to guess at
  auto id = message.find("id");
  if (id == message.end()) {
    if (handlers_.on_event && message.contains("method")) handlers_.on_event(std::move(message));
    return;
  }
  if (!id->is_number_unsigned()) return;
  Completion done;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id->get<std::uint64_t>());
    if (it == pending_.end()) return;
    // Taken out under the mutex but run after it is released, so a completion may itself send.
    done = std::move(it->second);
    pending_.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    std::string text = error->is_object() ? error->value("message", std::string("protocol error")) : "protocol error";
    done(fail(std::move(text)));
    return;
  }
  auto result = message.find("result");
  done(result == message.end() ? json::Document::object() : std::move(*result));
}

void DevtoolsChannel::fail_all_pending() {
  std::map<std::uint64_t, Completion> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, done] : pending) done(fail("Chromium closed the channel"));
}

}  // namespace vor::shell
