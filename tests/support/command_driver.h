// Calls application commands in-process exactly as the page sends them (the
// name and the argument JSON text, or a raw body on the byte route) through
// the real dispatcher with every area's handlers, and records the events the
// commands emit. Each driver has its own user folders (XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR point into a fresh temporary folder for
// the driver's life), its own Core and KeyDialog.
//
//   CommandDriver driver;
//   auto reply = driver.call("inspect_enrollment_link", R"({"link":""})");
//   EXPECT_TRUE(reply.ok);
//   EXPECT_EQ(reply.json(), R"({"valid":false,...})");
//   EXPECT_EQ(driver.events_named("prefs-changed").size(), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace vor::test {

// A temporary folder set as the XDG base folders; removed, and the old
// variables restored, at the end.
class TemporaryUserFolders {
 public:
  TemporaryUserFolders();
  ~TemporaryUserFolders();
  TemporaryUserFolders(const TemporaryUserFolders&) = delete;
  TemporaryUserFolders& operator=(const TemporaryUserFolders&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct RecordedEvent {
  std::string event;
  std::string payload;  // compact JSON
  app::EventTarget target;
};

// An EventSink that keeps everything it is given.
class EventRecorder : public app::EventSink {
 public:
  void deliver(std::string_view event, std::string_view payload, app::EventTarget target) override;
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(std::string_view event) const;
  // Waits until `count` events of that name have arrived; false on time-out.
  bool wait_for(std::string_view event, std::size_t count, std::chrono::milliseconds timeout);
  // Hands every event on as well (to the pages, say); none to stop.
  void also_deliver_to(app::EventSink* sink) { also_.store(sink); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedEvent> events_;
  std::atomic<app::EventSink*> also_{nullptr};
};

struct Reply {
  bool ok = false;
  std::string value;  // the JSON answer, or the error text
  Bytes bytes;        // a byte answer
  bool is_bytes = false;

  const std::string& json() const { return value; }
  const std::string& error() const { return value; }
};

class CommandDriver {
 public:
  // Registers every area's handlers, as start-up does.
  CommandDriver();
  // With only the handlers `register_handlers` adds (for a dispatcher test).
  explicit CommandDriver(void (*register_handlers)(app::Dispatcher&));
  // With every area's handlers and an updater of this config: a supported
  // one starts its scheduler at the first connect, which then holds this
  // driver's Core for the rest of the process.
  explicit CommandDriver(update::UpdaterConfig updater_config);
  ~CommandDriver();

  // Through the binding: `args` is the JSON text of the page's `args` value
  // ("" for none). Waits for async answers (30 s at most).
  Reply call(std::string_view command, std::string_view args = "", std::string_view window = "main");
  // Through the byte route with a JSON body, or a raw body and its x-name.
  Reply call_route(std::string_view command, std::string_view args, std::string_view window = "main");
  Reply call_raw(std::string_view command, Bytes body, std::string_view name_header = "",
                 std::string_view window = "main");
  // None when the dispatcher did not know the name.
  std::optional<Reply> try_call(app::CommandCall call);

  app::Core& core() { return *core_; }
  app::KeyDialog& key_dialog() { return *key_dialog_; }
  app::Dispatcher& dispatcher() { return *dispatcher_; }
  EventRecorder& recorder() { return recorder_; }
  std::vector<RecordedEvent> events_named(std::string_view event) const { return recorder_.named(event); }
  const TemporaryUserFolders& folders() const { return folders_; }

 private:
  TemporaryUserFolders folders_;
  EventRecorder recorder_;
  std::unique_ptr<app::Core> core_;
  std::unique_ptr<app::KeyDialog> key_dialog_;
  std::unique_ptr<app::Dispatcher> dispatcher_;

  CommandDriver(void (*register_handlers)(app::Dispatcher&), std::optional<update::UpdaterConfig> updater_config);
};

}  // namespace vor::test
