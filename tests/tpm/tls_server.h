// A real OpenSSL TLS server that demands a client certificate from a test
// authority, and the certificates for it.
#pragma once

#include <string>

#include "base/bytes.h"

namespace vor::test {

// A test authority that issues certificates for P-256 public points.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;
  // DER certificate for the 65-byte point.
  Bytes issue(ByteView point, const std::string& common_name) const;
  Bytes certificate() const;

 private:
  struct Parts;
  Parts* parts_;
};

struct HandshakeResult {
  bool ok = false;
  std::string error;          // the first failure, client or server
  std::string client_subject;  // as the server saw it
};

// Runs one handshake over a socket pair: the server (TLS `version`, e.g.
// TLS1_3_VERSION) requires a client certificate from the authority; the
// client context is set up by `setup_client` and connects.
HandshakeResult run_handshake(const TestAuthority& authority, int version, void* client_ctx);

}  // namespace vor::test
