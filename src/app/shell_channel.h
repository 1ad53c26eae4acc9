// The dispatcher as the shell's command handler: the page's calls, through
// the binding or the byte route, reach the command table and their one
// answer goes back as JSON, bytes or the error text; and the events' way to
// the pages.
#pragma once

#include <atomic>

#include "app/dispatcher.h"
#include "app/event_sink.h"
#include "shell/shell.h"

namespace vor::app {

// A name that is no command gets the shell's own answer.
class DispatchingHandler : public shell::CommandHandler {
 public:
  explicit DispatchingHandler(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void handle(shell::CommandCall call, shell::ReplyFn reply) override;

 private:
  Dispatcher& dispatcher_;
};

// The application's events to the shell's windows once it runs; before that
// no page exists that could hear them.
class ShellEventSink : public EventSink {
 public:
  void attach(shell::Shell* shell) { shell_.store(shell); }
  void deliver(std::string_view event, std::string_view payload, EventTarget target) override;

 private:
  std::atomic<shell::Shell*> shell_{nullptr};
};

}  // namespace vor::app
