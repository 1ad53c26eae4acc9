// The dispatcher as the shell's command handler: the page's calls, through
// the binding or the byte route, reach the command table and their one
// answer goes back as JSON, bytes or the error text.
#pragma once

#include "app/dispatcher.h"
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

}  // namespace vor::app
