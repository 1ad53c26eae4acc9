// The TPM-held device key on a real software TPM: creation, signing,
// reopening, deletion, attestation to a relay and TLS client signatures
// (with the software form beside it).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "attestation_relay.h"
#include "crypto/crypto.h"
#include "identity/device_key/device_key.h"
#include "identity/tpm/tpm.h"
#include "swtpm.h"
#include "tls_server.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

// One software TPM serves a whole suite, made before its first test and deleted after its last.
// Each test gets its own profile folder inside the TPM's scratch folder, so key files never mix
// and all of them go when the TPM is deleted.
class TpmDeviceKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { swtpm_ = new test::Swtpm(); }
  static void TearDownTestSuite() { delete swtpm_; }

  void SetUp() override {
    // For a parameterized test the name contains a slash, such as
    // "ClientSignatureComesFromTheDeviceKey/tpm_tls12", so this may be two folder levels;
    // create_directories makes both.
    profile_ = swtpm_->folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(profile_);
  }

  // Sets only the TCTI string; the TLS test adds the secret store itself.
  DeviceKeyOptions settings() const { return {swtpm_->tcti()}; }
  fs::path key_file() const { return profile_ / "device.key"; }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty result handed back. Tests that use the key assert created.key first.
  CreatedDeviceKey create() {
    auto created = create_device_key(KeyStorageChoice::Tpm, key_file(), settings());
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? std::move(*created) : CreatedDeviceKey{};
  }

  static test::Swtpm* swtpm_;
  fs::path profile_;
};
test::Swtpm* TpmDeviceKey::swtpm_ = nullptr;

// Follows one key through its whole life. The storage description is all that is carried from the
// first handle to the second, so the reopened key has to come from the files and the TPM.
TEST_F(TpmDeviceKey, CreatesSignsReopensAndDeletes) {
  CreatedDeviceKey created = create();
  ASSERT_TRUE(created.key);
  // Points into created.storage, which outlives the key handle, so the name can still be used
  // after the reset below.
  const auto* ncrypt = std::get_if<NcryptKeyStorage>(&created.storage);
  ASSERT_TRUE(ncrypt);
  EXPECT_EQ(ncrypt->provider, NcryptProvider::Tpm);
  EXPECT_TRUE(ncrypt->name.starts_with("Vorlith-"));
  // The prefix "Vorlith-" has 8 characters, which leaves 16 for the part that follows it.
  EXPECT_EQ(ncrypt->name.size(), 24u);
  EXPECT_EQ(created.key->debug_name(), "NcryptKey");
  const Bytes point = created.key->public_key();
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes each.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_TRUE(fs::exists(profile_ / (ncrypt->name + ".pub")));
  EXPECT_TRUE(fs::exists(profile_ / (ncrypt->name + ".priv")));

  const Bytes message = to_bytes("the handshake transcript");
  auto signature = created.key->sign(message);
  ASSERT_TRUE(signature) << signature.error().to_string();
  EXPECT_TRUE(crypto::p256_verify(point, message, *signature));
  EXPECT_FALSE(crypto::p256_verify(point, to_bytes("another message"), *signature));
  // Only SHA-256 digests: TLS offers only ecdsa_secp256r1_sha256.
  EXPECT_FALSE(created.key->sign_digest(Bytes(48, 1)));

  created.key.reset();  // flushes the loaded key
  auto reopened = device_key_from_storage(created.storage, key_file(), settings());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // An equal public point shows that the same key came back and not a new one.
  EXPECT_EQ((*reopened)->public_key(), point);
  auto again = (*reopened)->sign(message);
  ASSERT_TRUE(again);
  EXPECT_TRUE(crypto::p256_verify(point, message, *again));

  delete_device_key(created.storage, key_file());
  EXPECT_FALSE(fs::exists(profile_ / (ncrypt->name + ".pub")));
  // The storage description is still valid in form; only the files behind it are gone, so the
  // error must come from reading them.
  auto gone = device_key_from_storage(created.storage, key_file(), settings());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().to_string().starts_with("opening the device key: reading ")) << gone.error().to_string();
}

TEST_F(TpmDeviceKey, RefusesBlobsOfAnotherKind) {
  CreatedDeviceKey created = create();
  const auto& name = std::get<NcryptKeyStorage>(created.storage).name;
  // A restricted storage key's public area in place of the device key's.
  std::ofstream(profile_ / (name + ".pub"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(tpm::srk_template().data()), static_cast<std::streamsize>(tpm::srk_template().size()));
  // Only the .pub file was replaced and the .priv file is still the device key's. The expected
  // text shows that the key was refused for its kind.
  auto opened = device_key_from_storage(created.storage, key_file(), settings());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "opening the device key: invalid device key blob: not a TPM-bound signing key");

  // Used as a file name, this would lead out of the profile folder. The error has no "opening the
  // device key" prefix, unlike the one above.
  auto bad_name = device_key_from_storage(NcryptKeyStorage{NcryptProvider::Tpm, "../device"}, key_file(), settings());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid device key name");
}

// All threads share one key object and thus one TPM connection setting. Each message is different,
// for example "message 3/4", so a signature handed to the wrong thread would fail to verify and
// the count would stay below 4 * 5 = 20.
TEST_F(TpmDeviceKey, SignsFromSeveralThreadsAtOnce) {
  CreatedDeviceKey created = create();
  ASSERT_TRUE(created.key);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Bytes message = to_bytes("message " + std::to_string(t) + "/" + std::to_string(i));
        auto signature = created.key->sign(message);
        if (signature && crypto::p256_verify(created.key->public_key(), message, *signature)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 20);
}

// The relay checks the proof against the public point the test already holds, so a proof for any
// other key would give a non-empty reason.
TEST_F(TpmDeviceKey, AttestsToTheRelay) {
  CreatedDeviceKey created = create();
  ASSERT_TRUE(created.key);
  test::AttestationRelay relay(profile_);
  std::vector<std::string> log;
  auto proof = attest_device_key(*created.key, relay, [&](const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(proof) << proof.error().to_string();
  EXPECT_EQ(relay.check(*proof, created.key->public_key()), "");

  // The EK certificate from NV went along; the EK is the persisted one.
  EXPECT_TRUE(relay.last_request().ek_certificate.has_value());
  // A single start means that no second challenge was asked for.
  EXPECT_EQ(relay.starts(), 1);
  // An ASSERT, because the lines below index into the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("TPM: endorsement keys TPM 0x81010001; ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("TPM: credential activated with the TPM 0x81010001 EK ")) << log[1];
}

// The relay makes its credential for a name that differs in one bit. The TPM then refuses to
// release the secret, so the failure appears on the device side and no proof is made.
TEST_F(TpmDeviceKey, CredentialForAnotherKeyDoesNotActivate) {
  CreatedDeviceKey created = create();
  ASSERT_TRUE(created.key);
  test::AttestationRelay relay(profile_);
  relay.use_wrong_name();
  auto proof = attest_device_key(*created.key, relay, [](const std::string&) {});
  ASSERT_FALSE(proof);
  const std::string text = proof.error().to_string();
  EXPECT_TRUE(text.starts_with("activating the credential failed with every endorsement key [TPM 0x81010001 EK ")) << text;
  // The error is searched in pieces because the TPM's code and the administrator part are not
  // fixed by the test.
  EXPECT_NE(text.find(": activating the credential: TPM error 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("] (EKs: TPM 0x81010001; administrator: "), std::string::npos) << text;
}

// The name becomes the last part of the test's name, so it must be unique and use only letters,
// digits and underscores.
struct TlsCase {
  const char* name;
  int version;
  KeyStorageChoice choice;
};

// A suite of its own to GoogleTest, so the inherited set-up starts another software TPM for it.
// WithParamInterface adds the parameter without a second Test base.
class TpmDeviceKeyTls : public TpmDeviceKey, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TpmDeviceKeyTls, ClientSignatureComesFromTheDeviceKey) {
  // The options take a plain pointer to this store, so it is declared before the key and outlives
  // it.
  auto store = platform::key_file_store(profile_ / "master.key");
  DeviceKeyOptions options = settings();
  options.secrets = store.get();
  auto made = create_device_key(GetParam().choice, key_file(), options);
  ASSERT_TRUE(made) << made.error().to_string();
  CreatedDeviceKey created = std::move(*made);
  test::TestAuthority authority;
  // Issuing needs only the public point; the private half stays with the device key.
  Bytes cert = authority.issue(created.key->public_key(), "device-1");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client does not judge the server's certificate, so the outcome depends on the client's own
  // certificate and signature.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  auto used = use_device_key_for_tls(client.get(), created.key, cert);
  ASSERT_TRUE(used) << used.error().to_string();

  test::HandshakeResult result = test::run_handshake(authority, GetParam().version, client.get());
  // The server demands a client certificate, so success means it accepted a handshake signature
  // made with the device key.
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.client_subject, "/CN=device-1");

  // A certificate for another key is refused before any handshake.
  Bytes other = authority.issue(crypto::p256_generate().public_key, "other");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> wrong(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  auto refused = use_device_key_for_tls(wrong.get(), created.key, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the device certificate is not for the device key");
}

// The software form runs beside the TPM cases through the same test body.
INSTANTIATE_TEST_SUITE_P(Versions, TpmDeviceKeyTls,
                         ::testing::Values(TlsCase{"tpm_tls12", TLS1_2_VERSION, KeyStorageChoice::Tpm},
                                           TlsCase{"tpm_tls13", TLS1_3_VERSION, KeyStorageChoice::Tpm},
                                           TlsCase{"software_tls13", TLS1_3_VERSION, KeyStorageChoice::Software}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vor::identity
