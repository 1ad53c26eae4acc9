// A blocking HTTPS client on libcurl for the program's server requests.
//
// Every host and port of a URL connects to one fixed socket address (the
// tunnel's loopback forward): the URL's host is only the TLS server name and
// the Host header. (Only the first-setup client resolves names.) Only https, no proxy from settings or environment, no
// redirects, HTTP/1.1, connect time-out 10 s, user agent "Vorlith/" and the
// program's version.
//
// Requests may run at once from any thread: each one runs on an easy handle
// of its own, taken from a small pool so that kept-alive connections are
// reused; the handles share TLS sessions through one lock-guarded share.
// Answer bodies are capped: a success body at the request's limit (16 MiB
// unless it says otherwise), an error body at 64 KiB ("answer too large").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/tls.h"

namespace vor::net {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::size_t kMaxJsonAnswer = 16u << 20;
inline constexpr std::size_t kMaxErrorAnswer = 64u << 10;
// The error code of an answer whose body passes the request's limit.
inline constexpr std::string_view kAnswerTooLarge = "answer too large";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<Bytes> body;
  // Replaces the client's request time-out for this request alone.
  std::optional<std::chrono::milliseconds> timeout;
  // The largest success body taken; error bodies stop at kMaxErrorAnswer.
  std::size_t max_body = kMaxJsonAnswer;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  Headers headers;  // names in lower case, in the order received
  Bytes body;

  // The first value of a header (name in lower case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  // "127.0.0.1:443", "[::1]:8443": where every request connects. None: the
  // URL's host goes through the system's resolver (first setup only).
  std::optional<std::string> connect_address;
  std::chrono::milliseconds timeout{30'000};
  std::shared_ptr<const TlsConfig> tls;
};

class HttpClient {
 public:
  // Fails on a connect address that is not an IP literal with a port.
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its whole answer. Refuses, before sending,
  // a URL that is not https and a header with CR, LF or NUL. Transport
  // failures come back as errors whose detail is libcurl's text: "could not
  // connect to the server", "TLS handshake failed", "server certificate
  // refused", "the server did not answer in time", "answer too large",
  // "request failed"; a failure one of our TLS checks names is its own text.
  Result<HttpAnswer> send(const HttpRequest& request) const;

  const ClientOptions& options() const { return options_; }

  struct Pool;

 private:
  explicit HttpClient(ClientOptions options);

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vor::net
