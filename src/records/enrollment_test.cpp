/*
 * Pins the exact JSON written for enrollment requests and the results of reading responses. The
 * writing tests compare whole texts, so key order and left-out keys count. The reading tests run
 * tables of bodies through outcome, which reduces each Result to one string; response_with derives
 * most of the enrollment bodies from a single valid one. Error columns depend on the length of
 * that sample, so editing it shifts the expected numbers.
 */
#include "records/enrollment.h"

#include <gtest/gtest.h>

#include <string>

namespace vor {
namespace {

// Gives "read" for success or the error text for failure, so one table can hold both kinds of
// expectation for any record type.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "read" : result.error().to_string();
}

// The three optional members are absent, which makes this the shortest form and the base for the
// fuller request.
EnrollRequest plain_request() {
  return EnrollRequest{"-----BEGIN CERTIFICATE REQUEST-----\nMII\n-----END CERTIFICATE REQUEST-----\n",
                       "laptop", "Linux", "0.1.0", "d2cta2V5", "tpm", std::nullopt, std::nullopt, std::nullopt};
}

TEST(EnrollRequest, OptionalKeysAreLeftOut) {
  EXPECT_EQ(enroll_request_to_json(plain_request()),
            R"({"csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\nMII\n-----END CERTIFICATE REQUEST-----\n",)"
            R"("hostname":"laptop","os":"Linux","client_version":"0.1.0","wg_public_key":"d2cta2V5","key_storage":"tpm"})");
  EnrollRequest request = plain_request();
  request.attestation = TpmActivationProof{"s", "YQ==", "Yg==", "Yw==", "ZA=="};
  request.attestation_error = "no \"EK\"";
  // The list is present but empty, so the key must still appear, with [] as its value.
  request.android_attestation = std::vector<std::string>{};
  // Both texts agree up to the closing brace of the plain one. Cutting at its size less one leaves
  // only what the optional members add, starting with the comma that stands where the brace was.
  EXPECT_EQ(enroll_request_to_json(request).substr(enroll_request_to_json(plain_request()).size() - 1),
            R"(,"attestation":{"session_id":"s","activated_secret":"YQ==","key_public":"Yg==","certify_info":"Yw==",)"
            R"("certify_signature":"ZA=="},"attestation_error":"no \"EK\"","android_attestation":[]})");
  EXPECT_EQ(tpm_activation_proof_to_json(*request.attestation),
            R"({"session_id":"s","activated_secret":"YQ==","key_public":"Yg==","certify_info":"Yw==","certify_signature":"ZA=="})");
}

TEST(AttestRequests, WrittenForms) {
  EXPECT_EQ(attest_start_request_to_json(AttestStartRequest{std::nullopt, {}, "ZWs=", "YWs="}),
            R"({"ek_public":"ZWs=","ak_public":"YWs="})");
  EXPECT_EQ(attest_start_request_to_json(AttestStartRequest{"Y2VydA==", {"MQ==", "Mg=="}, "ZWs=", "YWs="}),
            R"({"ek_certificate":"Y2VydA==","ek_chain":["MQ==","Mg=="],"ek_public":"ZWs=","ak_public":"YWs="})");
  EXPECT_EQ(attest_rebind_request_to_json(AttestRebindRequest{"s1", "YWs="}), R"({"session_id":"s1","ak_public":"YWs="})");
}

constexpr std::string_view kResponse =
    R"({"device_id":"dev-7","status":"pending","verification_code":"482-193","certificate_pem":"C","ca_pem":"A",)"
    R"("address":"10.99.0.2","psk":"cHNr","server_key":"c2s=","gateway":"10.99.0.1","key_protection":"tpm-attested"})";

// Replaces the value of one key in kResponse, or removes the key when the value is empty. The new
// value is inserted as raw JSON, so a string needs its own quotes. The key must be present,
// because the result of find is used unchecked.
std::string response_with(std::string_view key, std::string_view value) {
  const std::string text(kResponse);
  const std::string name = std::string("\"").append(key).append("\":");
  const std::size_t start = text.find(name);
  // The old value ends at the next comma or brace, which holds because no value in kResponse
  // contains either character.
  std::size_t end = text.find_first_of(",}", start + name.size());
  // The comma after the value goes with the key. Removing "psk" drops 13 characters, and the
  // 214-character sample becomes 201 long, which is the column expected for the missing field.
  if (value.empty()) return text.substr(0, start) + text.substr(text[end] == ',' ? end + 1 : end);
  return text.substr(0, start) + name + std::string(value) + text.substr(end);
}

TEST(EnrollResponse, ReadingTable) {
  auto read = enroll_response_from_json(kResponse);
  ASSERT_TRUE(read) << read.error().to_string();
  // Compares every member at once, including the two addresses in parsed form.
  EXPECT_EQ(*read, (EnrollResponse{"dev-7", "pending", "482-193", "C", "A", *Ipv4Address::parse("10.99.0.2"), "cHNr",
                                   "c2s=", *Ipv4Address::parse("10.99.0.1"), "tpm-attested"}));
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // A missing field is reported at the closing brace and a wrong value at its last character:
  // replacing device_id with 7 puts that digit at column 14. The array form is read by position,
  // and its nine values fall one short of the ten required.
  for (const Case& c : {
           Case{"code_null", response_with("verification_code", "null"), "read"},
           Case{"code_missing", response_with("verification_code", ""), "read"},
           Case{"psk_missing", response_with("psk", ""), "missing field `psk` at line 1 column 201"},
           Case{"extra_key", std::string(kResponse).insert(1, R"("future":{"a":[true]},)"), "read"},
           Case{"address_three_numbers", response_with("address", "\"10.99.0\""),
                "invalid IPv4 address syntax at line 1 column 124"},
           Case{"address_as_number", response_with("gateway", "1"),
                "invalid type: integer `1`, expected IPv4 address at line 1 column 171"},
           Case{"device_id_number", response_with("device_id", "7"),
                "invalid type: integer `7`, expected a string at line 1 column 14"},
           Case{"short_array", R"(["d","s",null,"c","a","10.0.0.2","p","k","10.0.0.1"])",
                "invalid length 9, expected struct EnrollResponse with 10 elements at line 1 column 52"},
           Case{"text_after", std::string(kResponse) + "x", "trailing characters at line 1 column 215"},
       }) {
    EXPECT_EQ(outcome(enroll_response_from_json(c.json)), c.expected) << c.name;
  }
  // The table shows only that null is accepted; this checks that it leaves the optional empty and
  // not holding some text.
  EXPECT_EQ(enroll_response_from_json(response_with("verification_code", "null"))->verification_code, std::nullopt);
}

TEST(AttestResponses, ReadingTable) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // A repeated key is refused as soon as its name has been read: the second "session_id" ends at
  // column 30, before its value.
  for (const Case& c : {
           Case{R"({"session_id":"s","credential":"Y3I=","nonce":"bg=="})", "read"},
           Case{R"({"session_id":"s","credential":"not base64 is not our concern","nonce":""})", "read"},
           Case{R"({"session_id":"s","session_id":"t","credential":"c","nonce":"n"})",
                "duplicate field `session_id` at line 1 column 30"},
           Case{R"({"session_id":"s","nonce":"n"})", "missing field `credential` at line 1 column 30"},
           Case{R"(["s","c"])", "invalid length 2, expected struct AttestStartResponse with 3 elements at line 1 column 9"},
       }) {
    EXPECT_EQ(outcome(attest_start_response_from_json(c.json)), c.expected) << c.json;
  }
  EXPECT_EQ(*attest_rebind_response_from_json(R"({"credential":"Y3I="})"), (AttestRebindResponse{"Y3I="}));
  // Even a record with one member can be read from an array, so an empty one fails on length and
  // not on type.
  EXPECT_EQ(outcome(attest_rebind_response_from_json("[]")),
            "invalid length 0, expected struct AttestRebindResponse with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace vor
