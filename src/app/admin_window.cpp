/*
 * Answers the web requests of the admin window from inside the application: a few paths under a
 * local prefix are handled here, and the others are passed to the server over the existing
 * connection. A request is first counted against a limit, then runs on a pool, where its method
 * and body size are checked before it is routed. The window is opened after the server has granted
 * admin access; one that is already open is just brought to the front.
 */
#include "app/admin_window.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "app/key_prompt.h"
#include "base/json.h"
#include "base/ascii.h"
#include "core/connection/connection.h"
#include "core/session/account.h"
#include "identity/webauthn/options.h"

namespace vor::app {
namespace {

using shell::WebRequest;
using shell::WebResponse;

constexpr std::string_view kLocalPrefix = "/__vor/";
constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
// Request headers the server sees, in this order.
constexpr std::array<std::string_view, 3> kForwarded = {"content-type", "x-vorlith", "accept"};

WebResponse plain_response(int status, std::string content_type, Bytes body = {}) {
  // Keeps answers made here out of the web view's cache; proxied answers carry the server's own
  // headers.
  return {status, {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-store"}}, std::move(body)};
}

WebResponse json_response(int status, const json::Document& value) {
  return plain_response(status, "application/json", to_bytes(json::dump_document(value)));
}

WebResponse error_response(int status, std::string_view code) {
  return json_response(status, {{"error", code}});
}

// HTTP header names ignore case. The casts matter because std::tolower is undefined for negative
// values, which a plain char above 127 can have.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers outside the list, cookies for example, are left behind. Of repeated headers just the
// first is looked at, and if its value fails the check the header is dropped, without trying the
// next one.
net::Headers forwarded_headers(const WebRequest& request) {
  net::Headers headers;
  for (std::string_view name : kForwarded) {
    auto first = std::find_if(request.headers.begin(), request.headers.end(),
                              [&](const auto& header) { return same_name(header.first, name); });
    if (first != request.headers.end() && is_visible_ascii(first->second))
      headers.emplace_back(std::string(name), first->second);
  }
  return headers;
}

WebResponse proxy(App& app, const WebRequest& request) {
  auto connection = core_connection(app.core);
  if (!connection) return error_response(503, "not_connected");
  std::optional<Bytes> body;
  // A POST with nothing in it still sends a body, of length zero, while an empty GET or HEAD sends
  // none.
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) body = request.body;
  auto answer = session::proxy_admin_request(**connection, request.method, request.path, forwarded_headers(request),
                                             body, kMaxAdminAnswerBytes);
  if (!answer) return json_response(502, {{"error", "unreachable"}, {"detail", answer.error().to_string()}});
  // Accepts three-digit statuses only: 99 or 1000 from the server becomes a 502 with no body.
  if (answer->status < 100 || answer->status > 999) return plain_response(502, "text/plain");
  return {answer->status, std::move(answer->headers), std::move(answer->body)};
}

// The server's pages may run a ceremony for the enrolled relying party only,
// and never see the PRF output that unwraps the history key.
WebResponse webauthn_bridge(App& app, webauthn::Ceremony ceremony, const Bytes& body) {
  auto connection = core_connection(app.core);
  if (!connection) return error_response(503, "not_connected");
  auto options = json::parse_document(to_text(body));
  if (!options || !options->is_object()) return error_response(400, "bad_request");
  const std::string& rp_id = (*connection)->device().rp_id;
  // Registration names the relying party in rp.id, an assertion in rpId. The comparison is exact,
  // so a parent domain or subdomain of the enrolled one is refused too.
  if (ceremony == webauthn::Ceremony::create) {
    const auto rp = options->find("rp");
    const std::string* id = rp != options->end() && rp->is_object() ? webauthn::json_text(*rp, "id") : nullptr;
    if (!id || *id != rp_id) return error_response(400, "wrong_rp_id");
  } else if (options->contains("rpId")) {
    const std::string* id = webauthn::json_text(*options, "rpId");
    if (!id || *id != rp_id) return error_response(400, "wrong_rp_id");
  }
  // Dropped before the backend sees the options, so a page cannot pass a value of its own under
  // this key.
  options->erase("vorPrf");
  auto backend = app_security_key_backend(app, CeremonyWindow::Admin);
  auto credential = ceremony == webauthn::Ceremony::create ? backend->make_credential(*options)
                                                           : backend->get_assertion(*options);
  if (!credential) {
    const std::string text = command_error_text(credential.error());
    // The error text may hold a code and a detail parted by the 0x1F character. Without one, the
    // whole text becomes the error and the detail is empty.
    const std::size_t split = text.find('\x1f');
    return json_response(400, {{"error", text.substr(0, split)},
                               {"detail", split == std::string::npos ? std::string() : text.substr(split + 1)}});
  }
  webauthn::prf_result(*credential);
  return plain_response(200, "application/json", to_bytes(json::dump_document(*credential)));
}

// No value means the path is not local and the caller should proxy it. An unknown path under the
// prefix, or a known one with a method other than POST, ends in the 404 and does not reach the
// server.
std::optional<WebResponse> local_route(App& app, const WebRequest& request, std::string_view path) {
  if (!path.starts_with(kLocalPrefix)) return std::nullopt;
  const bool post = request.method == "POST";
  if (post && path == "/__vor/close") {
    close_admin_window(app);
    return plain_response(204, "text/plain");
  }
  if (post && path == "/__vor/activity") {
    emit(app.events, Event::admin_activity, "null");
    return plain_response(204, "text/plain");
  }
  if (post && path == "/__vor/webauthn/get") return webauthn_bridge(app, webauthn::Ceremony::get, request.body);
  if (post && path == "/__vor/webauthn/create") return webauthn_bridge(app, webauthn::Ceremony::create, request.body);
  return plain_response(404, "text/plain");
}

}  // namespace

Result<void> open_admin_window(App& app) {
  if (!app.shell) return fail("no window system");
  // The label stands for a single window, so a second request raises the first one.
  if (app.shell->has_window("admin")) return app.shell->bring_to_front("admin");
  shell::WindowRequest window;
  window.label = "admin";
  window.origin = shell::WindowOrigin::Admin;
  window.route = "";
  window.title = std::string(kAdminTitle);
  window.width = kAdminWidth;
  window.height = kAdminHeight;
  window.minimum_size = std::pair{kAdminMinimumWidth, kAdminMinimumHeight};
  return app.shell->open_window(window);
}

// Does nothing when there is no shell or no such window, so callers need not check first.
void close_admin_window(App& app) {
  if (app.shell && app.shell->has_window("admin")) (void)app.shell->close_window("admin");
}

WebResponse answer_admin_request(App& app, const WebRequest& request) {
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
    return plain_response(405, "text/plain");
  if (request.body.size() > shell::kMaxBodyBytes) return error_response(413, "file_too_large");
  const std::string_view target = request.path;
  // The query is cut off for matching alone: /__vor/close?x=1 still closes the window, while proxy
  // gets the request with its full path.
  const std::string_view path = target.substr(0, target.find('?'));
  if (auto local = local_route(app, request, path.empty() ? "/" : path)) return std::move(*local);
  return proxy(app, request);
}

void AdminRequests::handle(shell::WebRequest request, shell::WebRespondFn respond) {
  // fetch_add returns the count before this request. With a limit of 6, the seventh request sees
  // 6, takes its own count back and is told to retry as busy.
  if (admitted_.fetch_add(1) >= kAdminRequestsRunning + kAdminRequestsWaiting) {
    admitted_.fetch_sub(1);
    return respond(error_response(503, "busy"));
  }
  auto shared = std::make_shared<std::pair<WebRequest, shell::WebRespondFn>>(std::move(request), std::move(respond));
  // The task uses this object, which must therefore outlive the tasks it has posted.
  pool_.post([this, shared] {
    WebResponse response = answer_admin_request(app_, shared->first);
    // The place is given back before the answer is delivered, so a request sent in reply to it
    // does not find this one still counted.
    admitted_.fetch_sub(1);
    shared->second(std::move(response));
  });
}

void register_admin_commands(Dispatcher& d) {
  d.handle_async("open_admin", [](CommandContext& c) -> Result<BlockingWork> {
    App& app = c.app;
    // An open window has already been granted access, so it is raised without a connection or a
    // new ceremony.
    if (app.shell && app.shell->has_window("admin"))
      return BlockingWork([&app]() -> Result<Answer> {
        if (auto front = open_admin_window(app); !front) return fail(std::move(front.error()));
        return Answer::null();
      });
    auto connection = core_connection(app.core);
    if (!connection) return fail(std::move(connection.error()));
    std::shared_ptr<webauthn::SecurityKeyBackend> backend = app_security_key_backend(app);
    return [&app, connection = *connection, backend, code = c.args.optional_text("code")]() -> Result<Answer> {
      // Access must be granted before the window opens; a refusal returns here and no window
      // appears.
      if (auto access = session::request_admin_access(*connection, code, *backend); !access)
        return fail(std::move(access.error()));
      if (auto opened = open_admin_window(app); !opened) return fail(std::move(opened.error()));
      return Answer::null();
    };
  });
}

}  // namespace vor::app
