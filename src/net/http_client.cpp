/*
 * Runs each request as one blocking libcurl transfer. create() checks the connect address and
 * fills a Pool with the share and the connect-to list. send() checks the request, takes an easy
 * handle from the Pool, points libcurl's callbacks at a RequestState on its own stack and performs
 * the transfer. The callbacks feed the upload, collect headers and body, and record why they
 * stopped, from which send() picks the error. Concurrent requests share the Pool, whose idle list
 * and TLS sessions are guarded by mutexes, while a RequestState belongs to one call.
 */
#include "net/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace vor::net {
namespace {

// Idle easy handles kept for their open connections.
constexpr std::size_t kIdleHandles = 8;

std::once_flag curl_ready;

// What the callbacks know of one transfer. They get it as their user pointer, so it must stay in
// place until curl_easy_perform returns.
struct RequestState {
  CURL* handle = nullptr;
  const TlsConfig* tls = nullptr;
  // Handed to the TLS configuration in on_ssl_ctx; send() reads its failure text after the
  // transfer.
  std::shared_ptr<TlsNote> note = std::make_shared<TlsNote>();
  std::size_t max_body = kMaxJsonAnswer;
  bool too_large = false;
  Headers headers;
  Bytes body;
  ByteView upload;  // the request's body
  std::size_t uploaded = 0;
};

// Copies the next piece of the body into libcurl's buffer. Once all is sent the length is 0, which
// libcurl takes as the end of the upload.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  const std::size_t length = std::min(size * count, state->upload.size() - state->uploaded);
  std::memcpy(buffer, state->upload.data() + state->uploaded, length);
  state->uploaded += length;
  return length;
}

// libcurl sends a request again on a fresh connection when a reused one
// dies before the answer. Once its body has gone out, the server may have
// acted on it (a message posted twice): such a request fails instead.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<RequestState*>(user);
  // Only a rewind to the start with nothing read yet is granted. A refusal ends the transfer with
  // CURLE_SEND_FAIL_REWIND, which transport_error puts into words.
  if (offset != 0 || origin != SEEK_SET || state->uploaded != 0) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
  // The status line has come before any body byte, so the status is known here and picks the
  // limit.
  std::size_t cap = status >= 200 && status <= 299 ? state->max_body : kMaxErrorAnswer;
  // Testing length against cap first keeps the unsigned cap - length from wrapping. With a cap of
  // 65536 and 65000 bytes held, a piece of 536 still fits and one of 537 is too large.
  if (length > cap || state->body.size() > cap - length) {
    state->too_large = true;
    return 0;  // makes libcurl stop the transfer
  }
  state->body.insert(state->body.end(), data, data + length);
  return length;
}

std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state->headers.clear();  // a new answer head (after an interim 1xx)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "ETag: a:b" is stored as "etag" and "a:b". The blank line that
    // ends the head has no colon and is passed over.
    state->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * count;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<RequestState*>(user);
  auto applied = state->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), state->note);
  if (!applied) {
    // libcurl's return code can't carry this text, so it goes into the note, which send() prefers
    // to libcurl's own message.
    state->note->failure = applied.error().to_string();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) {
  // The explicit length 3 is needed: without it the view would end at the NUL and not look for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error transport_error(CURLcode code, const char* buffer) {
  std::string detail = trim(buffer);
  // libcurl may leave the buffer untouched; send() zeroes it beforehand, so it then reads as empty
  // and the general text for the code is used.
  if (detail.empty()) detail = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("could not connect to the server", detail);
    case CURLE_OPERATION_TIMEDOUT:
      return Error("the server did not answer in time", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error("server certificate refused", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
      return Error("TLS handshake failed", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error("only https URLs are allowed", detail);
    case CURLE_SEND_FAIL_REWIND:
      return Error("request failed", "the connection was lost after the request went out; it is not sent again");
    default:
      return Error("request failed", detail);
  }
}

// "ip:port" or "[ipv6]:port" as libcurl's connect-to target ("::host:port"
// maps every host and port of a URL).
Result<std::string> connect_to_entry(std::string_view address) {
  auto bad = [&] { return fail("invalid connect address", std::string(address)); };
  // The last colon separates the port, so "[::1]:8443" splits into "[::1]" and "8443" and becomes
  // "::[::1]:8443".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return bad();
  std::string host(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  // The port is known to be non-empty here, and at most five digits are let through before
  // std::stoul runs, so it can't throw; 0 and 65536 are refused by value.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
    return bad();
  unsigned char buffer[16];
  // IPv6 needs its brackets: "::1:443" splits into "::1" and "443", goes to the IPv4 test and
  // fails. The parsed bytes are not used, only whether parsing worked.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) != 1) return bad();
  } else if (inet_pton(AF_INET, host.c_str(), buffer) != 1) {
    return bad();
  }
  return "::" + host + ":" + std::string(port);
}

}  // namespace

// The libcurl objects that outlive a request. `mutex` guards `idle` alone; `locks` has one mutex
// for each kind of shared data, which libcurl takes and releases through lock() and unlock().
// `share` and `connect_to` are set in create() and only read after that.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  curl_slist* connect_to = nullptr;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }

  CURL* take() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connection is the likeliest to be still
        // open.
        CURL* handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle);  // keeps its connections and the share
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle) curl_easy_setopt(handle, CURLOPT_SHARE, share);
    return handle;
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard guard(mutex);
      // A ninth idle handle is not kept: it is cleaned up, and its connections close with it.
      if (idle.size() < kIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  ~Pool() {
    // Easy handles go first: curl_share_cleanup refuses to free a share that a handle still uses.
    // Their clean-up may also call lock(), so the mutexes must still exist.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(connect_to);
  }
};

// Compares exactly with the stored lower-case names, so asking for "Content-Type" finds nothing.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

// Defined here because the unique_ptr needs the complete Pool to delete it, and the header only
// declares it.
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  if (!options.tls) return fail("no TLS configuration");
  std::optional<std::string> entry;
  if (options.connect_address) {
    auto made = connect_to_entry(*options.connect_address);
    if (!made) return fail(std::move(made.error()));
    entry = std::move(*made);
  }
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The constructor is private, so std::make_shared can't be used. From here on an early return
  // frees what was made, through ~Pool.
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  Pool& pool = *client->pool_;
  if (entry) pool.connect_to = curl_slist_append(nullptr, entry->c_str());
  pool.share = curl_share_init();
  if ((entry && !pool.connect_to) || !pool.share) return fail("HTTP client set-up failed", "out of memory");
  curl_share_setopt(pool.share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool.share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  // libcurl keeps this address for its lock callbacks. It stays valid because the Pool sits on the
  // heap behind pool_ and is never moved.
  curl_share_setopt(pool.share, CURLSHOPT_USERDATA, &pool);
  if (curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return fail("HTTP client set-up failed", "TLS sessions can't be shared");
  return client;
}

Result<HttpAnswer> HttpClient::send(const HttpRequest& request) const {
  if (!request.url.starts_with("https://")) return fail("only https URLs are allowed");
  if (!is_token(request.method)) return fail("invalid HTTP method");
  // A CR or LF in a value would start a header line of its own, and a NUL would cut the text short
  // where it is passed on as a C string.
  for (const auto& [name, value] : request.headers)
    if (!is_token(name) || !is_header_value(value)) return fail("invalid header", name);
  if (!is_header_value(request.url)) return fail("invalid URL");

  CURL* handle = pool_->take();
  if (handle == nullptr) return fail("HTTP client set-up failed", "out of memory");
  RequestState state;
  state.handle = handle;
  state.tls = options_.tls.get();
  state.max_body = request.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || lower(name) == "content-type";
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No 100-continue round trip, and no form content type of libcurl's own.
  headers = curl_slist_append(headers, "Expect:");
  // A name with nothing after the colon tells libcurl to leave that header out.
  if (request.body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");

  auto timeout = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // empty: no proxy, and none from the environment
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (pool_->connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, pool_->connect_to);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  // This limit spans the whole transfer, connecting included, so a request time-out below 10 s
  // also shortens the connect time-out.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Vorlith/" VOR_VERSION);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for its time-outs, which would not suit requests running on
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // The lowest and the highest version share one option: the MAX constant occupies the upper bits,
  // so the two are joined with OR.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  // libcurl's own checks are off: the TLS configuration does them all in
  // the SSL_CTX callback, against its own trust store only.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  // libcurl does not copy the list, so it may be freed only after the transfer.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Changing only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // A view, not a copy: the caller's request outlives it because send() blocks until the
    // transfer ends.
    state.upload = *request.body;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // With the size known, libcurl sends a Content-Length instead of chunks.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &state);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, on_upload_seek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &state);
  }

  take_signing_failure();
  CURLcode code = curl_easy_perform(handle);
  std::string signing_failure = take_signing_failure();
  long status = 0;
  // Has to be read before give_back(), after which another thread may take and reset the handle.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may stay pointed at by the pooled handle.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // The buffer is on this stack frame, and the handle goes on living in the pool.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  pool_->give_back(handle);

  // The most specific cause comes first: a body over its limit shows up in libcurl only as a write
  // error, and a failed TLS check only as a general code.
  if (code != CURLE_OK) {
    if (state.too_large) return fail(std::string(kAnswerTooLarge));
    if (!state.note->failure.empty()) return fail(state.note->failure);
    if (!signing_failure.empty()) return fail("TLS handshake failed", signing_failure);
    return fail(transport_error(code, error_buffer));
  }
  // A 4xx or 5xx status is an answer here, not an error; callers judge the status.
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(status);
  answer.headers = std::move(state.headers);
  answer.body = std::move(state.body);
  return answer;
}

}  // namespace vor::net
