// The messaging commands: thin calls into the signed-in messenger. Checks
// of the native side's own limits come first, then the session; the five
// commands that change messages or membership announce it afterwards.
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/shared_commands.h"
#include "base/text.h"
#include "core/messenger/messenger.h"

namespace vor::app {
namespace {

// Counted in characters, not bytes: a query of 200 is still searched, one of 201 gets an empty
// list.
constexpr std::size_t kMaxQueryChars = 200;
constexpr std::size_t kMaxSearchHits = 50;

using MessengerPtr = std::shared_ptr<core::Messenger>;

// An async command whose work changes what the windows show: its blocking
// part runs `change` on the messenger and emits "messenger-changed" once
// after a success.
template <class Change>
AsyncHandler changing_command(Change change) {
  // Works in two stages. The outer handler lets `change` check and copy the arguments, then looks
  // up the session, so a bad argument is reported even when nobody is signed in. The function it
  // returns is the blocking part and doesn't touch the context any more.
  return [change](CommandContext& c) -> Result<BlockingWork> {
    auto prepared = change(c);
    if (!prepared) return fail(std::move(prepared.error()));
    auto messenger = core_session(c.app.core);
    if (!messenger) return fail(std::move(messenger.error()));
    // The work holds its own copy of the messenger pointer and takes over the prepared call. The
    // events are held by reference only, so they have to outlive the work.
    return [&events = c.app.events, messenger = *messenger, work = std::move(*prepared)]() -> Result<Answer> {
      auto answer = work(*messenger);
      // The event goes out before the answer is returned, and a failed call emits nothing.
      if (answer) emit(events, Event::messenger_changed, "null");
      return answer;
    };
  };
}

using MessengerWork = std::function<Result<Answer>(core::Messenger&)>;

// Turns a messenger call without a result into the answer null.
Result<Answer> null_answer(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Answer::null();
}

// An async command that only reads or sends, and emits nothing.
template <class Prepare>
AsyncHandler session_command(Prepare prepare) {
  // The same order as in changing_command: arguments first, then the session, then the work with
  // its own messenger pointer.
  return [prepare](CommandContext& c) -> Result<BlockingWork> {
    auto prepared = prepare(c);
    if (!prepared) return fail(std::move(prepared.error()));
    auto messenger = core_session(c.app.core);
    if (!messenger) return fail(std::move(messenger.error()));
    return [messenger = *messenger, work = std::move(*prepared)]() -> Result<Answer> { return work(*messenger); };
  };
}

// The text is checked before the conversation id, so when both are bad the caller gets the error
// about the text. What is sent is the text the check returned, not the raw argument.
Result<MessengerWork> send_message(CommandContext& c) {
  auto body = checked_message_text(c.args.text("body"), false);
  if (!body) return fail(std::move(body.error()));
  std::string conversation = c.args.text("conversation");
  if (auto ok = require_id(conversation); !ok) return fail(std::move(ok.error()));
  // Everything the work needs is captured by value, since it runs after this function has
  // returned. An expiry that wasn't given is passed on as absent, not as a number.
  return [conversation, body = std::move(*body), expiry = c.args.optional_number("expiresIn")](core::Messenger& m)
             -> Result<Answer> {
    auto sent = m.send_text_message(conversation, body, expiry);
    if (!sent) return fail(std::move(sent.error()));
    // Sending answers with what the messenger returned for the new message, where editing and
    // deleting answer null.
    return Answer::json(interface_json(*sent));
  };
}

Result<MessengerWork> edit_message(CommandContext& c) {
  auto body = checked_message_text(c.args.text("body"), false);
  if (!body) return fail(std::move(body.error()));
  std::string conversation = c.args.text("conversation"), message = c.args.text("message");
  // Both ids have to pass before the work is built, so the messenger is never called with only one
  // of them checked.
  if (auto ok = require_ids(conversation, message); !ok)
    return fail(std::move(ok.error()));
  return [conversation, message, body = std::move(*body)](core::Messenger& m) {
    return null_answer(m.edit_chat_message(conversation, message, body));
  };
}

Result<MessengerWork> delete_message(CommandContext& c) {
  std::string conversation = c.args.text("conversation"), message = c.args.text("message");
  if (auto ok = require_ids(conversation, message); !ok)
    return fail(std::move(ok.error()));
  // The ids are copied into the work, as the local strings are gone by the time it runs.
  return [conversation, message](core::Messenger& m) {
    return null_answer(m.delete_chat_message(conversation, message));
  };
}

Result<MessengerWork> react(CommandContext& c) {
  std::string conversation = c.args.text("conversation"), message = c.args.text("message");
  if (auto ok = require_ids(conversation, message); !ok)
    return fail(std::move(ok.error()));
  // The emoji and the flag go on to the messenger as given; only the two ids are checked at this
  // step.
  return [conversation, message, emoji = c.args.text("emoji"), on = c.args.boolean("on")](core::Messenger& m) {
    return null_answer(m.react_to_message(conversation, message, emoji, on));
  };
}

Result<MessengerWork> create_conversation(CommandContext& c) {
  // Nothing is checked here, so the first error a caller can get is the one about the session, and
  // after it whatever new_conversation reports. The answer is the id of the new conversation.
  return [kind = c.args.text("kind"), name = c.args.text("name"), topic = c.args.text("topic"),
          members = c.args.text_list("members")](core::Messenger& m) -> Result<Answer> {
    auto id = m.new_conversation(kind, name, topic, members);
    if (!id) return fail(std::move(id.error()));
    return Answer::of(*id);
  };
}

// The commands that name one conversation and nothing else.
template <class Call>
auto conversation_work(Call call) {
  // Adds the id check to `call`, which gets the messenger and the id. Returning MessengerWork
  // gives each such command the same shape as the hand-written ones, so it fits both
  // changing_command and session_command.
  return [call](CommandContext& c) -> Result<MessengerWork> {
    std::string conversation = c.args.text("conversation");
    if (auto ok = require_id(conversation); !ok) return fail(std::move(ok.error()));
    return [call, conversation](core::Messenger& m) { return call(m, conversation); };
  };
}

// The do-not-disturb flag follows the user's own status, set only after the
// server accepted or told it.
Result<MessengerWork> presence(CommandContext& c) {
  // The work refers to the core directly, so the core has to outlive it.
  return [&core = c.app.core](core::Messenger& m) -> Result<Answer> {
    auto presence = m.get_presence();
    if (!presence) return fail(std::move(presence.error()));
    // Each status other than "dnd" clears the flag, so a status changed elsewhere is picked up
    // here too. When the request fails, the flag keeps its last value.
    core.do_not_disturb.store(presence->mine == "dnd");
    return Answer::json(interface_json(*presence));
  };
}

Result<MessengerWork> set_presence(CommandContext& c) {
  return [&core = c.app.core, status = c.args.text("status")](core::Messenger& m) -> Result<Answer> {
    // The request comes first: if "dnd" is refused, the function returns here and the flag stays
    // as it was.
    if (auto put = m.put_presence(status); !put) return fail(std::move(put.error()));
    core.do_not_disturb.store(status == "dnd");
    return Answer::null();
  };
}

Result<MessengerWork> directory(CommandContext& c) {
  return [query = c.args.text("query")](core::Messenger& m) -> Result<Answer> {
    auto found = m.search_directory(query);
    if (!found) return fail(std::move(found.error()));
    return Answer::json(interface_json(*found));
  };
}

// ---- on the main loop: local reads only ----

Result<Answer> conversations(CommandContext& c) {
  // A handler of this kind returns its answer directly and has no work to put off, so a call that
  // waits for the network would hold up the main loop.
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  return Answer::json(interface_json((*messenger)->conversation_summaries()));
}

Result<Answer> messages(CommandContext& c) {
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  // The messenger already delivers this list as JSON text, so it isn't passed through
  // interface_json like the others.
  return Answer::json((*messenger)->conversation_messages_json(c.args.text("conversation")));
}

Result<Answer> me(CommandContext& c) {
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  return Answer::of(MeInfo{(*messenger)->own_user_id()});
}

Result<Answer> search_messages(CommandContext& c) {
  // A reference is enough, because the search is over before this handler returns. The async
  // commands have to copy their arguments instead.
  const std::string& query = c.args.text("query");
  // An over-long query is no search at all, signed in or not.
  if (count_chars(query) > kMaxQueryChars) return Answer::json("[]");
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  // The messenger gets the limit of 50 hits along with the query, so the list needs no cutting
  // afterwards.
  return Answer::json(interface_json((*messenger)->search_local_messages(query, kMaxSearchHits)));
}

}  // namespace

// The wrapper chosen here decides whether the windows hear about a command: changing_command emits
// "messenger-changed" after a success, session_command doesn't. A new command that alters messages
// or membership needs the first. Commands given to `handle` run on the main loop and must stay
// local.
void register_messaging_commands(Dispatcher& d) {
  d.handle_async("send_message", session_command(send_message));
  d.handle_async("edit_message", changing_command(edit_message));
  d.handle_async("delete_message", changing_command(delete_message));
  d.handle_async("react", changing_command(react));
  d.handle_async("create_conversation", changing_command(create_conversation));
  d.handle_async("leave_conversation", changing_command(conversation_work([](core::Messenger& m, const std::string& id) {
                   return null_answer(m.quit_conversation(id));
                 })));
  // The return type is spelled out so that the failure and the answer both convert to one type.
  // The value the messenger returns is passed on to the caller.
  d.handle_async("mark_read", session_command(conversation_work([](core::Messenger& m, const std::string& id)
                                                                    -> Result<Answer> {
                   auto marked = m.mark_conversation_read(id);
                   if (!marked) return fail(std::move(marked.error()));
                   return Answer::of(*marked);
                 })));
  d.handle_async("presence", session_command(presence));
  d.handle_async("set_presence", session_command(set_presence));
  d.handle_async("directory", session_command(directory));
  d.handle("conversations", conversations);
  d.handle("messages", messages);
  d.handle("me", me);
  d.handle("search_messages", search_messages);
}

}  // namespace vor::app
