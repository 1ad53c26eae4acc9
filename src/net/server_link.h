// What every request to the organisation's server goes through: the base
// URL ("https://{host}:{port}/v1"), the two HTTP clients (ordinary requests
// and long polls) and the session token. The signed-in connection builds on
// it; the request operations (net/requests.h) take it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vor::net {

// Session tokens ride in a header: only 1 to 4096 visible ASCII characters.
inline constexpr std::size_t kMaxSessionToken = 4096;
bool is_valid_session_token(std::string_view token);

class ServerLink {
 public:
  ServerLink(std::string base_url, std::shared_ptr<const HttpClient> client,
             std::shared_ptr<const HttpClient> poll_client);
  virtual ~ServerLink() = default;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  const std::string& base_url() const { return base_url_; }
  // The base URL followed directly by the path (which begins with "/").
  std::string request_url(std::string_view path) const { return base_url_ + std::string(path); }
  const HttpClient& client() const { return *client_; }
  const HttpClient& poll_client() const { return *poll_client_; }

  // A copy of the token, taken under its lock.
  std::optional<std::string> token() const;
  bool is_signed_in() const { return token().has_value(); }
  // Refuses a token that is not 1..4096 visible ASCII characters with
  // "invalid session token" and keeps the one it had.
  Result<void> set_token(std::string token);
  void clear_token();

 private:
  const std::string base_url_;
  const std::shared_ptr<const HttpClient> client_;
  const std::shared_ptr<const HttpClient> poll_client_;
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
};

}  // namespace vor::net
