/*
 * Pins the stored text of the device records byte for byte and the exact error for each malformed
 * input. Most device cases start from one sample record and its indented text, in which
 * `device_json_with` replaces or removes a single member, so each expected line and column follows
 * from the layout of that text. The compact secret records are checked by exact text, by round
 * trip and by tables of refused input. The last tests cover the signature counter at its limit and
 * the three ways in which reading a state file can end, using a real folder.
 */
#include "records/device_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <limits>
#include <string>

#include "base/file_io.h"

namespace vor {
namespace {

// Must stay equal to `kDeviceJson` field by field, as several tests compare the two. The quotes in
// the device name and the line breaks in the certificates make sure that escaping is covered.
DeviceState sample_device() {
  DeviceState state;
  state.server_name = "chat.example.org";
  state.rp_id = "chat.example.org";
  state.user = "alice";
  state.device_id = "dev-7";
  state.device_name = "Alice's \"laptop\"";
  state.address = *Ipv4Address::parse("10.99.0.2");
  state.gateway = *Ipv4Address::parse("10.99.0.1");
  state.endpoints = {"vpn.example.org:51820", "203.0.113.5:51820"};
  state.server_key = "c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=";
  state.ca_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  state.cert_pem = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
  // A kind with fields of its own, so that the sample text shows a nested object with more than
  // its tag.
  state.key_storage = NcryptKeyStorage{NcryptProvider::Tpm, "device-key"};
  state.key_protection = "tpm-attested";
  state.status = "pending";
  state.verification_code = "482-193";
  state.enrolled_at = 1718000000;
  return state;
}

// device.json exactly as written: two spaces per level, no line break at the end.
constexpr std::string_view kDeviceJson = R"({
  "server_name": "chat.example.org",
  "rp_id": "chat.example.org",
  "user": "alice",
  "device_id": "dev-7",
  "device_name": "Alice's \"laptop\"",
  "address": "10.99.0.2",
  "gateway": "10.99.0.1",
  "endpoints": [
    "vpn.example.org:51820",
    "203.0.113.5:51820"
  ],
  "server_key": "c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=",
  "ca_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  "cert_pem": "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n",
  "key_storage": {
    "kind": "ncrypt",
    "provider": "tpm",
    "name": "device-key"
  },
  "key_protection": "tpm-attested",
  "status": "pending",
  "verification_code": "482-193",
  "enrolled_at": 1718000000
})";

// Gives "read" on success, so a case that is wrongly accepted shows up as a readable mismatch.
std::string error_of(const Result<DeviceState>& result) {
  return result ? "read" : result.error().to_string();
}

// Writing and reading are each held against the constant, so a key renamed in both directions at
// once would still be noticed.
TEST(DeviceState, IndentedFormIsExact) {
  EXPECT_EQ(device_state_to_json(sample_device()), kDeviceJson);
  auto read = device_state_from_json(kDeviceJson);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample_device());
}

// Covers the layouts the sample lacks: an empty list, a storage object with only its tag, an
// absent code and a negative time.
TEST(DeviceState, FileKeyWithoutCodeOrEndpoints) {
  DeviceState state = sample_device();
  state.key_storage = FileKeyStorage{};
  state.endpoints.clear();
  state.verification_code.reset();
  state.enrolled_at = -5;
  std::string text = device_state_to_json(state);
  // An empty list stays on one line, without a break between the brackets.
  EXPECT_NE(text.find("\n  \"endpoints\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"key_storage\": {\n    \"kind\": \"file\"\n  },\n"), std::string::npos) << text;
  // An absent code is written as null and not dropped. The search runs to the closing brace, so it
  // also fixes `enrolled_at` as the last member.
  EXPECT_NE(text.find("\n  \"verification_code\": null,\n  \"enrolled_at\": -5\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  auto read = device_state_from_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, state);
}

// The values differ from the defaults where there is one: `Software` instead of `Tpm` and true
// instead of false. A field that was silently skipped would therefore make the comparison fail.
TEST(DeviceState, EveryKeyStorageKindRoundTrips) {
  for (const KeyStorage& storage :
       {KeyStorage{FileKeyStorage{}}, KeyStorage{NcryptKeyStorage{NcryptProvider::Software, "k"}},
        KeyStorage{SecureEnclaveKeyStorage{}}, KeyStorage{AndroidKeystoreKeyStorage{"alias", true}}}) {
    DeviceState state = sample_device();
    state.key_storage = storage;
    auto read = device_state_from_json(device_state_to_json(state));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, state);
  }
}

// White space between tokens must not matter, so the text is the sample's without indentation and
// has to give the same record.
TEST(DeviceState, CompactAndIndentedTextsReadAlike) {
  const std::string compact =
      R"({"server_name":"chat.example.org","rp_id":"chat.example.org","user":"alice","device_id":"dev-7",)"
      R"("device_name":"Alice's \"laptop\"","address":"10.99.0.2","gateway":"10.99.0.1",)"
      R"("endpoints":["vpn.example.org:51820","203.0.113.5:51820"],)"
      R"("server_key":"c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=",)"
      R"("ca_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
      R"("cert_pem":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n",)"
      R"("key_storage":{"kind":"ncrypt","provider":"tpm","name":"device-key"},"key_protection":"tpm-attested",)"
      R"("status":"pending","verification_code":"482-193","enrolled_at":1718000000})";
  auto read = device_state_from_json(compact);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample_device());
}

// device.json with one member replaced (or removed when `with` is empty).
std::string device_json_with(std::string_view member, std::string_view with) {
  std::string text(kDeviceJson);
  // The line break and exactly two spaces tie the search to the top level. The `name` inside
  // `key_storage` is indented by four and can't match.
  std::size_t start = text.find("\n  \"" + std::string(member) + "\": ");
  // Ends at the first comma or brace after the key, which suits simple values only: one with a
  // comma or brace of its own would be cut short.
  std::size_t end = text.find_first_of(",}", text.find(": ", start));
  // These two values contain commas themselves, so their closing bracket is looked for instead.
  // Adding 1 puts `end` on the comma after it, as for the simple values.
  if (member == "key_storage") end = text.find("},", start) + 1;
  if (member == "endpoints") end = text.find("],", start) + 1;
  if (with.empty() && text[end] == '}') return text.erase(start - 1, end - start + 1);  // with the comma before it
  // Takes the member with its comma. The next member brings its own line break, so the following
  // lines move up by one.
  if (with.empty()) return text.erase(start, end - start + 1);
  // The comma at `end` stays. For `enrolled_at` the line break before the brace is replaced as
  // well, which leaves the brace directly after the new value.
  return text.replace(start, end - start, "\n  \"" + std::string(member) + "\": " + std::string(with));
}

struct BadDevice {
  // Becomes the last part of the test's name, so it must be unique within the table.
  const char* name;
  std::string text;
  std::string error;
};

// Makes every row a test of its own, so one failing row neither hides the others nor needs a
// message to identify it.
class DeviceStateRefuses : public testing::TestWithParam<BadDevice> {};

TEST_P(DeviceStateRefuses, WithItsText) { EXPECT_EQ(error_of(device_state_from_json(GetParam().text)), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceStateRefuses,
    testing::Values(
        BadDevice{"missing_enrolled_at", device_json_with("enrolled_at", ""), "missing field `enrolled_at` at line 23 column 33"},
        BadDevice{"missing_server_key", device_json_with("server_key", ""), "missing field `server_key` at line 24 column 1"},
        BadDevice{"repeated_user", std::string(kDeviceJson).insert(1, "\"user\":\"x\","),
                  "duplicate field `user` at line 4 column 8"},
        BadDevice{"trailing_text", std::string(kDeviceJson) + " x", "trailing characters at line 25 column 3"},
        BadDevice{"not_an_object", "\"device\"", "invalid type: string \"device\", expected struct DeviceState at line 1 column 8"},
        BadDevice{"address_leading_zero", device_json_with("address", "\"10.99.0.02\""),
                  "invalid IPv4 address syntax at line 7 column 25"},
        BadDevice{"address_three_parts", device_json_with("address", "\"10.99.0\""),
                  "invalid IPv4 address syntax at line 7 column 22"},
        BadDevice{"address_part_too_big", device_json_with("gateway", "\"10.99.0.256\""),
                  "invalid IPv4 address syntax at line 8 column 26"},
        BadDevice{"address_as_number", device_json_with("address", "174260226"),
                  "invalid type: integer `174260226`, expected IPv4 address at line 7 column 22"},
        BadDevice{"kind_is_a_bare_string", device_json_with("key_storage", "\"file\""),
                  "invalid type: string \"file\", expected internally tagged enum KeyStorage at line 16 column 23"},
        BadDevice{"unknown_kind", device_json_with("key_storage", R"({"kind":"hsm"})"),
                  "unknown variant `hsm`, expected one of `file`, `ncrypt`, `secure-enclave`, `android-keystore` at line 16 column 31"},
        BadDevice{"kind_missing", device_json_with("key_storage", R"({"name":"k"})"),
                  "missing field `kind` at line 16 column 29"},
        BadDevice{"kind_repeated", device_json_with("key_storage", R"({"kind":"file","kind":"file"})"),
                  "duplicate field `kind` at line 16 column 46"},
        BadDevice{"ncrypt_without_provider", device_json_with("key_storage", R"({"kind":"ncrypt","name":"k"})"),
                  "missing field `provider` at line 16 column 45"},
        BadDevice{"ncrypt_name_repeated",
                  device_json_with("key_storage", R"({"kind":"ncrypt","name":"k","provider":"tpm","name":"k"})"),
                  "duplicate field `name` at line 16 column 73"},
        BadDevice{"unknown_provider", device_json_with("key_storage", R"({"kind":"ncrypt","provider":"hsm","name":"k"})"),
                  "unknown variant `hsm`, expected `tpm` or `software` at line 16 column 62"},
        BadDevice{"android_without_strongbox", device_json_with("key_storage", R"({"kind":"android-keystore","alias":"a"})"),
                  "missing field `strongbox` at line 16 column 56"},
        BadDevice{"kind_array_too_short", device_json_with("key_storage", R"(["ncrypt","tpm"])"),
                  "invalid length 1, expected struct variant KeyStorage::Ncrypt with 2 elements at line 16 column 33"},
        BadDevice{"kind_empty_array", device_json_with("key_storage", "[]"), "missing field `kind` at line 16 column 19"},
        BadDevice{"endpoint_not_text", device_json_with("endpoints", "[5]"),
                  "invalid type: integer `5`, expected a string at line 9 column 17"},
        BadDevice{"code_as_number", device_json_with("verification_code", "5"),
                  "invalid type: integer `5`, expected a string at line 23 column 24"},
        BadDevice{"status_null", device_json_with("status", "null"),
                  "invalid type: null, expected a string at line 22 column 16"},
        BadDevice{"enrolled_at_fraction", device_json_with("enrolled_at", "1.5"),
                  "invalid type: floating point `1.5`, expected i64 at line 24 column 20"},
        BadDevice{"array_of_14", R"(["s","r","u","d","n","10.0.0.2","10.0.0.1",[],"k","c","c",{"kind":"file"},"p","active"])",
                  "invalid length 15, expected struct DeviceState with 16 elements at line 1 column 87"},
        BadDevice{"array_of_15", R"(["s","r","u","d","n","10.0.0.2","10.0.0.1",[],"k","c","c",{"kind":"file"},"p","active",null])",
                  "invalid length 15, expected struct DeviceState with 16 elements at line 1 column 92"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kind decides how the other members are read, yet it may come last, so the members have to be
// collected before any is interpreted. File storage has no fields, which is why even a `name` of
// the wrong type is ignored beside it. In array form the order is fixed, with the kind first.
TEST(DeviceState, KeyStorageMembersInAnyOrder) {
  struct Case {
    std::string_view json;
    KeyStorage expected;
  };
  for (const Case& c : {
           Case{R"({"name":"k","provider":"software","kind":"ncrypt"})", NcryptKeyStorage{NcryptProvider::Software, "k"}},
           Case{R"({"kind":"file","alias":"x","name":5})", FileKeyStorage{}},
           Case{R"({"strongbox":false,"kind":"android-keystore","alias":"a","extra":[1]})",
                AndroidKeystoreKeyStorage{"a", false}},
           Case{R"(["ncrypt","software","k"])", NcryptKeyStorage{NcryptProvider::Software, "k"}},
           Case{R"(["secure-enclave"])", SecureEnclaveKeyStorage{}},
       }) {
    // Reads each form inside a full device text, since the storage is a member of that record.
    auto read = device_state_from_json(device_json_with("key_storage", c.json));
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(read->key_storage, c.expected) << c.json;
  }
}

// The counterpart of the refusal table: forms near the refused ones that must be accepted.
TEST(DeviceState, AcceptsWellFormedAddressesAndFormsWithoutCode) {
  for (std::string_view address : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.200"}) {
    auto read = device_state_from_json(device_json_with("address", "\"" + std::string(address) + "\""));
    ASSERT_TRUE(read) << address << ": " << read.error().to_string();
    // Compares with the text that was read, so it also shows that an accepted address has just one
    // spelling.
    EXPECT_EQ(read->address.to_string(), address);
  }
  // Here the key is missing altogether, which reads the same as null. Leaving out `enrolled_at` is
  // an error instead.
  auto without_code = device_state_from_json(device_json_with("verification_code", ""));
  ASSERT_TRUE(without_code) << without_code.error().to_string();
  EXPECT_EQ(without_code->verification_code, std::nullopt);
  // With 16 elements the array form is complete. The null fills the place of the code, so that -1
  // lands on `enrolled_at`.
  auto array_of_16 = device_state_from_json(
      R"(["s","r","u","d","n","10.0.0.2","10.0.0.1",[],"k","c","c",{"kind":"file"},"p","active",null,-1] )");
  ASSERT_TRUE(array_of_16) << array_of_16.error().to_string();
  EXPECT_EQ(array_of_16->enrolled_at, -1);
  // White space after the closing brace is allowed, while the " x" of the refusal table is not.
  EXPECT_TRUE(device_state_from_json(std::string(kDeviceJson) + " \n\t\r"));
}

// Each text breaks one rule: too few or too many parts, leading zeros, an empty part, a part above
// 255, a trailing space, signs, a hexadecimal prefix, or more than three digits.
TEST(Ipv4Address, ParsesOnlyDottedDecimal) {
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "1..3.4", "256.1.1.1", "1.2.3.4 ",
                               "+1.2.3.4", "1.2.3.-4", "0x1.2.3.4", "1.2.3.1000"}) {
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
  }
  // A zero alone and the maximum 255 lie just inside the limits.
  EXPECT_EQ(Ipv4Address::parse("1.20.0.255")->octets, (std::array<std::uint8_t, 4>{1, 20, 0, 255}));
}

// These texts are what the secret files hold, so a change in key order or number form would show
// here.
TEST(SmallSecretRecords, CompactFormsRoundTrip) {
  WgSecrets wg{"cHJpdmF0ZQ==", "cHNr"};
  EXPECT_EQ(wg_secrets_to_json(wg), R"({"private_key":"cHJpdmF0ZQ==","psk":"cHNr"})");
  EXPECT_EQ(*wg_secrets_from_json(wg_secrets_to_json(wg)), wg);

  // The slash in the key must stay unescaped, as it is a common Base64 character.
  Stored stored{"00112233445566778899aabbccddeeff", "a/b"};
  EXPECT_EQ(stored_key_to_json(stored), R"({"id":"00112233445566778899aabbccddeeff","key":"a/b"})");
  EXPECT_EQ(*stored_key_from_json(stored_key_to_json(stored)), stored);

  // The public key is written as a list of numbers and not as Base64, and each pair as an array of
  // two. With nothing consumed, the `consumed` key is left out entirely. The pair of empty texts
  // shows that such an entry is kept.
  Persisted persisted{"user-1:dev-7", {0, 127, 255}, {{"a2V5", "dmFsdWU="}, {"", ""}}, {}};
  EXPECT_EQ(persisted_to_json(persisted),
            R"({"identity":"user-1:dev-7","signer_public":[0,127,255],"values":[["a2V5","dmFsdWU="],["",""]]})");
  EXPECT_EQ(*persisted_from_json(persisted_to_json(persisted)), persisted);
  // With one entry, the key appears after `values` and the rest of the text is unchanged.
  persisted.consumed = {{"c-1", 12}};
  EXPECT_EQ(persisted_to_json(persisted), R"({"identity":"user-1:dev-7","signer_public":[0,127,255],)"
                                          R"("values":[["a2V5","dmFsdWU="],["",""]],"consumed":{"c-1":12}})");
  EXPECT_EQ(*persisted_from_json(persisted_to_json(persisted)), persisted);

  // Braces nest three deep here: the record, the map and the single pair in it.
  SoftState soft{{{"Y3JlZA", "cGtjczg"}}, 42, {{"Y3JlZA", "c2VjcmV0"}}};
  EXPECT_EQ(soft_state_to_json(soft), R"({"credentials":{"Y3JlZA":"cGtjczg"},"counter":42,"hmac":{"Y3JlZA":"c2VjcmV0"}})");
  EXPECT_EQ(*soft_state_from_json(soft_state_to_json(soft)), soft);
}

// A file with keys this code doesn't know still opens, but reading and saving it again drops them.
// The first text also has its known keys in reverse, and they are written back in declaration
// order.
TEST(SmallSecretRecords, UnknownKeysAreReadAndLost) {
  auto wg = wg_secrets_from_json(R"({"psk":"p","future":{"a":[1,2]},"private_key":"k"})");
  ASSERT_TRUE(wg) << wg.error().to_string();
  EXPECT_EQ(wg_secrets_to_json(*wg), R"({"private_key":"k","psk":"p"})");
  auto stored = stored_key_from_json(R"({"id":"i","key":"k","v":2})");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored_key_to_json(*stored), R"({"id":"i","key":"k"})");
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "read" : result.error().to_string();
}

// The counter takes the full unsigned 32-bit range: 4294967295 is read, while 4294967296 and -1
// are refused. `hmac` may be left out, in array form too, so `[{},7]` is complete, whereas `[{}]`
// lacks the element at index 1 and reports length 1.
TEST(SmallSecretRecords, ReadingRules) {
  struct Case {
    std::string_view json;
    std::string expected;
  };
  for (const Case& c : {
           Case{R"({"credentials":{},"counter":4294967295})", "read"},
           Case{R"({"credentials":{},"counter":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
           Case{R"({"credentials":{},"counter":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
           Case{R"({"counter":1,"hmac":{}})", "missing field `credentials` at line 1 column 23"},
           Case{R"({"credentials":{"a":1},"counter":1})", "invalid type: integer `1`, expected a string at line 1 column 21"},
           Case{R"({"credentials":[],"counter":1})", "invalid type: sequence, expected a map at line 1 column 15"},
           Case{R"([{},7])", "read"},
           Case{R"([{}])", "invalid length 1, expected struct SoftState with 3 elements at line 1 column 4"},
       }) {
    // The JSON itself is the failure message, as these cases have no names.
    EXPECT_EQ(outcome(soft_state_from_json(c.json)), c.expected) << c.json;
  }
  // Keys of a map follow another rule than the fields of a record: a repeat is accepted and the
  // later value wins.
  auto repeated = soft_state_from_json(R"({"credentials":{"a":"1","a":"2"},"counter":0})");
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  EXPECT_EQ(repeated->credentials.at("a"), "2");
  EXPECT_TRUE(repeated->hmac.empty());

  // Each element of the public key must fit a byte, so 255 is read and 256 refused, and Base64
  // text isn't accepted in place of the list. A pair with one element is reported by its length;
  // with three, the reader stops after the second and finds text where the bracket should be.
  for (const Case& c : {
           Case{R"({"identity":"i","signer_public":[0,255],"values":[]})", "read"},
           Case{R"({"identity":"i","signer_public":"AP8=","values":[]})",
                "invalid type: string \"AP8=\", expected a sequence at line 1 column 38"},
           Case{R"({"identity":"i","signer_public":[256],"values":[]})",
                "invalid value: integer `256`, expected u8 at line 1 column 36"},
           Case{R"({"identity":"i","signer_public":[],"values":[["a"]]})",
                "invalid length 1, expected a tuple of size 2 at line 1 column 50"},
           Case{R"({"identity":"i","signer_public":[],"values":[["a","b","c"]]})",
                "trailing characters at line 1 column 55"},
       }) {
    EXPECT_EQ(outcome(persisted_from_json(c.json)), c.expected) << c.json;
  }
  // Confirms that both ends of the byte range arrive unchanged, since the table above only shows
  // that the text is accepted.
  EXPECT_EQ(persisted_from_json(R"({"identity":"i","signer_public":[0,255],"values":[]})")->signer_public,
            (Bytes{0, 255}));
}

TEST(SoftState, SignatureCounterNeverWraps) {
  SoftState state;
  // One below the maximum, so the first call reaches the last usable value and the second has
  // nowhere to go.
  state.counter = std::numeric_limits<std::uint32_t>::max() - 1;
  auto last = advance_signature_counter(state);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::numeric_limits<std::uint32_t>::max());
  auto refused = advance_signature_counter(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the signature counter is exhausted");
  // The refused call must leave the counter at its maximum, so later calls are refused as well.
  EXPECT_EQ(state.counter, std::numeric_limits<std::uint32_t>::max());
}

// Only a missing state file starts empty; one that is there but unreadable or
// damaged must not, or the next save would drop every credential.
TEST(SoftState, OnlyAMissingFileStartsEmpty) {
  // The process id keeps test runs that happen side by side out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("soft-state-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same id may have left, since a leftover state file would
  // spoil the first check.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(create_private_folder(folder));
  const auto path = folder / "state.json";

  // Nothing has been written yet, so the file is missing and the empty state is the right answer.
  auto missing = soft_state_from_file(read_file(path));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(*missing, SoftState{});

  ASSERT_TRUE(write_file(path, std::string_view(R"({"credentials":{"id":"key"},"counter":7})")));
  auto saved = soft_state_from_file(read_file(path));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->counter, 7u);
  EXPECT_EQ(saved->credentials.at("id"), "key");

  // The same text without its final brace. Both values are complete, yet the state must be refused
  // and not taken as far as it goes; the error stands at column 39, the last character.
  ASSERT_TRUE(write_file(path, std::string_view(R"({"credentials":{"id":"key"},"counter":7)")));
  auto damaged = soft_state_from_file(read_file(path));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().to_string(), "EOF while parsing an object at line 1 column 39");

  // The file has to go first, as a directory can't be created under a name that is taken.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // there, but not readable as a file
  // The path exists but can't be read as a file, so the result must be an error and not the empty
  // state given for a missing one.
  EXPECT_FALSE(soft_state_from_file(read_file(path)));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vor
