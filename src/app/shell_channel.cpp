/*
 * Joins the shell's command and event interfaces to the application's own. A command is rebuilt in
 * the dispatcher's type, and its answer comes back through a callback as a failure, bytes or JSON
 * text. Events go the other way, to the shell if one is set.
 */
#include "app/shell_channel.h"

#include <utility>

namespace vor::app {

void DispatchingHandler::handle(shell::CommandCall call, shell::ReplyFn reply) {
  CommandCall ours;
  // Copied, not moved, because the failure at the end still needs the name.
  ours.name = call.command;
  ours.window = std::move(call.window);
  ours.window_target = std::move(call.window_target);
  ours.route = call.byte_route ? CommandCall::Route::ByteRoute : CommandCall::Route::Binding;
  if (call.body) {
    // A raw body takes the place of the JSON arguments, which are then ignored; a missing name
    // becomes an empty one.
    ours.body = CommandCall::RawBody{std::move(*call.body), call.name.value_or("")};
  } else {
    ours.body = std::move(call.args_json);
  }
  // The callback takes its own copy of `reply`, leaving the original for a command the dispatcher
  // doesn't know.
  const bool known = dispatcher_.dispatch(std::move(ours), [reply](CommandReply answer) {
    if (!answer.ok) return reply(shell::CommandReply::failure(std::move(answer.error)));
    const Answer& value = answer.answer;
    if (value.is_bytes()) return reply(shell::CommandReply::data(value.byte_content(), value.content_type()));
    reply(shell::CommandReply::value(value.json_text()));
  });
  if (!known) reply(shell::CommandReply::failure("command not found: " + call.command));
}

void ShellEventSink::deliver(std::string_view event, std::string_view payload, EventTarget target) {
  // Loaded once, so the null check and the calls below use the same pointer. While no shell is
  // set, the event is dropped.
  shell::Shell* shell = shell_.load();
  if (!shell) return;
  if (target == EventTarget::AppWindows) {
    shell->emit(event, payload);
  } else {
    shell->emit_to(target_label(target), event, payload);
  }
}

}  // namespace vor::app
