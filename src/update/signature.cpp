/*
 * Decides whether a program file carries a code signature from the expected signer. The file is
 * read into memory once, and the package layout picks the ELF or the PE path. Each path finds the
 * signature within the file, proves that it covers the file's bytes and extracts the single
 * signing certificate. Both then meet in one shared check of the certificate chain, the
 * code-signing usage and the signer's name. That order matters: the certificate says something
 * about the file only after the signature has verified.
 */
#include "update/signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/byte_order.h"
#include "base/file_io.h"
#include "crypto/hash.h"

namespace vor::update {
namespace {

// The marker's 28 bytes and the 12-byte record before it form a tail of 40 bytes at the end of a
// signed ELF file.
constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
constexpr std::size_t kModuleSignatureSize = 12;
constexpr std::uint8_t kIdPkcs7 = 2;

struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
struct CmsFree { void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); } };
struct StoreFree { void operator()(X509_STORE* store) const { X509_STORE_free(store); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); } };
// Releases the certificates as well as the stack, for lists whose entries carry their own
// references, such as that of CMS_get1_certs.
struct CertsFree { void operator()(STACK_OF(X509)* certs) const { sk_X509_pop_free(certs, X509_free); } };
// Releases the stack alone. The certificates in a get0 list still belong to the CMS or PKCS7
// object, and freeing them here would release them twice.
struct SignersFree { void operator()(STACK_OF(X509)* certs) const { sk_X509_free(certs); } };
struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
// Releases a whole chain of BIOs, as PKCS7_dataInit builds one; BioFree releases just a single
// BIO.
struct BioChainFree { void operator()(BIO* bio) const { BIO_free_all(bio); } };
struct DigestInfoFree { void operator()(X509_SIG* info) const { X509_SIG_free(info); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<void> refused(const std::filesystem::path& path, SignatureFault fault) {
  // "0x", eight digits and the closing zero take 11 bytes, so 16 are enough.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(fault));
  return fail(path.string() + ": Authenticode signature invalid (" + code + "): update refused");
}

// The subject's first CN, else OU, O or emailAddress, in UTF-8.
std::string signer_name(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The first kind of entry present decides. If it cannot be converted to UTF-8, the result is
  // empty and the later kinds are not tried.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    // The length comes from the conversion and not from a closing zero, so a name with a zero byte
    // inside keeps its full length and cannot equal a shorter expected name.
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

std::unique_ptr<X509_STORE, StoreFree> store_of(std::string_view roots_pem) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  BioPtr bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  // Reads one certificate per PEM block until a read fails, which is also how the end of the text
  // shows itself.
  while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), root);
    // The store took its own reference, so this one has to be given back.
    X509_free(root);
  }
  // The read that ended the loop left an error in OpenSSL's queue; clearing it keeps it from being
  // taken for a later failure.
  ERR_clear_error();
  return store;
}

// The chain from the signing certificate (with the CMS's other
// certificates as intermediates) to a root, for any purpose: the usual
// S/MIME purpose refuses code-signing certificates.
std::optional<SignatureFault> chain_fault(X509* signer, STACK_OF(X509)* intermediates, std::string_view roots_pem) {
  auto store = store_of(roots_pem);
  // Declared after the store so that it is destroyed first; the context uses the store without
  // owning it.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), signer, intermediates) != 1)
    return SignatureFault::NotVerifying;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  // Only 1 means success. Failures can be zero or negative, so a plain truth test would accept
  // some of them.
  if (X509_verify_cert(context.get()) == 1) return std::nullopt;
  const int error = X509_STORE_CTX_get_error(context.get());
  // Not yet valid and expired share one code. Every other chain error is reported as an untrusted
  // root.
  if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) return SignatureFault::Expired;
  return SignatureFault::UntrustedRoot;
}

// What both forms check once the signature itself verifies: the chain, the
// code-signing usage and the name.
Result<void> check_signer(const std::filesystem::path& path, X509* signer, STACK_OF(X509)* intermediates,
                          std::string_view expected, std::string_view roots_pem) {
  if (auto fault = chain_fault(signer, intermediates, roots_pem)) return refused(path, *fault);
  // The flag shows that the extended key usage extension exists. OpenSSL returns all bits set when
  // it is absent, so testing the code-signing bit alone would accept a certificate that names no
  // usage at all.
  if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    return refused(path, SignatureFault::NoCodeSigning);
  const std::string name = signer_name(signer);
  if (name != expected) return fail(path.string() + ": signed by " + name + ", not " + std::string(expected) + ": update refused");
  return {};
}

Result<void> check_elf_signature(const std::filesystem::path& path, ByteView file, std::string_view expected,
                                 std::string_view roots_pem) {
  // The literal is split because "\x7FE" would read the E as another hexadecimal digit.
  if (file.size() < 4 || !std::equal(file.begin(), file.begin() + 4, "\x7F" "ELF"))
    return refused(path, SignatureFault::UnknownFormat);
  const std::size_t tail = kSignatureMarker.size() + kModuleSignatureSize;
  if (file.size() < tail || as_text(file.last(kSignatureMarker.size())) != kSignatureMarker)
    return refused(path, SignatureFault::NoSignature);
  const std::uint8_t* record = &file[file.size() - tail];
  // The length is the record's last four bytes. In a 1000-byte file with a 200-byte signature, the
  // record starts at 960, the signature at 760, and the payload is the first 760 bytes.
  const std::uint64_t signature_size = load_be32(record + 8);
  // The signer's name and key id are inside the CMS; the record names none.
  if (record[2] != kIdPkcs7 || record[3] != 0 || record[4] != 0 || signature_size > file.size() - tail)
    return refused(path, SignatureFault::NotVerifying);
  const ByteView payload = file.first(file.size() - tail - signature_size);
  const ByteView signature = file.subspan(payload.size(), signature_size);

  // Memory BIOs read the caller's bytes in place, so the file's buffer has to outlive them.
  BioPtr signature_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(signature_bio.get(), nullptr));
  BioPtr payload_bio(BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size())));
  // CMS_BINARY prevents line-end translation, which would change the digest of a program. Chain
  // checking is switched off here because check_signer does it with the given roots and for any
  // purpose.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY;
  if (!cms || CMS_verify(cms.get(), nullptr, nullptr, payload_bio.get(), nullptr, flags) != 1) {
    ERR_clear_error();
    return refused(path, SignatureFault::NotVerifying);
  }
  // The signers are known only after CMS_verify has succeeded, so this call cannot move up.
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
  // Exactly one signer is allowed, so there is no question whose chain and name are checked.
  if (!signers || sk_X509_num(signers.get()) != 1) return refused(path, SignatureFault::NotVerifying);
  X509* signer = sk_X509_value(signers.get(), 0);
  std::unique_ptr<STACK_OF(X509), CertsFree> certificates(CMS_get1_certs(cms.get()));
  return check_signer(path, signer, certificates.get(), expected, roots_pem);
}

// 4 bytes after the optional header's start.
constexpr std::size_t kCheckSumOffset = 64;
// The index of the security entry among the data directories. At 8 bytes each, it starts 32 bytes
// into them.
constexpr std::size_t kSecurityDirectory = 4;
constexpr std::uint16_t kWinCertificateRevision = 0x0200;
constexpr std::uint16_t kWinCertificatePkcsSignedData = 0x0002;
constexpr std::string_view kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";

// Where the image keeps the fields its hash leaves out.
struct PeFields {
  std::size_t checksum = 0;            // 4 bytes
  std::size_t security_entry = 0;      // 8 bytes: file offset and size of the certificate table
  // This and the size are taken from the file as they stand; check_pe_signature tests their bounds
  // before they are used.
  std::uint32_t table_offset = 0;
  std::uint32_t table_size = 0;
};

std::optional<PeFields> pe_fields(ByteView file) {
  // The 0x40 bytes of the DOS header must be there before the header offset at 0x3C can be read.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  const std::uint64_t header = load_le32(&file[0x3C]);
  // Skips the 4-byte "PE" signature and the 20-byte COFF header. The sums use 64 bits, so a huge
  // header offset cannot wrap around and pass the bounds test.
  const std::uint64_t optional = header + 24;
  if (optional + 2 > file.size() || as_text(file.subspan(header, 4)) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const std::uint16_t magic = load_le16(&file[optional]);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  // PE32 (0x10B) and PE32+ (0x20B) place the directory count differently. With a PE32+ header at
  // 128, the optional header is at 152, CheckSum at 216, the count at 260 and the security entry
  // at 296.
  const std::uint64_t directory_count_at = optional + (magic == 0x10B ? 92 : 108);
  const std::uint64_t directories = directory_count_at + 4;
  const std::uint64_t security_entry = directories + kSecurityDirectory * 8;
  // The count must exceed 4 for entry 4 to exist. The bounds test comes first and also covers the
  // count, which lies before the entry.
  if (security_entry + 8 > file.size() || load_le32(&file[directory_count_at]) <= kSecurityDirectory) return std::nullopt;
  return PeFields{optional + kCheckSumOffset, security_entry, load_le32(&file[security_entry]),
                  load_le32(&file[security_entry + 4])};
}

// SHA-256 of the image without the CheckSum, the security directory entry
// and the certificate table.
Bytes pe_image_digest(ByteView file, const PeFields& fields) {
  crypto::Sha256 digest;
  // The caller must have checked that the table starts after the security entry and ends within
  // the file, or the lengths below would wrap around.
  const std::size_t table_end = std::size_t{fields.table_offset} + fields.table_size;
  digest.update(file.first(fields.checksum));
  digest.update(file.subspan(fields.checksum + 4, fields.security_entry - fields.checksum - 4));
  digest.update(file.subspan(fields.security_entry + 8, fields.table_offset - fields.security_entry - 8));
  // Bytes behind the certificate table are hashed too, so data appended to a signed image changes
  // the digest.
  digest.update(file.subspan(table_end));
  return digest.finish();
}

// The SHA-256 that SpcIndirectDataContent's DigestInfo announces.
std::optional<Bytes> announced_digest(ByteView content) {
  const unsigned char* at = content.data();
  long length = 0;
  int tag = 0;
  int object_class = 0;
  // The first field, SpcAttributeTypeAndOptionalValue, is skipped whole.
  if (ASN1_get_object(&at, &length, &tag, &object_class, static_cast<long>(content.size())) & 0x80) return std::nullopt;
  // ASN1_get_object has moved past the tag and length and refuses a length beyond the content, so
  // this lands on the next field or exactly at the end.
  at += length;
  const long rest = static_cast<long>(content.data() + content.size() - at);
  if (rest <= 0) return std::nullopt;
  // X509_SIG has the same shape as DigestInfo: an algorithm followed by an octet string.
  std::unique_ptr<X509_SIG, DigestInfoFree> info(d2i_X509_SIG(nullptr, &at, rest));
  if (!info) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(info.get(), &algorithm, &digest);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  // Only SHA-256 can match what pe_image_digest computes, and the length test protects the fixed
  // 32-byte copy below.
  if (OBJ_obj2nid(oid) != NID_sha256 || ASN1_STRING_length(digest) != 32) return std::nullopt;
  const unsigned char* bytes = ASN1_STRING_get0_data(digest);
  return Bytes(bytes, bytes + 32);
}

bool is_spc_indirect_data(const ASN1_OBJECT* type) {
  char text[64];
  // The last argument asks for the dotted number even where OpenSSL knows a name for the type, so
  // the comparison does not depend on its tables.
  return OBJ_obj2txt(text, sizeof text, type, 1) > 0 && std::string_view(text) == kSpcIndirectData;
}

Result<void> check_pe_signature(const std::filesystem::path& path, ByteView file, std::string_view expected,
                                std::string_view roots_pem) {
  const auto fields = pe_fields(file);
  if (!fields) return refused(path, SignatureFault::UnknownFormat);
  if (fields->table_offset == 0 || fields->table_size == 0) return refused(path, SignatureFault::NoSignature);
  // Added in 64 bits: an offset of 0xFFFFFFF8 and a size of 16 would wrap to 8 in 32 bits and look
  // valid.
  const std::uint64_t table_end = std::uint64_t{fields->table_offset} + fields->table_size;
  // Guards the subtractions in pe_image_digest and makes sure that the 8-byte certificate header
  // can be read.
  if (table_end > file.size() || fields->table_offset < fields->security_entry + 8 || fields->table_size < 8)
    return refused(path, SignatureFault::NotVerifying);
  const ByteView table = file.subspan(fields->table_offset, fields->table_size);
  // The length at 0 counts its own 8-byte header, with the revision at 4 and the type at 6. A
  // value below 8 would wrap in the subtraction for the PKCS#7 size.
  const std::uint32_t certificate_length = load_le32(&table[0]);
  if (certificate_length < 8 || certificate_length > table.size() || load_le16(&table[4]) != kWinCertificateRevision ||
      load_le16(&table[6]) != kWinCertificatePkcsSignedData)
    return refused(path, SignatureFault::NotVerifying);

  const unsigned char* der = &table[8];
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &der, certificate_length - 8));
  ERR_clear_error();
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return refused(path, SignatureFault::NotVerifying);
  // This union member is valid only for signed data, hence the type test before it.
  PKCS7* contents = p7->d.sign->contents;
  if (!contents || !is_spc_indirect_data(contents->type) || !contents->d.other ||
      contents->d.other->type != V_ASN1_SEQUENCE)
    return refused(path, SignatureFault::NotVerifying);
  // The content's octets without the SEQUENCE's own tag and length.
  const ASN1_STRING* sequence = contents->d.other->value.sequence;
  const unsigned char* inner = ASN1_STRING_get0_data(sequence);
  long inner_length = 0;
  int tag = 0;
  int object_class = 0;
  if (ASN1_get_object(&inner, &inner_length, &tag, &object_class, ASN1_STRING_length(sequence)) & 0x80)
    return refused(path, SignatureFault::NotVerifying);
  const ByteView content(inner, static_cast<std::size_t>(inner_length));

  const auto announced = announced_digest(content);
  // The PKCS#7 signature covers just the content, so this comparison is what ties the image's
  // bytes to it. The signature check further down vouches for the announced digest.
  if (!announced || *announced != pe_image_digest(file, *fields)) return refused(path, SignatureFault::NotVerifying);

  // With no extra certificates passed, the signer's certificate has to be among those inside the
  // PKCS#7 data.
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!signers || sk_X509_num(signers.get()) != 1 || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
    ERR_clear_error();
    return refused(path, SignatureFault::NotVerifying);
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  // The digest pass over the content, then the signer's signature over the
  // signed attributes and their message digest.
  BIO* content_bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  std::unique_ptr<BIO, BioChainFree> digests(content_bio ? PKCS7_dataInit(p7.get(), content_bio) : nullptr);
  // On success the chain owns content_bio and frees it; after a failed PKCS7_dataInit it still
  // belongs to this function.
  if (!digests) BIO_free(content_bio);
  char sink[4096];
  // Reading pulls the content through the digest BIOs, which keep the running hash. The bytes
  // themselves are dropped, but without this loop the signature would be compared with the digest
  // of nothing.
  while (digests && BIO_read(digests.get(), sink, sizeof sink) > 0) {
  }
  if (!digests || PKCS7_signatureVerify(digests.get(), p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, 0), signer) != 1) {
    ERR_clear_error();
    return refused(path, SignatureFault::NotVerifying);
  }
  return check_signer(path, signer, p7->d.sign->cert, expected, roots_pem);
}

}  // namespace

Result<void> check_signature(const PackageLayout& layout, const std::filesystem::path& path,
                             std::string_view expected_signer, std::string_view roots_pem) {
  // Three outcomes are kept apart: a read error is passed on, an absent file gets its own message,
  // and otherwise the bytes stay alive here while the views into them are used.
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return fail(path.string() + ": missing");
  // The layout decides the form, not the file's content, so a PE image under an ELF layout is
  // refused as an unknown format.
  if (layout.signature_kind == SignatureKind::Pe) return check_pe_signature(path, **file, expected_signer, roots_pem);
  return check_elf_signature(path, **file, expected_signer, roots_pem);
}

}  // namespace vor::update
