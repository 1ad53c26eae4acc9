/*
 * Fills an OpenSSL X509_REQ with the device's public point and name, encodes the part to be signed
 * and lets the key object sign those bytes, since OpenSSL is given no private key here. The
 * signature and its algorithm are then placed in the request by hand and the whole is written as
 * PEM. Public key and subject must be set before the encoding, because a later change would no
 * longer match the signature.
 */
#include "identity/enrollment/certificate_request.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/crypto.h"

namespace vor::identity {
namespace {

struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct AlgorFree { void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); } };
struct BitStringFree { void operator()(ASN1_BIT_STRING* s) const { ASN1_BIT_STRING_free(s); } };

Error request_error(std::string_view what) {
  return Error("building the certificate request failed", std::string(what) + ": " + crypto::openssl_error_text());
}

}  // namespace

Result<std::string> certificate_request_pem(const DeviceKey& key, std::string_view common_name) {
  Result<crypto::EvpPkey> public_key = crypto::p256_public_key_object(key.public_key());
  if (!public_key) return fail(std::move(public_key.error()));
  std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), public_key->get()) != 1)
    return fail(request_error("public key"));
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // The length is passed because a string_view need not end in a zero byte. OpenSSL limits a
  // common name to 64 characters, so a longer device name fails here.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1)
    return fail(request_error("subject"));

  // The signed part is encoded here and signed by the device key itself.
  std::unique_ptr<X509_ALGOR, AlgorFree> algorithm(X509_ALGOR_new());
  std::unique_ptr<ASN1_BIT_STRING, BitStringFree> signature(ASN1_BIT_STRING_new());
  // V_ASN1_UNDEF leaves the parameters out, as ECDSA algorithm identifiers require, rather than
  // writing a NULL.
  if (!algorithm || !signature ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr) != 1)
    return fail(request_error("signature algorithm"));
  // Starting from null makes OpenSSL allocate the buffer. It is freed before the signing result is
  // checked, so both outcomes release it.
  unsigned char* tbs = nullptr;
  int tbs_length = i2d_re_X509_REQ_tbs(request.get(), &tbs);
  if (tbs_length <= 0) return fail(request_error("encoding"));
  Result<Bytes> der_signature = key.sign(ByteView(tbs, static_cast<std::size_t>(tbs_length)));
  OPENSSL_free(tbs);
  if (!der_signature) return fail(std::move(der_signature.error()).context("signing the certificate request"));
  if (ASN1_BIT_STRING_set(signature.get(), der_signature->data(), static_cast<int>(der_signature->size())) != 1 ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1)
    return fail(request_error("signature"));
  // Every bit of the signature counts: no trailing bits may be dropped.
  signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The request takes ownership of the signature, hence release(); the algorithm was copied above
  // and is still freed by its holder.
  X509_REQ_set0_signature(request.get(), signature.release());

  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) return fail(request_error("PEM"));
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace vor::identity
