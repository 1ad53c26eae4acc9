/*
 * Supplies a small certificate authority and runs one TLS handshake in which the server demands a
 * client certificate. Certificates are made in memory and passed around as DER. The handshake runs
 * over a socket pair, with the server on its own thread and the client on the caller's, because
 * both sides block on each other. The results are put together only after the threads have joined.
 */
#include "tls_server.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "crypto/crypto.h"

namespace vor::test {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

crypto::EvpPkey new_p256() {
  return crypto::EvpPkey(EVP_EC_gen("P-256"));
}

// A null issuer makes a self-signed certificate, for which issuer_key must be the subject's own
// key. The signature comes last because it covers every field set before it.
X509Ptr make_cert(EVP_PKEY* subject_key, const std::string& cn, EVP_PKEY* issuer_key, X509* issuer, bool ca) {
  X509Ptr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from one minute ago until one hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Must follow the subject entry above: a self-signed certificate copies its own finished name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

// The first call only measures. The second writes and moves its pointer, so it gets a copy and out
// keeps its start.
Bytes der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// OpenSSL keeps its error queue per thread, so this has to run on the thread whose call failed.
std::string ssl_error_text(const char* who) {
  unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(who) + ": " + text;
}

}  // namespace

// The certificate starts empty because it can only be signed once the key exists; the constructor
// fills it in.
struct TestAuthority::Parts {
  crypto::EvpPkey key = new_p256();
  X509Ptr cert{nullptr, X509_free};
};

TestAuthority::TestAuthority() : parts_(new Parts) {
  parts_->cert = make_cert(parts_->key.get(), "Test Authority", parts_->key.get(), nullptr, true);
}
TestAuthority::~TestAuthority() { delete parts_; }

// Works from the public point alone and returns empty bytes when the point is not a valid key.
Bytes TestAuthority::issue(ByteView point, const std::string& common_name) const {
  auto key = crypto::p256_public_key_object(point);
  if (!key) return {};
  X509Ptr cert = make_cert(key->get(), common_name, parts_->key.get(), parts_->cert.get(), false);
  return der_of(cert.get());
}

Bytes TestAuthority::certificate() const { return der_of(parts_->cert.get()); }

HandshakeResult run_handshake(const TestAuthority& authority, int version, void* client_ctx) {
  signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must give an error, not end the test
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // Equal minimum and maximum pin the version, so the handshake either uses exactly this one or
  // fails.
  SSL_CTX_set_min_proto_version(server_ctx.get(), version);
  SSL_CTX_set_max_proto_version(server_ctx.get(), version);
  crypto::EvpPkey server_key = new_p256();
  auto server_point = crypto::p256_public_of(server_key.get());
  Bytes server_der = authority.issue(*server_point, "server");
  const unsigned char* p = server_der.data();
  X509Ptr server_cert(d2i_X509(nullptr, &p, static_cast<long>(server_der.size())), X509_free);
  SSL_CTX_use_certificate(server_ctx.get(), server_cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), server_key.get());
  Bytes ca_der = authority.certificate();
  p = ca_der.data();
  X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(ca_der.size())), X509_free);
  // The store takes its own reference, so ca can be released normally.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(server_ctx.get()), ca.get());
  // Without the second flag a client that sends no certificate would still complete the handshake.
  SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  HandshakeResult result;
  std::string server_error;
  // The thread writes server_error and result without a lock; the caller reads them only after
  // join.
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, fds[0]);
    if (SSL_accept(ssl) != 1) {
      server_error = ssl_error_text("server");
    } else {
      X509* peer = SSL_get0_peer_certificate(ssl);
      char subject[256] = {};
      if (peer) X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
      result.client_subject = subject;
      char byte = 0;
      SSL_read(ssl, &byte, 1);  // waits for the client's first byte (TLS 1.3 checks the client after the handshake)
    }
    // SSL_set_fd does not hand over the descriptor, so this leaves it open. The shutdown after it
    // wakes a client still waiting, and both descriptors are closed after the join.
    SSL_free(ssl);
    shutdown(fds[0], SHUT_RDWR);
  });

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(client_ctx));
  SSL_set_fd(ssl, fds[1]);
  std::string client_error;
  // In TLS 1.3 the client can finish connecting before the server has judged its certificate, so
  // success here proves nothing about the server's view.
  if (SSL_connect(ssl) != 1) client_error = ssl_error_text("client");
  else if (SSL_write(ssl, "x", 1) != 1) client_error = ssl_error_text("client write");
  SSL_free(ssl);
  // Ends a server read that is still waiting, for example after the client failed, so the join
  // cannot hang on it.
  shutdown(fds[1], SHUT_RDWR);
  server.join();
  close(fds[0]);
  close(fds[1]);
  // The server's reason comes first, since a refused certificate often reaches the client only as
  // an alert or a closed connection.
  result.error = !server_error.empty() ? server_error : client_error;
  result.ok = result.error.empty() && !result.client_subject.empty();
  return result;
}

}  // namespace vor::test
