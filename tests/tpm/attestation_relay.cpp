/*
 * Plays the server in a TPM attestation exchange. Starting an attestation checks the device's
 * endorsement key, wraps a fresh secret for the named attestation key with an external tool, and
 * remembers request, secret, nonce and session. The later check compares a proof with exactly that
 * remembered state, so it must follow the start it belongs to; a new start replaces the state.
 * Working files go into the folder given at construction.
 */
#include "attestation_relay.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "identity/tpm/tpm.h"
#include "swtpm.h"

namespace vor::test {
namespace {

namespace fs = std::filesystem;

// The stream is closed on return, so the tool started afterwards reads the complete file.
void write_file(const fs::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// d2i_PUBKEY moves the pointer it is given, hence the local copy. Undecodable input gives an empty
// key, which attest_start tests for.
crypto::EvpPkey public_key(ByteView spki) {
  const unsigned char* p = spki.data();
  return crypto::EvpPkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

}  // namespace

// The counter and last_ change before any validation, so refused requests are counted and
// remembered too.
Result<tpm::AttestationChallenge> AttestationRelay::attest_start(const tpm::AttestationStart& request) {
  ++starts_;
  last_ = request;
  crypto::EvpPkey ek = public_key(request.ek_public);
  if (!ek) return fail("bad_request: ek_public is no public key");

  // The EK certificate must be for the EK that the device names.
  if (request.ek_certificate) {
    const unsigned char* p = request.ek_certificate->data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(request.ek_certificate->size())), X509_free);
    if (!cert || EVP_PKEY_eq(X509_get0_pubkey(cert.get()), ek.get()) != 1)
      return fail("bad_request: the EK certificate is not for ek_public");
  }

  // A TPM name is the hash algorithm's id followed by the digest of the public area, so 2 + 32 =
  // 34 bytes here. check builds the certified key's name the same way.
  Bytes name = {0x00, 0x0B};
  Bytes digest = crypto::sha256(request.ak_public);
  name.insert(name.end(), digest.begin(), digest.end());
  // Flipping one bit keeps the name well formed but makes it the name of no key the device holds,
  // so activation must fail.
  if (wrong_name_) name.back() ^= 1;

  // Fresh values for each start make a proof from an earlier one fail in check.
  secret_ = random_bytes(32);
  nonce_ = random_bytes(32);
  session_ = "session-" + std::to_string(starts_);
  fs::path dir = folder_;
  {
    // The inner scope closes the file before the command below reads it.
    std::unique_ptr<FILE, decltype(&fclose)> pem(fopen((dir / "ek.pem").c_str(), "w"), fclose);
    PEM_write_PUBKEY(pem.get(), ek.get());
  }
  write_file(dir / "secret", secret_);
  // "-T none" lets the tool work without a TPM, as making a credential needs only the public key
  // and the name.
  int status = run_command("tpm2_makecredential -T none -G rsa -u " + (dir / "ek.pem").string() + " -s " +
                           (dir / "secret").string() + " -n " + to_hex(name) + " -o " +
                           (dir / "credential").string() + " >/dev/null 2>&1");
  if (status != 0) return fail("tpm2_makecredential failed (" + std::to_string(status) + "); is tpm2-tools installed?");
  Bytes file = read_file(dir / "credential");
  // The tool's file: magic 0xBADCC0DE, version 1, then the two structures.
  static constexpr std::uint8_t kHeader[] = {0xBA, 0xDC, 0xC0, 0xDE, 0x00, 0x00, 0x00, 0x01};
  // The size test comes first so that the comparison cannot read past a short file.
  if (file.size() < 8 || !std::equal(std::begin(kHeader), std::end(kHeader), file.begin()))
    return fail("unexpected tpm2_makecredential output");
  return tpm::AttestationChallenge{session_, Bytes(file.begin() + 8, file.end()), nonce_};
}

// Returns at the first failure. The order builds a chain: the session and secret, then the
// attestation key's attributes, then its signature over certify_info, and only then the fields
// inside that signed structure.
std::string AttestationRelay::check(const tpm::TpmProof& proof, ByteView device_point) const {
  if (proof.session_id != session_) return "wrong session";
  if (proof.activated_secret != secret_) return "the activated secret is not the server's";
  auto ak = tpm::parse_tpmt_public(last_.ak_public);
  if (!ak) return "ak_public: " + ak.error().to_string();
  // Every bit of the mask must be set; a key with only some of them is refused.
  if ((ak->attributes & tpm::kAttestationKeyMask) != tpm::kAttestationKeyMask) return "the AK is not a restricted signing key";
  auto key = crypto::rsa_public_key_object(ak->rsa_modulus, ak->rsa_exponent);
  if (!key) return "ak_public: " + key.error().to_string();
  crypto::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestVerify(ctx.get(), proof.certify_signature.data(), proof.certify_signature.size(),
                       proof.certify_info.data(), proof.certify_info.size()) != 1)
    return "the certification's signature does not verify with the AK";
  auto info = tpm::parse_tpms_attest(proof.certify_info);
  if (!info) return "certify_info: " + info.error().to_string();
  if (info->extra_data != nonce_) return "the certification does not carry the nonce";
  // The name is recomputed from key_public and compared with the signed one, which ties the
  // unsigned key_public to the certification. Its point and attributes can then be read as those
  // of the certified key.
  Bytes name = {0x00, 0x0B};
  Bytes digest = crypto::sha256(proof.key_public);
  name.insert(name.end(), digest.begin(), digest.end());
  if (info->name != name) return "the certification is for another key";
  auto area = tpm::parse_tpmt_public(proof.key_public);
  if (!area || area->ecc_point != Bytes(device_point.begin(), device_point.end())) return "key_public is not the device key";
  if ((area->attributes & tpm::kBoundKeyMask) != tpm::kBoundKeyMask) return "the device key is not bound to the TPM";
  return "";
}

}  // namespace vor::test
