/*
 * Turns a TlsConfig into settings and callbacks on an SSL_CTX. The factories anchored(), pinned()
 * and any_certificate() build the configuration, and apply() then sets the protocol limits, the
 * server check and, if there is an identity, the client certificate. Anchored trust leaves the
 * chain check to OpenSSL with a store of one authority, while pinned trust runs verify_pinned
 * during the handshake. What the callbacks need hangs on the SSL_CTX as ex-data and is freed with
 * it. Failure texts travel back through the TlsNote or, for client signatures, through a
 * thread-local string.
 */
#include "net/tls.h"

#include <arpa/inet.h>

#include <utility>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/debug_text.h"
#include "crypto/hash.h"
#include "crypto/openssl_ptr.h"

namespace vor::net {
namespace {

bool is_ip_literal(const std::string& text) {
  // Sixteen bytes hold the larger of the two forms, an IPv6 address; the parsed bytes themselves
  // are not used.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  // The "<=" lets the loop see an empty label after a final dot: for "a." the second round starts
  // at 2, equal to the size, and is refused. For "a.b" start goes 0, 2, 4 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Everything one SSL_CTX's callbacks need; freed with the context.
struct HandshakeContext {
  // A share of the configuration, so that it outlives the handshakes even if the client drops its
  // own.
  std::shared_ptr<const TlsConfig> config;
  std::shared_ptr<TlsNote> note;
};

// OpenSSL also runs this for contexts that never stored a value in the slot; ptr is then null and
// the delete does nothing.
void free_handshake_context(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<HandshakeContext*>(ptr);
}

int handshake_context_index() {
  // The slot is registered once per process, on first use; the static makes that hold across
  // threads too.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_handshake_context);
  return index;
}

// Sets the rules for the leaf and the chain, for both the anchored context and the separate check
// in verify_pinned. Without the first host flag OpenSSL would fall back to the common name when a
// certificate has no DNS alternative name. The second still allows "*.vor.test" but not
// "w*.vor.test".
Result<void> expect_name(X509_VERIFY_PARAM* param, const ServerName& name) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = name.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size());
  if (ok != 1) return fail("TLS set-up failed", crypto::openssl_error_text());
  // The pinned certificate is the anchor whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // A bare X509_STORE_CTX, as verify_pinned uses, does not know that it serves TLS, so the purpose
  // must be set here.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER);
  return {};
}

struct X509StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct X509StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
// Frees the stack only, not the certificates in it, which still belong to the handshake.
struct X509StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); } };

// Replaces libssl's chain check for the pinned-authority clients.
int verify_pinned(X509_STORE_CTX* outer, void* arg) {
  auto* context = static_cast<HandshakeContext*>(arg);
  // The text goes into the note for the request to report, the code into the handshake's own
  // context; returning 0 from the callback ends the handshake.
  auto refuse = [&](std::string why, int code) {
    context->note->failure = std::move(why);
    X509_STORE_CTX_set_error(outer, code);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(outer);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(outer);  // the leaf first
  int count = sent ? sk_X509_num(sent) : 0;
  // The authority must come as a certificate of its own after the leaf, so a chain of one is
  // refused.
  if (leaf == nullptr || count < 2) return refuse("no CA in the server chain", X509_V_ERR_APPLICATION_VERIFICATION);
  X509* authority = sk_X509_value(sent, count - 1);
  // Compared as text, so the pinned fingerprint must be spelt just as certificate_fingerprint
  // writes it.
  if (certificate_fingerprint(authority) != context->config->fingerprint())
    return refuse("the server CA does not match the enrollment link", X509_V_ERR_APPLICATION_VERIFICATION);

  // A fresh store holding only the matched authority, so that no other certificate can serve as
  // the anchor.
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), X509StackFree> intermediates(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> check(X509_STORE_CTX_new());
  if (!store || !intermediates || !check || X509_STORE_add_cert(store.get(), authority) != 1)
    return refuse("TLS set-up failed: " + crypto::openssl_error_text(), X509_V_ERR_OUT_OF_MEM);
  // Leaves out the leaf at 0 and the authority at the end: of four certificates sent, those at 1
  // and 2 are pushed. They only help to build the chain and are not trusted by themselves.
  for (int i = 1; i < count - 1; ++i) sk_X509_push(intermediates.get(), sk_X509_value(sent, i));
  if (X509_STORE_CTX_init(check.get(), store.get(), leaf, intermediates.get()) != 1)
    return refuse("TLS set-up failed: " + crypto::openssl_error_text(), X509_V_ERR_OUT_OF_MEM);
  // Must follow X509_STORE_CTX_init, which sets up the parameters changed here.
  if (!expect_name(X509_STORE_CTX_get0_param(check.get()), context->config->name()))
    return refuse("TLS set-up failed", X509_V_ERR_OUT_OF_MEM);
  if (X509_verify_cert(check.get()) == 1) return 1;
  // The library's own certificate error goes on as the handshake's.
  X509_STORE_CTX_set_error(outer, X509_STORE_CTX_get_error(check.get()));
  return 0;
}

// The certificate and key a context shows, owned by the context.
struct ClientCertificate {
  X509Ptr certificate;
  std::unique_ptr<EVP_PKEY, EvpPkeyShare> key;
};

void free_client_certificate(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientCertificate*>(ptr);
}

// A slot apart from the handshake context's, so one SSL_CTX can carry both.
int client_certificate_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_client_certificate);
  return index;
}

// Shows the device certificate only when the server accepts the one scheme
// the device key signs with (ECDSA P-256 with SHA-256, 0x0403); otherwise
// the handshake goes on without one.
int choose_client_certificate(SSL* ssl, void* arg) {
  const auto* shown = static_cast<const ClientCertificate*>(arg);
  // Index -1 asks only for the number of schemes the server sent.
  int offered = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < offered; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    // The scheme 0x0403 arrives as two bytes, 0x04 for the hash and 0x03 for the signature. A
    // failure to install the certificate or key returns 0 and stops the handshake, unlike finding
    // no match, which returns 1.
    if (hash == 0x04 && sig == 0x03)
      return SSL_use_certificate(ssl, shown->certificate.get()) == 1 &&
             SSL_use_PrivateKey(ssl, shown->key.get()) == 1;
  }
  return 1;
}

// Certificate("CN=vor.test"): the subject only.
std::string certificate_diagnostic(X509* certificate) {
  std::string subject;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      long length = BIO_get_mem_data(bio, &data);
      // The data belongs to the BIO, so it is copied before BIO_free. If printing fails, the
      // subject stays empty and the result is Certificate("").
      if (length > 0) subject.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
  }
  return debug_wrapper("Certificate", debug_quote(subject));
}

// [Certificate("...")]: a chain of one.
std::string certificate_list_diagnostic(X509* certificate) {
  std::string out(1, '[');
  out.append(certificate_diagnostic(certificate));
  out.push_back(']');
  return out;
}

Result<void> check_key_fits(X509* certificate, EVP_PKEY* key) {
  if (X509_check_private_key(certificate, key) == 1) return {};
  // A mismatch leaves an entry in OpenSSL's error queue for this thread, which a later, unrelated
  // failure could otherwise report as its own.
  ERR_clear_error();
  return fail("the device certificate is not for the device key");
}

// One text per thread, so requests on different threads don't mix. It works only if the signature
// is made on the thread that runs the request.
thread_local std::string signing_failure;

}  // namespace

void report_signing_failure(std::string text) { signing_failure = std::move(text); }

Result<void> offer_client_certificate(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key) {
  if (certificate == nullptr || key == nullptr) return fail("no device certificate");
  if (auto fits = check_key_fits(certificate, key); !fits) return fits;
  // Takes the references that the ClientCertificate below adopts and later releases; the caller
  // keeps its own.
  if (X509_up_ref(certificate) != 1 || EVP_PKEY_up_ref(key) != 1) return fail("TLS set-up failed", crypto::openssl_error_text());
  auto* shown = new ClientCertificate{X509Ptr(certificate), {key, {}}};
  // Until this succeeds the object is ours to delete. Afterwards the context owns it, so the later
  // error return must not free it.
  if (SSL_CTX_set_ex_data(ctx, client_certificate_index(), shown) != 1) {
    delete shown;
    return fail("TLS set-up failed", crypto::openssl_error_text());
  }
  // Our own signatures use ECDSA P-256 with SHA-256 only, whatever else the
  // server would take.
  if (SSL_CTX_set1_client_sigalgs_list(ctx, "ecdsa_secp256r1_sha256") != 1)
    return fail("TLS set-up failed", crypto::openssl_error_text());
  // The plain pointer stays valid in the callback, since each SSL holds a reference to the context
  // that owns the object.
  SSL_CTX_set_cert_cb(ctx, choose_client_certificate, shown);
  return {};
}

// Emptying the text as it is read keeps one request's failure from showing up in the next.
std::string take_signing_failure() { return std::exchange(signing_failure, {}); }

Result<ServerName> parse_server_name(std::string_view text) {
  ServerName name{std::string(text), false};
  if (is_ip_literal(name.text)) {
    name.is_ip = true;
    return name;
  }
  if (is_dns_name(text)) return name;
  return fail("invalid server name " + debug_quote(text));
}

std::string server_name_diagnostic(const ServerName& name) {
  return debug_wrapper(name.is_ip ? "IpAddress" : "DnsName", debug_quote(name.text));
}

std::string certificate_fingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A
  // certificate that can't be encoded gives an empty string.
  int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  Bytes digest = crypto::sha256(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return to_hex(digest);
}

Result<X509Ptr> parse_certificate_der(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p short of the end means that bytes follow the
  // certificate.
  if (!certificate || p != der.data() + der.size())
    return fail("invalid certificate", certificate ? std::string("trailing data") : crypto::openssl_error_text());
  return certificate;
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::anchored(ByteView authority_der, ByteView certificate_der,
                                                             EVP_PKEY* key, const ServerName& name,
                                                             std::string key_form) {
  auto authority = parse_certificate_der(authority_der);
  if (!authority) return fail(std::move(authority.error()).context("invalid CA certificate"));
  auto certificate = parse_certificate_der(certificate_der);
  if (!certificate) return fail(std::move(certificate.error()).context("invalid device certificate"));
  if (key == nullptr) return fail("no device key");
  if (auto fits = check_key_fits(certificate->get(), key); !fits) return fail(std::move(fits.error()));
  // This reference passes to the Identity below, whose deleter releases it.
  if (EVP_PKEY_up_ref(key) != 1) return fail("no device key");
  // The constructor is private, which rules out make_shared. The object must still live in a
  // shared_ptr, because apply() calls shared_from_this().
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->trust_ = Trust::Anchored;
  config->name_ = name;
  config->authority_ = std::move(*authority);
  config->identity_ = std::make_unique<Identity>(Identity{std::move(*certificate), {key, {}}, std::move(key_form)});
  return config;
}

std::shared_ptr<const TlsConfig> TlsConfig::pinned(std::string fingerprint, const ServerName& name) {
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->trust_ = Trust::Pinned;
  config->name_ = name;
  config->fingerprint_ = std::move(fingerprint);
  return config;
}

std::shared_ptr<const TlsConfig> TlsConfig::any_certificate() {
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->trust_ = Trust::Any;
  return config;
}

std::string TlsConfig::verifier_diagnostic() const {
  switch (trust_) {
    case Trust::Anchored:
      return debug_record("GatewayVerifier",
                          {{"inner", debug_record("ChainVerifier", {{"roots", certificate_list_diagnostic(authority_.get())}})},
                           {"name", server_name_diagnostic(name_)}});
    case Trust::Pinned:
      return debug_record("PinnedVerifier", {{"fingerprint", debug_quote(fingerprint_)}, {"name", server_name_diagnostic(name_)}});
    case Trust::Any:
      break;
  }
  return "AnyCertificate";
}

std::optional<std::string> TlsConfig::identity_diagnostic() const {
  // Only anchored() sets an identity, so pinned and any-certificate clients have none to describe.
  if (!identity_) return std::nullopt;
  return debug_wrapper("ClientIdentity",
                       debug_record("CertifiedKey", {{"cert", certificate_list_diagnostic(identity_->certificate.get())},
                                                     {"key", debug_wrapper("TlsKey", identity_->key_form)},
                                                     {"ocsp", "None"}}));
}

Result<void> TlsConfig::apply(SSL_CTX* ctx, std::shared_ptr<TlsNote> note) const {
  auto setup_error = [] { return fail("TLS set-up failed", crypto::openssl_error_text()); };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, std::string(kServerSignatureSchemes).c_str()) != 1)
    return setup_error();
  // The callbacks reach the configuration and the note through the context,
  // which owns them until it is freed.
  auto* context = new HandshakeContext{shared_from_this(), std::move(note)};
  // Ownership passes to the context only on success, so a failure deletes the object here.
  if (SSL_CTX_set_ex_data(ctx, handshake_context_index(), context) != 1) {
    delete context;
    return setup_error();
  }

  switch (trust_) {
    case Trust::Anchored: {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr || X509_STORE_add_cert(store, authority_.get()) != 1) {
        // Reached with a null store as well, which X509_STORE_free accepts. On success the store
        // is not freed here, because SSL_CTX_set_cert_store takes it over.
        X509_STORE_free(store);
        return setup_error();
      }
      SSL_CTX_set_cert_store(ctx, store);  // replaces whatever libcurl loaded
      // Connections made from this context inherit these parameters, so the name is checked as
      // part of OpenSSL's own chain check.
      auto named = expect_name(SSL_CTX_get0_param(ctx), name_);
      if (!named) return named;
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    }
    case Trust::Pinned:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      // The callback takes the place of the whole built-in check, so the name and purpose rules
      // apply here only because verify_pinned sets them itself.
      SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, context);
      break;
    case Trust::Any:
      // The handshake goes on whatever certificate the server shows, and no name is compared.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
  }

  if (identity_) return offer_client_certificate(ctx, identity_->certificate.get(), identity_->key.get());
  return {};
}

}  // namespace vor::net
