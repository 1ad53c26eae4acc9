/*
 * Tests enrollment and its helpers on a throwaway profile directory, without a server or a TPM.
 * The enroll_device cases cover refusals that come before the tunnel starts: they compare a
 * snapshot of the profile's files before and after, and check that no progress word was reported.
 * Links and device states are built as JSON text, so a single member can be left out or damaged.
 * The certificate request is parsed back with OpenSSL and verified there.
 */
#include "identity/enrollment/enrollment.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/file_io.h"
#include "profile/profile.h"
#include "identity/device_key/software_key.h"
#include "identity/enrollment/certificate_request.h"
#include "platform/data_protection/data_protection.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a literal, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vor-enroll-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    profile_ = root_ / "profile";
    fs::create_directories(profile_);
    // The master key lies beside the profile and not in it, so it never shows up in files().
    secrets_ = platform::key_file_store(root_ / "master.key");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next call reads it.
  void put(std::string_view name, std::string_view content) { std::ofstream(profile_ / name) << content; }

  // Every file of the profile with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(profile_)) return out;
    for (const auto& entry : fs::directory_iterator(profile_)) {
      std::ifstream in(entry.path());
      out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The options borrow from the fixture: a raw pointer to secrets_ and a callback that appends to
  // progress_. They must not outlive the test.
  EnrollOptions options(std::string link) {
    EnrollOptions o;
    o.link = std::move(link);
    o.profile = profile_;
    o.device_name = "laptop";
    o.key_choice = KeyStorageChoice::Software;
    o.key_options.secrets = secrets_.get();
    o.progress = [this](std::string_view word) { progress_.emplace_back(word); };
    return o;
  }

  fs::path root_, profile_;
  std::shared_ptr<platform::MasterKeyStore> secrets_;
  std::vector<std::string> progress_;
};

// The values are ready-made JSON, quotes included, and the member named by drop is left out. With
// the default empty drop the link is complete.
std::string link_json(std::int64_t expiry, std::string_view drop = "") {
  std::map<std::string, std::string> members = {
      {"v", "1"},
      {"s", "\"" + encode_base64(Bytes(24, 7)) + "\""},
      {"ca", "\"" + std::string(64, 'a') + "\""},
      {"e", "[\"127.0.0.1:1\"]"},
      {"k", "\"" + encode_base64(Bytes(32, 1)) + "\""},
      {"p", "\"" + encode_base64(Bytes(32, 2)) + "\""},
      {"q", "\"" + encode_base64(Bytes(32, 3)) + "\""},
      {"a", "\"100.64.0.2\""},
      {"g", "\"100.64.0.1\""},
      {"u", "\"alice\""},
      {"n", "\"Org\""},
      {"r", "\"vor.test\""},
      {"x", std::to_string(expiry)},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (key == drop) continue;
    // The text starts as "{" with size 1, so the first member written gets no comma, even when
    // drop removed the one before it.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

std::string link_of(std::string_view json) { return "vorlith://enroll/vre1." + encode_base64url(as_bytes(json)); }

// The storage kind "file" matters to the forgetting test: it makes delete_device_key remove
// "device.key" from the profile.
const char* kStateJson = R"({"server_name":"Org","rp_id":"vor.test","user":"alice","device_id":"d1","device_name":"laptop",)"
                         R"("address":"100.64.0.12","gateway":"100.64.0.1","endpoints":["127.0.0.1:51820"],"server_key":"k",)"
                         R"("ca_pem":"","cert_pem":"","key_storage":{"kind":"file"},"key_protection":"software",)"
                         R"("status":"active","enrolled_at":1})";

TEST_F(ProfileTest, BadLinksFailBeforeAnythingIsTouched) {
  put("messages.secret", "left over");
  const auto before = files();
  struct Case {
    const char* name;
    std::string link;
    std::string error;
  };
  // The expected errors are prefixes, so the column after the missing field may vary. In the
  // Base64 case eight valid characters follow the prefix, so the first "!" is byte 33 at offset 8.
  const Case cases[] = {
      {"expired one second ago", link_of(link_json(static_cast<std::int64_t>(unix_now()) - 1)),
       "this enrollment link has expired; ask your administrator for a new one"},
      {"bad Base64", "vorlith://enroll/vre1.eyJ2Ijox!!", "malformed enrollment link: Invalid symbol 33, offset 8."},
      {"wrong prefix", "vorlith://enroll/vre2." + encode_base64url(as_bytes(link_json(0))), "not a Vorlith enrollment link"},
      {"over-long", "vorlith://enroll/vre1." + std::string(4097, 'A'), "enrollment link too long"},
      {"missing key", link_of(link_json(0, "ca")), "malformed enrollment link: missing field `ca` at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enrolled = enroll_device(options(c.link));
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(enrolled.error().to_string().starts_with(c.error)) << enrolled.error().to_string();
    // The leftover "messages.secret" must survive and no "profile.lock" may appear, which shows
    // that the failure came before both the lock and the cleanup.
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(progress_.empty());
  }
}

// Both states must stop the enrollment before its cleanup, which would otherwise remove
// "wireguard.secret" and "device.json". The snapshot is taken anew in each round because the state
// file changes.
TEST_F(ProfileTest, AnEnrolledOrDamagedDeviceIsLeftAlone) {
  const std::string valid = link_of(link_json(0));
  put("wireguard.secret", "the old tunnel key");
  put("device.key", "the old device key");
  for (const auto& [state, error] : std::vector<std::pair<std::string, std::string>>{
           {kStateJson, "this device is already enrolled"}, {"{\"server_name\": 5", "device.json is damaged"}}) {
    SCOPED_TRACE(error);
    put("device.json", state);
    const auto before = files();
    auto enrolled = enroll_device(options(valid));
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(enrolled.error().to_string().starts_with(error)) << enrolled.error().to_string();
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(progress_.empty());
  }
}

TEST_F(ProfileTest, ForgettingRemovesTheDeviceFilesAndItsKey) {
  const char* device_files[] = {"wireguard.secret", "mls.secret", "messages.secret", "history.secret", "secrets.se"};
  for (const char* name : device_files) put(name, "x");
  put("device.key", "key");
  put("enroll.log", "1 line\n");

  // Without device.json the key stays: nothing says it is the device's.
  ASSERT_TRUE(forget_device_files(profile_));
  // The lock file is created by the call and stays, empty. The log is not a device file, so it
  // survives as well.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"device.key", "key"}, {"enroll.log", "1 line\n"}, {"profile.lock", ""}}));

  put("device.json", "not json");
  for (const char* name : device_files) put(name, "x");
  // The snapshot already holds "profile.lock" from the first call, so the refused call must leave
  // exactly the same set.
  const auto damaged = files();
  auto refused = forget_device_files(profile_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("device.json is damaged")) << refused.error().to_string();
  EXPECT_EQ(files(), damaged);

  put("device.json", kStateJson);
  ASSERT_TRUE(forget_device_files(profile_));
  // With a readable state the key file goes too, unlike in the first call.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"enroll.log", "1 line\n"}, {"profile.lock", ""}}));
}

TEST_F(ProfileTest, EnrollLogLines) {
  append_enroll_log(profile_, "TPM: first");
  append_enroll_log(profile_, "second\nline");
  auto log = files().at("enroll.log");
  // The first blank ends the time stamp, since the stamp is digits only.
  std::size_t blank = log.find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::uint64_t stamp = std::stoull(log.substr(0, blank));
  // The subtraction is unsigned: a stamp later than now would wrap to a huge number and fail, so
  // this checks both directions.
  EXPECT_LE(unix_now() - stamp, 5u);
  EXPECT_NE(log.find(" TPM: first\n"), std::string::npos);
  // The line break inside the text is expected as a backslash and an "n", which keeps one entry on
  // one line.
  EXPECT_NE(log.find(" second\\nline\n"), std::string::npos);
  // A profile that cannot be written to is no failure.
  append_enroll_log(root_ / "missing" / "deeper", "ignored");
}

TEST(AttestationErrorText, LocalPathsAreCut) {
  struct Case {
    const char* text;
    const char* sent;
  };
  // The first three cases are cut, after a blank, a bracket, a quote and an equals sign; "/a/b"
  // has two slashes and becomes "b". The last two must come through unchanged: a URL, a lone
  // "/enroll" with a single slash, and a fraction.
  const Case cases[] = {
      {"reading /home/ann/.local/share/com.vorlith.app/profile/Vorlith-1a2b.pub: No such file",
       "reading Vorlith-1a2b.pub: No such file"},
      {"TPM unavailable (opening /dev/tpmrm0 failed)", "TPM unavailable (opening tpmrm0 failed)"},
      {"saved to \"/tmp/p/attestation-claim-1.bin\"; x=/a/b", "saved to \"attestation-claim-1.bin\"; x=b"},
      {"POST https://vor.test:8443/enroll/v1/attest-start: 500", "POST https://vor.test:8443/enroll/v1/attest-start: 500"},
      {"TPM error 0x101 in /enroll, 1/2 done", "TPM error 0x101 in /enroll, 1/2 done"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_local_paths(c.text), c.sent) << c.text;
}

TEST(CertificateRequest, SignedByTheDeviceKeyWithTheNameAlone) {
  auto key = generate_software_key();
  ASSERT_TRUE(key);
  // The last two bytes are one accented letter in UTF-8, so the comparison below fails if the name
  // is stored in another encoding.
  const std::string name = "Ann's laptop \xC3\xA9";
  auto pem = certificate_request_pem(**key, name);
  ASSERT_TRUE(pem) << pem.error().to_string();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr),
                                                              X509_REQ_free);
  ASSERT_TRUE(request);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  ASSERT_NE(public_key, nullptr);
  // Verifying with the key from the request itself proves that the signed bytes match the encoded
  // ones; the point comparison below ties that key to the device key.
  EXPECT_EQ(X509_REQ_verify(request.get(), public_key), 1);
  // An uncompressed P-256 point takes 65 bytes: one format byte and two coordinates of 32.
  unsigned char point[65];
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(public_key, "encoded-pub-key", point, sizeof point, nullptr), 1);
  EXPECT_EQ(Bytes(point, point + 65), (*key)->public_key());

  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  // The name is 15 bytes long, so it fits with its closing zero.
  char common_name[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name);
  EXPECT_EQ(std::string(common_name), name);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
}

TEST(Platform, NamesLinux) { EXPECT_EQ(os_name(), "Linux"); }

}  // namespace
}  // namespace vor::identity
