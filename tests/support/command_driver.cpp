/*
 * Runs application commands inside the test process and turns their callback answers into plain
 * Reply values. Each call variant builds a CommandCall for its route and goes through try_call,
 * which hands it to the dispatcher and blocks on a future until the handler answers. Events go to
 * the recorder, whose mutex lets one thread deliver while another reads or waits. The temporary
 * user folders are set before Core is built and restored after it is gone, because folders_ is the
 * first member declared.
 */
#include "command_driver.h"

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace vor::test {
namespace {

// The order must match the `folders` array in the constructor below, as both are read with the
// same index.
constexpr const char* kFolderVariables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

// What the shell answers for a name the dispatcher does not know.
Reply not_found(std::string_view command) {
  Reply reply;
  reply.value = "command not found: " + std::string(command);
  return reply;
}

}  // namespace

TemporaryUserFolders::TemporaryUserFolders() {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and is the
  // real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vor-user-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  root_ = pattern;
  const std::filesystem::path folders[] = {data(), config(), runtime()};
  for (std::size_t i = 0; i < std::size(kFolderVariables); ++i) {
    std::filesystem::create_directories(folders[i]);
    std::filesystem::permissions(folders[i], std::filesystem::perms::owner_all);
    const char* old = std::getenv(kFolderVariables[i]);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable is kept as nullopt, apart from one set to "", so that the destructor unsets
    // it again.
    saved_.emplace_back(kFolderVariables[i], old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(kFolderVariables[i], folders[i].c_str(), 1);
  }
}

TemporaryUserFolders::~TemporaryUserFolders() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void EventRecorder::deliver(std::string_view event, std::string_view payload, app::EventTarget target) {
  {
    // The lock covers the append alone: the sink called below may read this recorder, which would
    // deadlock if the mutex were still held.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload), target});
  }
  arrived_.notify_all();
  if (app::EventSink* also = also_.load()) also->deliver(event, payload, target);
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& recorded : events_) {
    if (recorded.event == event) out.push_back(recorded);
  }
  return out;
}

bool EventRecorder::wait_for(std::string_view event, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate recounts the whole list under the lock, so events that came before the call
  // count too, and a count of 0 returns true at once.
  return arrived_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& recorded : events_) seen += recorded.event == event;
    return seen >= count;
  });
}

CommandDriver::CommandDriver() : CommandDriver(&app::register_all_commands) {}

CommandDriver::CommandDriver(void (*register_handlers)(app::Dispatcher&))
    : CommandDriver(register_handlers, update::supported_updater_config()) {}

CommandDriver::CommandDriver(update::UpdaterConfig updater_config)
    : CommandDriver(&app::register_all_commands, std::move(updater_config)) {}

CommandDriver::CommandDriver(void (*register_handlers)(app::Dispatcher&),
                             std::optional<update::UpdaterConfig> updater_config)
    : core_(std::make_unique<app::Core>(std::move(updater_config))), key_dialog_(std::make_unique<app::KeyDialog>()) {
  // The dispatcher is given Core, the key dialog and the recorder, so all three must exist by now.
  dispatcher_ = std::make_unique<app::Dispatcher>(app::App{*core_, *key_dialog_, recorder_});
  register_handlers(*dispatcher_);
}

// The dispatcher goes first: its pools finish their tasks while Core lives.
CommandDriver::~CommandDriver() {
  // An event pump started by a sign-in holds this driver's Core: it ends at
  // its next round once the session has left (after a long poll at most).
  core_->session.set(nullptr);
  // 600 rounds of 50 ms wait 30 s at most; after that the teardown goes on even if the pump still
  // runs.
  for (int i = 0; i < 600 && core_->event_pump_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dispatcher_.reset();
}

std::optional<Reply> CommandDriver::try_call(app::CommandCall call) {
  // The callback shares ownership of the promise, so an answer that comes after the time-out still
  // has a live promise to set.
  auto promise = std::make_shared<std::promise<app::CommandReply>>();
  auto answer = promise->get_future();
  const bool known = dispatcher_->dispatch(std::move(call), [promise](app::CommandReply reply) {
    promise->set_value(std::move(reply));
  });
  // An unknown name returns before the wait, as nothing would ever fulfil the promise.
  if (!known) return std::nullopt;
  if (answer.wait_for(kAnswerTimeout) != std::future_status::ready) {
    throw std::runtime_error("command did not answer in time");
  }
  app::CommandReply reply = answer.get();
  Reply out;
  out.ok = reply.ok;
  // A failure is checked first, since `answer` is read only for a successful reply; a byte answer
  // leaves `value` empty.
  if (!reply.ok) {
    out.value = reply.error;
  } else if (reply.answer.is_bytes()) {
    out.is_bytes = true;
    out.bytes = reply.answer.byte_content();
  } else {
    out.value = reply.answer.json_text();
  }
  return out;
}

Reply CommandDriver::call(std::string_view command, std::string_view args, std::string_view window) {
  auto reply = try_call({std::string(command), std::string(window), app::CommandCall::Route::Binding,
                         std::string(args), ""});
  return reply ? *reply : not_found(command);
}

Reply CommandDriver::call_route(std::string_view command, std::string_view args, std::string_view window) {
  auto reply = try_call({std::string(command), std::string(window), app::CommandCall::Route::ByteRoute,
                         std::string(args), ""});
  return reply ? *reply : not_found(command);
}

Reply CommandDriver::call_raw(std::string_view command, Bytes body, std::string_view name_header,
                              std::string_view window) {
  auto reply = try_call({std::string(command), std::string(window), app::CommandCall::Route::ByteRoute,
                         app::CommandCall::RawBody{std::move(body), std::string(name_header)}, ""});
  return reply ? *reply : not_found(command);
}

}  // namespace vor::test
