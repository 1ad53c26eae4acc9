// Keys, certificates and signed programs made in the test with OpenSSL, in
// the layout check_signature reads.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/byte_order.h"
#include "base/bytes.h"

namespace vor::update::testing {

// The release key's PEM form for a raw Ed25519 public key.
inline std::string release_key_pem(ByteView raw_key) {
  Bytes der = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), raw_key.begin(), raw_key.end());
  return "-----BEGIN PUBLIC KEY-----\n" + encode_base64(der) + "\n-----END PUBLIC KEY-----\n";
}

struct CertificateTemplate {
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Vorlith Test Publisher"}};
  long not_before_days = -1;
  long not_after_days = 30;
  std::string extended_usage = "codeSigning";  // "" for none
  bool authority = false;
};

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  }

  std::string key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  }
};

inline void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Signed by `issuer`, or by itself without one.
inline Identity make_identity(const CertificateTemplate& wanted, const Identity* issuer = nullptr) {
  Identity made;
  made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  made.certificate.reset(X509_new(), X509_free);
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), wanted.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), wanted.not_after_days * 86400);
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : wanted.subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  X509* issuer_certificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate));
  X509_set_pubkey(certificate, made.key.get());
  if (wanted.authority) {
    add_extension(certificate, issuer_certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, issuer_certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate, issuer_certificate, NID_key_usage, "critical,digitalSignature");
  }
  if (!wanted.extended_usage.empty())
    add_extension(certificate, issuer_certificate, NID_ext_key_usage, wanted.extended_usage);
  X509_sign(certificate, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

inline Identity make_root(const std::string& name = "Vorlith Test Root") {
  return make_identity({{{"CN", name}}, -1, 3650, "", true});
}

// The detached CMS SignedData over `payload`, DER, with the signer's
// certificate and the intermediate (when given) unless told otherwise.
inline Bytes cms_signature(const Identity& signer, ByteView payload, const Identity* intermediate = nullptr,
                           bool with_certificates = true) {
  BIO* content = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
  unsigned flags = CMS_DETACHED | CMS_BINARY | (with_certificates ? 0 : CMS_NOCERTS);
  STACK_OF(X509)* extra = sk_X509_new_null();
  if (intermediate) sk_X509_push(extra, intermediate->certificate.get());
  CMS_ContentInfo* cms = CMS_sign(signer.certificate.get(), signer.key.get(), extra, content, flags);
  sk_X509_free(extra);
  BIO_free(content);
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(cms, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  return out;
}

// payload, signature, the 12-byte record and the marker line.
inline Bytes appended_signature(ByteView payload, ByteView signature, std::uint8_t id_type = 2,
                                std::optional<std::uint32_t> length = std::nullopt) {
  Bytes out(payload.begin(), payload.end());
  out.insert(out.end(), signature.begin(), signature.end());
  std::uint8_t record[12] = {0, 0, id_type, 0, 0, 0, 0, 0};
  store_be32(record + 8, length.value_or(static_cast<std::uint32_t>(signature.size())));
  out.insert(out.end(), record, record + 12);
  const std::string marker = "~Module signature appended~\n";
  out.insert(out.end(), marker.begin(), marker.end());
  return out;
}

inline Bytes signed_program(const Identity& signer, ByteView program, const Identity* intermediate = nullptr) {
  return appended_signature(program, cms_signature(signer, program, intermediate));
}

}  // namespace vor::update::testing
