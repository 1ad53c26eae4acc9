// The TPM commands against a real software TPM.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "identity/tpm/tpm.h"
#include "platform/tpm/transport.h"
#include "swtpm.h"

namespace vor::tpm {
namespace {

// One software TPM and one transport to it are created for the whole suite, and the tests send
// their commands through tpm() to that shared pair, so whatever one test leaves in the TPM is
// there for the next. The persisted RSA key at 0x81010001 ties the tests together: it is listed by
// handle, its modulus is looked up in the certificate read from NV, and its public area is
// compared with a freshly created primary key.
class TpmCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    swtpm_ = new test::Swtpm();
    auto opened = platform::open_tpm(swtpm_->tcti());
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The shared pointer itself lives on the heap so that the static tpm_ can stay null until the
    // transport has opened; deleting it is harmless if the assertion above returned early.
    tpm_ = new std::shared_ptr<platform::TpmTransport>(*opened);
  }
  static void TearDownTestSuite() {
    // The suite's hold on the transport goes first, while the simulator it talks to still exists.
    delete tpm_;
    delete swtpm_;
  }
  static platform::TpmTransport& tpm() { return **tpm_; }

  static test::Swtpm* swtpm_;
  static std::shared_ptr<platform::TpmTransport>* tpm_;
};
test::Swtpm* TpmCommands::swtpm_ = nullptr;
std::shared_ptr<platform::TpmTransport>* TpmCommands::tpm_ = nullptr;

TEST_F(TpmCommands, ListsThePersistedEndorsementKey) {
  auto handles = tpm_get_handles(tpm(), kPersistentEkFirst, kPersistentEkLast);
  ASSERT_TRUE(handles) << handles.error().to_string();
  EXPECT_NE(std::ranges::find(*handles, 0x81010001u), handles->end());
  EXPECT_TRUE(std::ranges::is_sorted(*handles));

  auto keys = list_persistent_ek_handles(tpm());
  auto rsa = std::ranges::find(keys, 0x81010001u, &PersistentKey::handle);
  ASSERT_NE(rsa, keys.end());
  auto area = parse_tpmt_public(rsa->public_area);
  ASSERT_TRUE(area) << area.error().to_string();
  EXPECT_EQ(area->type, TPM_ALG_RSA);
  // 256 bytes are the 2048 bits of the modulus.
  EXPECT_EQ(area->rsa_modulus.size(), 256u);
}

TEST_F(TpmCommands, ReadsTheEndorsementCertificateFromNvInPieces) {
  auto data = tpm_nv_read(tpm(), kNvRsa2048EkCert);
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_GT(data->size(), kNvPiece);  // more than one piece

  auto certificates = read_ek_certificates_nv(tpm());
  ASSERT_FALSE(certificates.empty());
  EXPECT_EQ(certificates[0].index, kNvRsa2048EkCert);
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy.
  const unsigned char* p = certificates[0].der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificates[0].der.size())), X509_free);
  ASSERT_TRUE(cert) << "the NV data is no DER certificate";

  auto ek = tpm2_read_public_command(tpm(), 0x81010001);
  ASSERT_TRUE(ek);
  auto area = parse_tpmt_public(ek->public_area);
  ASSERT_TRUE(area);
  // DER stores the modulus as one unbroken big-endian run, so finding those bytes shows that the
  // certificate belongs to the persisted key.
  EXPECT_FALSE(std::ranges::search(certificates[0].der, area->rsa_modulus).empty());

  EXPECT_FALSE(tpm_nv_read(tpm(), 0x01C00003));  // no such index
}

TEST_F(TpmCommands, StandardEndorsementTemplateGivesThePersistedKey) {
  auto created = create_primary(tpm(), TPM_RH_ENDORSEMENT, ek_rsa2048_template());
  ASSERT_TRUE(created) << created.error().to_string();
  FlushGuard guard(tpm(), created->handle);
  auto persisted = tpm2_read_public_command(tpm(), 0x81010001);
  ASSERT_TRUE(persisted);
  // A primary key is derived from the hierarchy's seed and the template, so the same template must
  // give the same public area, byte for byte.
  EXPECT_EQ(created->public_area, persisted->public_area);
}

}  // namespace
}  // namespace vor::tpm
