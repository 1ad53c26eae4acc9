#include "update/signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/byte_order.h"
#include "base/file_io.h"

namespace vor::update {
namespace {

constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
constexpr std::size_t kModuleSignatureSize = 12;
constexpr std::uint8_t kIdPkcs7 = 2;

struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
struct CmsFree { void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); } };
struct StoreFree { void operator()(X509_STORE* store) const { X509_STORE_free(store); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); } };
struct CertsFree { void operator()(STACK_OF(X509)* certs) const { sk_X509_pop_free(certs, X509_free); } };
struct SignersFree { void operator()(STACK_OF(X509)* certs) const { sk_X509_free(certs); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<void> refused(const std::filesystem::path& path, SignatureFault fault) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(fault));
  return fail(path.string() + ": Authenticode signature invalid (" + code + "): update refused");
}

// The subject's first CN, else OU, O or emailAddress, in UTF-8.
std::string signer_name(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

std::unique_ptr<X509_STORE, StoreFree> store_of(std::string_view roots_pem) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  BioPtr bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), root);
    X509_free(root);
  }
  ERR_clear_error();
  return store;
}

// The chain from the signing certificate (with the CMS's other
// certificates as intermediates) to a root, for any purpose: the usual
// S/MIME purpose refuses code-signing certificates.
std::optional<SignatureFault> chain_fault(X509* signer, STACK_OF(X509)* intermediates, std::string_view roots_pem) {
  auto store = store_of(roots_pem);
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), signer, intermediates) != 1)
    return SignatureFault::NotVerifying;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(context.get()) == 1) return std::nullopt;
  const int error = X509_STORE_CTX_get_error(context.get());
  if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) return SignatureFault::Expired;
  return SignatureFault::UntrustedRoot;
}

Result<void> check_elf_signature(const std::filesystem::path& path, ByteView file, std::string_view expected,
                                 std::string_view roots_pem) {
  if (file.size() < 4 || !std::equal(file.begin(), file.begin() + 4, "\x7F" "ELF"))
    return refused(path, SignatureFault::UnknownFormat);
  const std::size_t tail = kSignatureMarker.size() + kModuleSignatureSize;
  if (file.size() < tail || as_text(file.last(kSignatureMarker.size())) != kSignatureMarker)
    return refused(path, SignatureFault::NoSignature);
  const std::uint8_t* record = &file[file.size() - tail];
  const std::uint64_t signature_size = load_be32(record + 8);
  // The signer's name and key id are inside the CMS; the record names none.
  if (record[2] != kIdPkcs7 || record[3] != 0 || record[4] != 0 || signature_size > file.size() - tail)
    return refused(path, SignatureFault::NotVerifying);
  const ByteView payload = file.first(file.size() - tail - signature_size);
  const ByteView signature = file.subspan(payload.size(), signature_size);

  BioPtr signature_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(signature_bio.get(), nullptr));
  BioPtr payload_bio(BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size())));
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY;
  if (!cms || CMS_verify(cms.get(), nullptr, nullptr, payload_bio.get(), nullptr, flags) != 1) {
    ERR_clear_error();
    return refused(path, SignatureFault::NotVerifying);
  }
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return refused(path, SignatureFault::NotVerifying);
  X509* signer = sk_X509_value(signers.get(), 0);
  std::unique_ptr<STACK_OF(X509), CertsFree> certificates(CMS_get1_certs(cms.get()));
  if (auto fault = chain_fault(signer, certificates.get(), roots_pem)) return refused(path, *fault);
  if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    return refused(path, SignatureFault::NoCodeSigning);

  const std::string name = signer_name(signer);
  if (name != expected) return fail(path.string() + ": signed by " + name + ", not " + std::string(expected) + ": update refused");
  return {};
}

}  // namespace

Result<void> check_signature(const std::filesystem::path& path, std::string_view expected_signer,
                             std::string_view roots_pem) {
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return fail(path.string() + ": missing");
  return check_elf_signature(path, **file, expected_signer, roots_pem);
}

}  // namespace vor::update
