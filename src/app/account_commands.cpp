// Sign-in steps, the continuations that finish them, sign-out and the
// account's keys and password. The server's tokens live only in the pending
// slot: the page is told the kind of step, never a token.
#include "app/account_commands.h"

#include <cstdio>
#include <future>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/event_pump.h"
#include "app/key_prompt.h"
#include "app/shared_commands.h"
#include "base/log_file.h"
#include "base/text.h"
#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "identity/ctap2/host_backend.h"
#include "net/net.h"

namespace vor::app {
namespace {

// Compared with count_chars of the trimmed name; a name of exactly 64 still passes.
constexpr std::size_t kMaxKeyNameChars = 64;

using ConnectionPtr = std::shared_ptr<core::Connection>;

// A shared, copyable holder for a backend that one blocking task uses.
using SharedBackend = std::shared_ptr<webauthn::SecurityKeyBackend>;

// Adapts core calls that report only success or an error to the answer a command must give.
Result<Answer> null_answer(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Answer::null();
}

// After the server signed the user in: the messenger, or, when it can't
// open, the server's session is ended again so the program does not look
// signed in with nothing behind it.
Result<Answer> finish_sign_in(App& app, core::Connection& connection) {
  if (auto started = start_messenger(app); !started) {
    // The result of the logout is not looked at: the page gets the messenger's error either way.
    session::logout(connection);
    return fail(std::move(started.error()));
  }
  return Answer::null();
}

// Copies the pending step and leaves it in the slot, so a mistyped code can be tried again with
// the same token. Gives none when the slot is empty or holds another kind of step.
template <class Step>
std::optional<Step> copy_step(Core& core) {
  return core.pending_sign_in.with([](std::optional<PendingSignIn>& pending) -> std::optional<Step> {
    if (!pending) return std::nullopt;
    if (const Step* step = std::get_if<Step>(&pending->step)) return *step;
    return std::nullopt;
  });
}

// Removes the pending step, so a second call finds nothing until a new step is set. The slot is
// emptied before the kind is looked at: when Key is asked for and Totp is pending, the result is
// none and the Totp step is gone as well.
template <class Step>
std::optional<Step> take_step(Core& core) {
  std::optional<PendingSignIn> taken = core.pending_sign_in.take();
  if (!taken) return std::nullopt;
  if (Step* step = std::get_if<Step>(&taken->step)) return std::move(*step);
  return std::nullopt;
}

// Common end of the two commands that begin a sign-in: the step with its tokens goes to the
// pending slot, and the page gets the SignInStep without them. The messenger is not started here;
// that is left to the continuation.
Result<Answer> recorded(Core& core, Result<session::LoginStep> step) {
  if (!step) return fail(std::move(step.error()));
  return Answer::of(record_sign_in_step(core, *step));
}

// The connection is checked and the argument read before the work is returned. The work holds its
// own share of the connection and its own password, and refers to Core by reference, so Core must
// outlive it; the handlers below follow the same pattern.
Result<BlockingWork> sign_in(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  // The password goes as given, also when empty: the server judges it.
  return [&core = c.app.core, connection = *connection, password = c.args.text("password")]() {
    return recorded(core, session::login_password(*connection, password));
  };
}

// Differs from sign_in only in sending no password; the answer is again a step that a continuation
// has to finish.
Result<BlockingWork> sign_in_quick(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [&core = c.app.core, connection = *connection]() { return recorded(core, session::login_quick(*connection)); };
}

// The connection is checked before the step is taken, so a missing connection leaves the pending
// step where it was. Once taken, the step is not put back when the ceremony fails, and a further
// try needs a new sign-in.
Result<BlockingWork> use_security_key(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto step = take_step<PendingSignIn::Key>(c.app.core);
  if (!step) return fail("challenge_expired");
  SharedBackend backend = app_security_key_backend(c.app);
  // Copies of the work share one step and one backend through their shared pointers.
  return [&app = c.app, connection = *connection, step = std::make_shared<PendingSignIn::Key>(std::move(*step)),
          backend]() -> Result<Answer> {
    auto user = session::login_security_key(*connection, step->token, step->options, *backend);
    if (!user) return fail(std::move(user.error()));
    return finish_sign_in(app, *connection);
  };
}

// Works on a copy of the step, so a refused code leaves the slot as it was and the next code goes
// out with the same token.
Result<BlockingWork> sign_in_totp(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto step = copy_step<PendingSignIn::Totp>(c.app.core);
  if (!step) return fail("challenge_expired");
  return [&app = c.app, connection = *connection, token = step->token, code = c.args.text("code")]() -> Result<Answer> {
    auto user = session::login_totp(*connection, token, code);
    if (!user) return fail(std::move(user.error()));
    // Emptied only after the server took the code. It stays empty even if the messenger then fails
    // to open, because finish_sign_in ends the server's session in that case.
    app.core.pending_sign_in.take();
    return finish_sign_in(app, *connection);
  };
}

// Fetches the secret for a new TOTP setup and leaves the Setup step pending, since
// totp_setup_finish needs the same setup token.
Result<BlockingWork> totp_setup_begin(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto step = copy_step<PendingSignIn::Setup>(c.app.core);
  if (!step) return fail("challenge_expired");
  std::optional<std::string> password = step->needs_password ? c.args.optional_text("password") : std::nullopt;
  // A password that is needed but missing is sent as empty text, so that no value at all keeps one
  // meaning here: the step asked for none.
  if (step->needs_password && !password) password = std::string();
  return [connection = *connection, token = step->setup_token, password]() -> Result<Answer> {
    auto secret = session::begin_totp_setup(*connection, token, password);
    if (!secret) return fail(std::move(secret.error()));
    return Answer::json(totp_secret_to_json(*secret));
  };
}

// Second half of totp_setup_begin: the code proves that the secret was stored. As with
// sign_in_totp, the step is copied first and dropped only on success, so a wrong code can be
// corrected.
Result<BlockingWork> totp_setup_finish(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto step = copy_step<PendingSignIn::Setup>(c.app.core);
  if (!step) return fail("challenge_expired");
  return [&app = c.app, connection = *connection, token = step->setup_token,
          code = c.args.text("code")]() -> Result<Answer> {
    auto user = session::finish_totp_setup(*connection, token, code);
    if (!user) return fail(std::move(user.error()));
    app.core.pending_sign_in.take();
    return finish_sign_in(app, *connection);
  };
}

// Keeps three cases apart: no choice gives empty text, true gives platform and false gives
// cross-platform, the last two being WebAuthn's own names for the kinds of authenticator.
std::string attachment_of(std::optional<bool> platform) {
  if (!platform) return "";
  return *platform ? "platform" : "cross-platform";
}

// Takes the step out for as long as the ceremony runs, so a second first_setup meanwhile gets
// challenge_expired instead of using the same setup token. The work therefore keeps a full copy of
// the step, from which a failed setup can restore the slot.
Result<BlockingWork> first_setup(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto step = take_step<PendingSignIn::Setup>(c.app.core);
  if (!step) return fail("challenge_expired");
  std::optional<std::string> password = step->needs_password ? c.args.optional_text("password") : std::nullopt;
  SharedBackend backend = app_security_key_backend(c.app);
  return [&app = c.app, connection = *connection, step = *step, password, key_name = c.args.text("keyName"),
          attachment = attachment_of(c.args.optional_boolean("platform")), backend]() -> Result<Answer> {
    auto user = session::setup_account(*connection, step.setup_token, password, attachment, key_name, *backend);
    if (!user) {
      // The step goes back, so the user can try again at once.
      app.core.pending_sign_in.set(PendingSignIn{step});
      return fail(std::move(user.error()));
    }
    return finish_sign_in(app, *connection);
  };
}

// Turns a pending Key step into a Setup step, so that first_setup can then register a key on this
// machine. This works only if the server sent a setup token with the Key step; the false says that
// no password is needed. It makes no server call, so it has no blocking work.
Result<Answer> add_key_here(CommandContext& c) {
  auto step = take_step<PendingSignIn::Key>(c.app.core);
  if (!step || !step->setup_token) return fail("challenge_expired");
  c.app.core.pending_sign_in.set(PendingSignIn{PendingSignIn::Setup{std::move(*step->setup_token), false}});
  return Answer::null();
}

// Signs out locally first and tells the server afterwards in the blocking work, so the session
// slot is already empty while the network call is still running.
Result<BlockingWork> sign_out(CommandContext& c) {
  close_session_windows(c.app);
  // The session's work finishes on its own reference; the pump sees the
  // empty slot at its next round.
  c.app.core.session.take();
  auto connection = c.app.core.connection.get();
  // Without a connection there is no server session to end, so signing out still succeeds.
  if (!connection) return BlockingWork([]() -> Result<Answer> { return Answer::null(); });
  return [connection]() -> Result<Answer> {
    // The page gets the same answer whether or not the server could be told.
    session::logout(*connection);
    return Answer::null();
  };
}

// The commands that only need the connection and run one core call.
template <class Call>
AsyncHandler connected_command(Call call) {
  // Works in two stages: call runs in the handler, where it may read the arguments, and returns
  // work that takes just the connection and runs later. Without a connection, call is not reached.
  return [call](CommandContext& c) -> Result<BlockingWork> {
    auto connection = core_connection(c.app.core);
    if (!connection) return fail(std::move(connection.error()));
    auto work = call(c);
    return [connection = *connection, work]() -> Result<Answer> { return work(*connection); };
  };
}

using ConnectionWork = std::function<Result<Answer>(core::Connection&)>;

// Adds a key to the account over the connection; it touches neither the pending slot nor the
// messenger.
Result<BlockingWork> add_security_key(CommandContext& c) {
  const std::string_view name = trim_unicode_white_space(c.args.text("name"));
  const std::size_t chars = count_chars(name);
  if (chars == 0 || chars > kMaxKeyNameChars) return fail("invalid_key_name");
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  SharedBackend backend = app_security_key_backend(c.app);
  return [connection = *connection, name = std::string(name), platform = c.args.boolean("platform"),
          backend]() -> Result<Answer> {
    auto added = session::register_security_key(*connection, name, platform, *backend);
    if (!added) return fail(std::move(added.error()));
    return Answer::null();
  };
}

// A code the page left out is passed on as absent rather than as empty text, so the core call can
// tell the two apart.
Result<BlockingWork> verify_account(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  SharedBackend backend = app_security_key_backend(c.app);
  return [connection = *connection, password = c.args.text("password"), code = c.args.optional_text("code"),
          backend]() -> Result<Answer> {
    return null_answer(session::run_account_verification(*connection, password, code, *backend));
  };
}

}  // namespace

// Builds two forms of the same step side by side: shown carries the kind and flags for the page,
// pending carries the tokens and options for the continuation. A new field with a token belongs in
// pending only.
SignInStep record_sign_in_step(Core& core, const session::LoginStep& step) {
  SignInStep shown;
  PendingSignIn pending;
  if (const auto* key = std::get_if<session::KeyRequired>(&step)) {
    // The third value tells the page whether add_key_here can succeed: it is true exactly when the
    // step carries a setup token.
    shown = {"key", false, key->setup_token.has_value(), ""};
    pending.step = PendingSignIn::Key{key->token, key->setup_token, key->options};
  } else if (const auto* totp = std::get_if<session::TotpRequired>(&step)) {
    shown = {"totp", false, false, ""};
    pending.step = PendingSignIn::Totp{totp->token};
  } else {
    // What is neither a key nor a TOTP step must be a setup step, as std::get throws on another
    // alternative. A new kind of LoginStep needs its own branch above this one.
    const auto& setup = std::get<session::SetupRequired>(step);
    shown = {"setup", setup.needs_password, false, setup.method};
    pending.step = PendingSignIn::Setup{setup.setup_token, setup.needs_password};
  }
  core.pending_sign_in.set(std::move(pending));
  return shown;
}

// Each call that can fail comes before the session slot is set, so an error leaves the slot as it
// was. The pump starts last because it looks at that slot and should find the new messenger there.
Result<void> start_messenger(App& app) {
  auto connection = core_connection(app.core);
  if (!connection) return fail(std::move(connection.error()));
  auto profile = profile_dir();
  if (!profile) return fail(std::move(profile.error()));
  auto messenger = core::open_messenger(*connection, *profile, {device_secret_store(app.core)});
  if (!messenger) return fail(std::move(messenger.error()));
  app.core.session.set(std::move(*messenger));
  start_event_pump(app);
  return {};
}

// Handlers that return blocking work are registered with handle_async; add_key_here answers
// directly and uses handle.
void register_account_commands(Dispatcher& d) {
  d.handle_async("auth_state", connected_command([](CommandContext&) -> ConnectionWork {
                   return [](core::Connection& link) -> Result<Answer> {
                     auto state = session::fetch_auth_state(link);
                     if (!state) return fail(std::move(state.error()));
                     return Answer::json(auth_state_to_json(*state));
                   };
                 }));
  d.handle_async("sign_in", sign_in);
  d.handle_async("sign_in_quick", sign_in_quick);
  d.handle_async("use_security_key", use_security_key);
  d.handle_async("sign_in_totp", sign_in_totp);
  d.handle_async("totp_setup_begin", totp_setup_begin);
  d.handle_async("totp_setup_finish", totp_setup_finish);
  d.handle_async("first_setup", first_setup);
  d.handle("add_key_here", add_key_here);
  d.handle_async("sign_out", sign_out);
  d.handle_async("my_keys", connected_command([](CommandContext&) -> ConnectionWork {
                   return [](core::Connection& link) -> Result<Answer> {
                     // The server's list is parsed and written out again without being mapped to a
                     // record, so its fields reach the page as the server named them.
                     auto keys = net::api_get<json::Document>(link, "/me/keys");
                     if (!keys) return fail(std::move(keys.error()));
                     return Answer::json(keys->dump());
                   };
                 }));
  d.handle_async("add_security_key", add_security_key);
  d.handle_async("remove_security_key", connected_command([](CommandContext& c) -> ConnectionWork {
                   // The id is read here, in the outer stage, because the inner one sees only the
                   // connection.
                   return [id = c.args.text("id")](core::Connection& link) {
                     return null_answer(session::delete_security_key(link, id));
                   };
                 }));
  d.handle_async("verify_account", verify_account);
  d.handle_async("change_password", connected_command([](CommandContext& c) -> ConnectionWork {
                   return [password = c.args.text("new")](core::Connection& link) {
                     return null_answer(session::update_password(link, password));
                   };
                 }));
}

}  // namespace vor::app
