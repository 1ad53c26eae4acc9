/*
 * Takes a call by name to its row in the command table, checks the form of its body, reads its
 * arguments, runs the handler and turns the result into a reply. Handlers are registered by row
 * first; dispatch then only reads them. Inline and sync commands are answered within dispatch,
 * while async ones go to the small pool and, if their handler returns work, on to the blocking
 * pool.
 */
#include "app/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/thread_pool.h"

namespace vor::app {

// One table row's handler: at most one of the two is set, and a row with neither answers that the
// command is not built yet.
struct Dispatcher::Registered {
  Handler handler;
  AsyncHandler async_handler;
};

// The blocking pool is declared first so that it outlives the small pool,
// whose last tasks may still hand work to it.
struct Dispatcher::Pools {
  explicit Pools(const DispatcherOptions& options)
      : blocking(options.blocking_threads), async(options.async_threads) {}
  ThreadPool blocking;
  ThreadPool async;
};

namespace {

// The index comes from the rule's address, so the rule must be the table's own element and not a
// copy.
std::size_t row_of(const CommandRule& rule) { return static_cast<std::size_t>(&rule - command_table().data()); }

[[noreturn]] void bad_registration(std::string_view command, const char* why) {
  std::fprintf(stderr, "cannot register command %.*s: %s\n", static_cast<int>(command.size()), command.data(), why);
  std::abort();
}

CommandReply reply_of(Result<Answer> result) {
  if (!result) return CommandReply::failure(command_error_text(result.error()));
  return CommandReply::success(std::move(*result));
}

// A handler that throws fails its call with a description instead of taking
// the program down; nothing else may cross this edge.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The failure converts to whatever f returns, so this serves both a handler's answer and the
  // work an async handler gives back.
  try {
    return f();
  } catch (const std::exception& error) {
    return fail(std::string("task panicked: ") + error.what());
  } catch (...) {
    return fail("task panicked");
  }
}

// The road and the command's forms must agree: raw bodies and byte answers
// travel on the byte route only, JSON bodies never to a raw command.
bool route_fits(const CommandRule& rule, const CommandCall& call) {
  const bool raw = std::holds_alternative<CommandCall::RawBody>(call.body);
  if (raw != (rule.body == BodyForm::Raw)) return false;
  if (rule.answer == AnswerForm::Bytes && call.route != CommandCall::Route::ByteRoute) return false;
  return true;
}

// The argument text is wiped once read: it may hold a PIN or a password.
Result<Arguments> arguments_of(const CommandRule& rule, CommandCall& call) {
  if (auto* raw = std::get_if<CommandCall::RawBody>(&call.body)) {
    return raw_arguments(rule, std::move(raw->bytes), std::move(raw->name_header));
  }
  std::string& text = std::get<std::string>(call.body);
  auto args = read_arguments(rule, text);
  // Runs before anyone looks at the result, so text that failed to parse is wiped too.
  secure_wipe(text);
  return args;
}

}  // namespace

Dispatcher::Dispatcher(App app, DispatcherOptions options)
    : app_(app),
      handlers_(std::make_unique<Registered[]>(kCommandCount)),
      pools_(std::make_unique<Pools>(options)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::finish() { pools_.reset(); }

void Dispatcher::handle(std::string_view command, Handler handler) {
  const CommandRule* rule = find_command(command);
  if (!rule) bad_registration(command, "no such command");
  Registered& slot = handlers_[row_of(*rule)];
  if (slot.handler || slot.async_handler) bad_registration(command, "registered twice");
  slot.handler = std::move(handler);
}

void Dispatcher::handle_async(std::string_view command, AsyncHandler handler) {
  const CommandRule* rule = find_command(command);
  if (!rule) bad_registration(command, "no such command");
  // Other kinds must answer before dispatch returns, so they may not hand over blocking work;
  // dispatch relies on this when it calls handler for them without a further check.
  if (rule->kind != CommandKind::Async) bad_registration(command, "not an async command");
  Registered& slot = handlers_[row_of(*rule)];
  if (slot.handler || slot.async_handler) bad_registration(command, "registered twice");
  slot.async_handler = std::move(handler);
}

bool Dispatcher::dispatch(CommandCall call, Responder respond) {
  const CommandRule* rule = find_command(call.name);
  if (!rule) return false;
  // The pool task below keeps this reference; the array is never resized, so the row does not
  // move.
  const Registered& registered = handlers_[row_of(*rule)];

  // Comes before the arguments are read, so a JSON body sent to a raw command fails as
  // "bad_request" without being parsed.
  if (!route_fits(*rule, call)) {
    respond(CommandReply::failure("bad_request"));
    return true;
  }
  if (!registered.handler && !registered.async_handler) {
    respond(CommandReply::failure("command not built yet: " + std::string(rule->name)));
    return true;
  }

  if (rule->kind != CommandKind::Async) {
    auto args = arguments_of(*rule, call);
    if (!args) {
      respond(CommandReply::failure(args.error().to_string()));
      return true;
    }
    CommandContext context{app_, std::move(call.window), std::move(*args), std::move(call.window_target)};
    respond(reply_of(guarded([&] { return registered.handler(context); })));
    return true;
  }

  pools_->async.post([this, rule, &registered, call = std::move(call), respond = std::move(respond)]() mutable {
    auto args = arguments_of(*rule, call);
    if (!args) {
      respond(CommandReply::failure(args.error().to_string()));
      return;
    }
    CommandContext context{app_, std::move(call.window), std::move(*args), std::move(call.window_target)};
    if (registered.handler) {
      respond(reply_of(guarded([&] { return registered.handler(context); })));
      return;
    }
    // This guards the quick part only; the work runs later on another thread and needs its own
    // guard. The context ends with this task, so the work must hold its own copies of the
    // arguments and window names it uses.
    auto work = guarded([&] { return registered.async_handler(context); });
    if (!work) {
      respond(CommandReply::failure(command_error_text(work.error())));
      return;
    }
    pools_->blocking.post([work = std::move(*work), respond = std::move(respond)]() mutable {
      respond(reply_of(guarded([&] { return work(); })));
    });
  });
  return true;
}

}  // namespace vor::app
