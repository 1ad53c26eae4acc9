// The desktop portal's FileChooser over a private session-bus connection.
// The answer comes as a Response signal on a request object whose path we
// know in advance from our unique name and our handle token, so we listen
// before calling and can't miss it. The portal leaving the bus, or the bus
// closing, fails the dialog instead of waiting for ever.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/random.h"
#include "platform/file_dialogs/dialog.h"

namespace vor::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
// Limits only the method call that returns the request handle. The wait for the user's answer has
// no time limit.
constexpr int kCallTimeoutMs = 60'000;

// Any other value is reported as a failed dialog.
enum class PortalResponse : guint32 { Chosen = 0, Cancelled = 1 };

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The waiting state the signal handlers fill in.
struct Wait {
  // Set by on_response once response and results are filled in; it wins over gone when both are
  // set.
  bool answered = false;
  bool gone = false;
  guint32 response = 2;
  VariantPtr results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  // g_variant_get needs a format that matches the value's type, so a signal of another shape is
  // ignored and the wait goes on.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The @ hands out a new reference to the dictionary, which results then owns beyond the life of
  // the signal's parameters.
  g_variant_get(parameters, "(u@a{sv})", &wait->response, &results);
  wait->results.reset(results);
  wait->answered = true;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  // With &s the strings point into parameters, so they are not freed and must not be kept.
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty new owner means that the name has left the bus. A handover to another owner does not
  // end the wait.
  if (new_owner[0] == '\0') static_cast<Wait*>(data)->gone = true;
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Wait*>(data)->gone = true; }

// Everything one dialog holds on the bus, released in reverse order.
class PortalSession {
 public:
  // GDBus delivers signals to the context that is the thread's default when the connection is made
  // and the signals subscribed. It is therefore pushed before connect(), and the callbacks run
  // only while this thread iterates it.
  PortalSession() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PortalSession() {
    if (connection_) {
      // The handlers go before the connection is closed, because closing emits "closed" itself and
      // they hold a pointer to wait_.
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      if (closed_handler_) g_signal_handler_disconnect(connection_, closed_handler_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Drain what the closing left queued for this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // The push and pop have to pair up on the same thread, so a session must be destroyed on the
    // thread that created it.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // False means that no session bus can be reached, and leaves connection_ null, which the
  // destructor allows for. The other methods need a connect() that returned true.
  bool connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    // The message bus flag makes GDBus say hello to the bus, which assigns the unique name that
    // request_path() needs.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection_) return false;
    // Losing the bus must not end the whole process; on_closed ends the wait instead.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), &wait_);
    // The name given as first argument filters the signal, so on_owner_changed hears only of the
    // portal's own name.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &wait_, nullptr));
    return true;
  }

  // The request object's path for this token.
  std::string request_path(const std::string& token) const {
    // The unique name :1.42 and the token vorab give
    // /org/freedesktop/portal/desktop/request/1_42/vorab. Dots are replaced because an object path
    // can't hold them.
    std::string sender = g_dbus_connection_get_unique_name(connection_) + 1;  // without ':'
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
  }

  void listen_for_response(const std::string& path) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, kPortalName,
                                                                "org.freedesktop.portal.Request", "Response",
                                                                path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                on_response, &wait_, nullptr));
  }

  GDBusConnection* connection() const { return connection_; }
  Wait& wait() { return wait_; }

  // Each pass sleeps until something arrives and runs the callbacks on this thread, so wait_ needs
  // no lock. The response must be subscribed to beforehand, or only the loss of the portal or the
  // bus would end the loop.
  void wait_for_answer() {
    while (!wait_.answered && !wait_.gone) g_main_context_iteration(context_, TRUE);
  }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  Wait wait_;
};

// The errors that mean no usable portal is there: the next back end is tried.
bool means_no_portal(const GError* error) {
  // Errors raised on this side, such as a timeout, are no proof that the portal is absent. They
  // fail the dialog, as a second one might otherwise open beside the first.
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const std::string remote = name ? name : "";
  g_free(name);
  return remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         remote == "org.freedesktop.DBus.Error.UnknownMethod" ||
         remote == "org.freedesktop.DBus.Error.UnknownInterface" ||
         remote == "org.freedesktop.DBus.Error.UnknownObject";
}

// The returned value has a floating reference, which the D-Bus call takes over, so the caller must
// not release it.
GVariant* call_parameters(const DialogRequest& request, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (request.save) {
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.proposed_name.c_str()));
  } else {
    if (request.open.multiple) g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if (const auto& filter = request.open.filter) {
      GVariantBuilder patterns;
      g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
      // In the portal's filter format 0 marks a glob pattern.
      for (const auto& pattern : filter->patterns) g_variant_builder_add(&patterns, "(us)", 0u, pattern.c_str());
      GVariantBuilder filters;
      g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
      // Passing a builder for the inner array ends it as well, so patterns needs no
      // g_variant_builder_end of its own.
      g_variant_builder_add(&filters, "(sa(us))", filter->name.c_str(), &patterns);
      g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    }
  }
  return g_variant_new("(ssa{sv})", "", "", &options);
}

// Missing results, or a "uris" entry of another type, give an empty list. URIs that are no local
// file are left out.
std::vector<std::filesystem::path> chosen_paths(GVariant* results) {
  std::vector<std::filesystem::path> paths;
  if (!results) return paths;
  VariantPtr uris(g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY));
  if (!uris) return paths;
  gsize count = 0;
  // Only the array is allocated here; its strings belong to uris, hence the plain g_free below.
  const gchar** list = g_variant_get_strv(uris.get(), &count);
  for (gsize i = 0; i < count; ++i) {
    if (auto path = local_path_of_uri(list[i])) paths.push_back(std::move(*path));
  }
  g_free(list);
  return paths;
}

}  // namespace

// The outer none means that no portal is there, an inner none that the user cancelled. A failure
// that would also hit another dialog, or that comes once the portal has been reached, is returned
// as an error.
std::optional<Result<DialogAnswer>> run_portal_dialog(const DialogRequest& request) {
  PortalSession session;
  if (!session.connect()) return std::nullopt;
  auto random = random_bytes(8);
  if (!random) return Result<DialogAnswer>(fail(std::move(random.error())));
  // The token becomes the last part of an object path, where hex digits are allowed. Fresh random
  // bytes keep the paths of separate requests apart.
  const std::string token = "vor" + to_hex(*random);
  const std::string expected_path = session.request_path(token);
  session.listen_for_response(expected_path);

  GError* raw_error = nullptr;
  // The reply carries only the request's handle; the chosen files come later with the signal.
  VariantPtr reply(g_dbus_connection_call_sync(session.connection(), kPortalName, kPortalPath, kFileChooser,
                                               request.save ? "SaveFile" : "OpenFile",
                                               call_parameters(request, token), G_VARIANT_TYPE("(o)"),
                                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!reply) {
    if (means_no_portal(error.get())) return std::nullopt;
    return Result<DialogAnswer>(fail("file dialog failed", error ? error->message : "no answer"));
  }
  // Points into reply, so it is valid only as long as reply lives.
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // Older portals pick the request path themselves.
  if (expected_path != handle) session.listen_for_response(handle);

  session.wait_for_answer();
  Wait& wait = session.wait();
  if (!wait.answered) return Result<DialogAnswer>(fail("file dialog failed", "the desktop portal left the bus"));
  if (wait.response == static_cast<guint32>(PortalResponse::Cancelled)) return Result<DialogAnswer>(std::nullopt);
  if (wait.response != static_cast<guint32>(PortalResponse::Chosen))
    return Result<DialogAnswer>(fail("file dialog failed", "the desktop portal could not show it"));
  // A choice without a local file gives an empty list, which is not the same as a cancelled
  // dialog.
  return Result<DialogAnswer>(chosen_paths(wait.results.get()));
}

}  // namespace vor::platform
