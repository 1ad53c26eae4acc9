// TLS set-up of the program's HTTP clients. A TlsConfig says whom a client
// trusts and which certificate it shows; the HTTP client applies it to every
// new TLS connection (libcurl hands us each fresh SSL_CTX).
//
// Three kinds of trust:
//  - anchored: the server's chain must end at one pinned authority
//    certificate and its leaf must name a fixed server name (the enrolled
//    device's connection);
//  - pinned by fingerprint: the last certificate the server sends must have
//    a given SHA-256, and the chain must verify against that very certificate
//    (enrollment and owner creation, before the device has an authority);
//  - any certificate (first-setup hello, whose caller proves the server by
//    other means).
// Names are matched on subject alternative names only, never the common
// name; no revocation check; the chain must be valid for TLS server use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::net {

// The signature schemes offered for the server's handshake signature, in
// order of preference.
inline constexpr std::string_view kServerSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The name a server certificate must be valid for: a DNS name or an IP address.
struct ServerName {
  std::string text;
  bool is_ip = false;
  bool operator==(const ServerName&) const = default;
};

// An IPv4 or IPv6 literal becomes an IP-address name; anything else must be
// a DNS name (labels of letters, digits and "-", 1..63 bytes, at most 253 in
// all, no leading or trailing "-"). Otherwise fails with "invalid server name
// " and the text quoted.
Result<ServerName> parse_server_name(std::string_view text);

// DnsName("vor.test") or IpAddress("127.0.0.1").
std::string server_name_diagnostic(const ServerName& name);

// Lower-case hexadecimal SHA-256 of a certificate's DER.
std::string certificate_fingerprint(X509* certificate);

// What a handshake callback wants the request to report instead of the TLS
// library's text (such as "the server CA does not match the enrollment
// link"). One per request.
struct TlsNote {
  std::string failure;
};

// A key whose signatures are made outside OpenSSL (a key store, the TPM)
// calls this when a TLS client signature fails: the request running on this
// thread then fails with "TLS handshake failed: " and this text (the key's
// whole error chain) instead of the library's bare error code.
void report_signing_failure(std::string text);
// Taken by the HTTP client around each request on this thread.
std::string take_signing_failure();

struct X509Free { void operator()(X509* c) const { X509_free(c); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct EvpPkeyShare { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

// Makes the context show `certificate`, signed by `key`, only when the server
// accepts ECDSA P-256 with SHA-256 client signatures (the only scheme the
// device key has); otherwise the handshake goes on without a certificate.
// The context keeps its own references to both. Fails with "the device
// certificate is not for the device key" when they don't belong together.
Result<void> offer_client_certificate(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key);

// A certificate from DER, or the library's error.
Result<X509Ptr> parse_certificate_der(ByteView der);

class TlsConfig : public std::enable_shared_from_this<TlsConfig> {
 public:
  // The enrolled device's connection: trusts `authority` alone, wants
  // `name` on the leaf, and shows `certificate` signed by `key` when the
  // server accepts ECDSA P-256 with SHA-256 client signatures. The key may
  // live outside the process (a key store provider); it is shared, not copied.
  // `key_form` is the device key's diagnostic form ("SoftwareKey", "NcryptKey").
  static Result<std::shared_ptr<const TlsConfig>> anchored(ByteView authority_der, ByteView certificate_der,
                                                           EVP_PKEY* key, const ServerName& name,
                                                           std::string key_form = "DeviceKey");
  // Enrollment and owner creation: no client certificate.
  static std::shared_ptr<const TlsConfig> pinned(std::string fingerprint, const ServerName& name);
  static std::shared_ptr<const TlsConfig> any_certificate();

  // Applies the set-up to a fresh SSL_CTX; `note` lives at least as long as
  // the context's handshakes and collects our own failure texts.
  Result<void> apply(SSL_CTX* ctx, std::shared_ptr<TlsNote> note) const;

  // Diagnostic forms for logs, never key material: the server check
  // (GatewayVerifier { inner: ..., name: ... }, PinnedVerifier { ... } or
  // AnyCertificate) and, when a certificate is shown, the client identity
  // (ClientIdentity(CertifiedKey { cert: ..., key: TlsKey(SoftwareKey), ocsp: None })).
  std::string verifier_diagnostic() const;
  std::optional<std::string> identity_diagnostic() const;

  enum class Trust { Anchored, Pinned, Any };
  Trust trust() const { return trust_; }
  const ServerName& name() const { return name_; }

  // What the callbacks need (public for them; not part of the interface).
  struct Identity {
    X509Ptr certificate;
    std::unique_ptr<EVP_PKEY, EvpPkeyShare> key;
    std::string key_form;
  };
  const Identity* identity() const { return identity_.get(); }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  TlsConfig() = default;

  Trust trust_ = Trust::Any;
  ServerName name_;
  X509Ptr authority_;
  std::string fingerprint_;
  std::unique_ptr<Identity> identity_;
};

}  // namespace vor::net
