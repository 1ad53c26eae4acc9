#include "identity/device_key/device_key.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "profile/profile.h"
#include "crypto/crypto.h"
#include "identity/device_key/software_key.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

TEST(ParsePem, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;
    std::string error;  // empty: decodes to "hello world"
  };
  const Case cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8g\nd29ybGQ=\n-----END X-----\n", "X", ""},
      {"CR LF lines", "-----BEGIN X-----\r\naGVsbG8g\r\nd29ybGQ=\r\n-----END X-----\r\n", "X", ""},
      {"text before and after", "junk\n-----BEGIN X-----\naGVsbG8gd29ybGQ=\n-----END X-----\nmore", "X", ""},
      {"unicode spaces", "-----BEGIN X-----\naGVs\xC2\xA0 bG8g\xE3\x80\x80\td29ybGQ=\n-----END X-----", "X", ""},
      {"later blocks ignored", "-----BEGIN X-----\naGVsbG8gd29ybGQ=\n-----END X-----\n-----BEGIN X-----\n!!\n", "X", ""},
      {"no END", "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n", "PRIVATE KEY", "unterminated PRIVATE KEY in PEM"},
      {"no BEGIN", "aGVsbG8=\n-----END PRIVATE KEY-----\n", "PRIVATE KEY", "no PRIVATE KEY in PEM"},
      {"other label", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", "PRIVATE KEY",
       "no PRIVATE KEY in PEM"},
      {"not UTF-8", "-----BEGIN X-----\n\xFF\n-----END X-----\n", "X", "PEM is not text"},
      {"missing padding", "-----BEGIN X-----\naGVsbG8gd29ybGQ\n-----END X-----\n", "X", "Invalid padding"},
      {"non-zero trailing bits", "-----BEGIN X-----\naGVsbG8gd29ybGR=\n-----END X-----\n", "X", "Invalid last symbol 82, offset 14."},
      {"bad symbol", "-----BEGIN X-----\naGVsbG8*d29ybGQ=\n-----END X-----\n", "X", "Invalid symbol 42, offset 7."},
  };
  for (const Case& c : cases) {
    auto der = parse_pem(as_bytes(c.text), c.label);
    if (c.error.empty()) {
      ASSERT_TRUE(der) << c.name << ": " << der.error().to_string();
      EXPECT_EQ(to_text(*der), "hello world") << c.name;
    } else {
      ASSERT_FALSE(der) << c.name;
      EXPECT_EQ(der.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(EcdsaSignatureToDer, Encodings) {
  Bytes raw(64, 0);
  raw[0] = 0x80;   // r = 0x80 then 31 zero bytes: needs a leading zero
  raw[63] = 0x05;  // s = 5
  auto der = ecdsa_signature_to_der(raw);
  ASSERT_TRUE(der);
  Bytes expected(6 + 31 + 3, 0);
  for (std::size_t i : {0, 1, 2, 3, 4, 5}) expected[i] = Bytes{0x30, 0x26, 0x02, 0x21, 0x00, 0x80}[i];
  expected[37] = 0x02;
  expected[38] = 0x01;
  expected[39] = 0x05;
  EXPECT_EQ(*der, expected);

  Bytes zero(64, 0);
  EXPECT_EQ(*ecdsa_signature_to_der(zero), (Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
  EXPECT_EQ(ecdsa_signature_to_der(Bytes(63, 1)).error().to_string(), "unexpected ECDSA signature length 63");
}

TEST(RandomHexId, SixteenLowerCaseDigits) {
  std::string a = random_hex_id(), b = random_hex_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

class DeviceKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vor-device-key-" + random_hex_id());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DeviceKeyFiles, NoTpmGivesTheAdviceOrTheTpmContext) {
  const DeviceKeyOptions missing{"device:" + (dir_ / "no-tpm").string()};
  auto by_default = create_device_key(KeyStorageChoice::Default, dir_ / "device.key", missing);
  ASSERT_FALSE(by_default);
  const std::string text = by_default.error().to_string();
  EXPECT_TRUE(text.starts_with("no usable TPM 2.0 (opening the TPM at device:")) << text;
  EXPECT_TRUE(text.ends_with("); to enroll with a software key (reduced security), run enroll again with "
                             "--key-storage software"))
      << text;

  auto explicit_tpm = create_device_key(KeyStorageChoice::Tpm, dir_ / "device.key", missing);
  ASSERT_FALSE(explicit_tpm);
  EXPECT_TRUE(explicit_tpm.error().to_string().starts_with("creating the device key in the TPM: opening the TPM at "));
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing left behind
}

TEST_F(DeviceKeyFiles, StorageKindsThatCannotOpenHere) {
  auto android = device_key_from_storage(AndroidKeystoreKeyStorage{"alias", true}, dir_ / "device.key");
  ASSERT_FALSE(android);
  EXPECT_EQ(android.error().to_string(), "this device key is in an Android keystore");

  // A missing key file is reported as the read failure, not as the enclave.
  auto enclave = device_key_from_storage(SecureEnclaveKeyStorage{}, dir_ / "device.key");
  ASSERT_FALSE(enclave);
  EXPECT_EQ(enclave.error().to_string(), "reading " + (dir_ / "device.key").string() + ": No such file or directory");
  std::ofstream(dir_ / "device.key") << "x";
  EXPECT_EQ(device_key_from_storage(SecureEnclaveKeyStorage{}, dir_ / "device.key").error().to_string(),
            "secure_enclave_unavailable");
  delete_device_key(SecureEnclaveKeyStorage{}, dir_ / "device.key");
  EXPECT_FALSE(fs::exists(dir_ / "device.key"));

  auto bad_name = device_key_from_storage(NcryptKeyStorage{NcryptProvider::Software, "a/b"}, dir_ / "device.key");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid device key name");
}

TEST_F(DeviceKeyFiles, SoftwareKeyInItsProtectedFile) {
  auto store = platform::key_file_store(dir_ / "keys" / "master.key");
  const DeviceKeyOptions options{"device:" + (dir_ / "no-tpm").string(), store.get()};
  const fs::path key_file = dir_ / "device.key";
  auto created = create_device_key(KeyStorageChoice::Software, key_file, options);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(std::holds_alternative<FileKeyStorage>(created->storage));
  EXPECT_EQ(created->key->debug_name(), "SoftwareKey");

  // The file holds no clear PEM.
  auto raw = read_file(key_file);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(to_text(**raw).find("PRIVATE KEY"), std::string::npos);

  auto opened = device_key_from_storage(created->storage, key_file, options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->public_key(), created->key->public_key());
  const Bytes message = to_bytes("message");
  auto signature = (*opened)->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::p256_verify(created->key->public_key(), message, *signature));

  // A file that is protected but holds no key, and one not protected at all.
  ASSERT_TRUE(profile::write_secret_file(key_file, as_bytes("no key here"), *store));
  auto no_pem = device_key_from_storage(FileKeyStorage{}, key_file, options);
  ASSERT_FALSE(no_pem);
  EXPECT_EQ(no_pem.error().to_string(), "reading " + key_file.string() + ": no PRIVATE KEY in PEM");
  ASSERT_TRUE(write_file(key_file, as_bytes("-----BEGIN PRIVATE KEY-----")));
  EXPECT_FALSE(device_key_from_storage(FileKeyStorage{}, key_file, options));

  delete_device_key(created->storage, key_file);
  EXPECT_FALSE(fs::exists(key_file));
}

TEST(SoftwareKey, Pkcs8RoundTripAndSigning) {
  auto key = generate_software_key();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->debug_name(), "SoftwareKey");
  auto pem = (*key)->pem();
  ASSERT_TRUE(pem);
  std::string text = to_text(pem->view());
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END PRIVATE KEY-----\n"));
  auto der = parse_pem(pem->view(), "PRIVATE KEY");
  ASSERT_TRUE(der);
  auto again = software_key_from_pkcs8(*der);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->public_key(), (*key)->public_key());
  Bytes message = to_bytes("message");
  auto signature = (*again)->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::p256_verify((*key)->public_key(), message, *signature));

  // Another curve and damaged documents are refused.
  crypto::EvpPkey p384(EVP_EC_gen("P-384"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(p384.get()),
                                                                                 PKCS8_PRIV_KEY_INFO_free);
  Bytes p384_der(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr)));
  unsigned char* p = p384_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  EXPECT_EQ(software_key_from_pkcs8(p384_der).error().to_string(), "invalid device key: not a P-256 key");
  Bytes cut(der->begin(), der->end() - 3);
  EXPECT_TRUE(software_key_from_pkcs8(cut).error().to_string().starts_with("invalid device key: "));
  Bytes longer = *der;
  longer.push_back(0);
  EXPECT_EQ(software_key_from_pkcs8(longer).error().to_string(), "invalid device key: trailing bytes");
}

TEST(OpensslKey, SignsThroughTheDeviceKey) {
  auto key = generate_software_key();
  ASSERT_TRUE(key);
  auto pkey = device_key_as_openssl_key(*key);
  ASSERT_TRUE(pkey) << pkey.error().to_string();
  crypto::EvpPkey owned(*pkey);
  const Bytes message = to_bytes("transcript");
  crypto::EvpMdCtx ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, owned.get()), 1);
  std::size_t size = 0;
  ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()), 1);
  Bytes signature(size);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()), 1);
  signature.resize(size);
  EXPECT_TRUE(crypto::p256_verify((*key)->public_key(), message, signature));
}

}  // namespace
}  // namespace vor::identity
