/*
 * Pins exact diagnostic texts, for device key forms and for error records with quoted, escaped
 * strings.
 */
#include "records/diagnostic.h"

#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "base/error.h"

namespace vor {
namespace {

TEST(Diagnostic, DeviceKeysNameTheirTypeOnly) {
  EXPECT_EQ(diagnostic(DeviceKeyForm::Software), "SoftwareKey");
  EXPECT_EQ(diagnostic(DeviceKeyForm::Ncrypt), "NcryptKey");
  EXPECT_EQ(diagnostic(DeviceKeyForm::SecureEnclaveSigning), "SecureEnclaveKey(SeKey(Signing))");
  EXPECT_EQ(diagnostic(DeviceKeyForm::SecureEnclaveAgreement), "SecureEnclaveKey(SeKey(Agreement))");
  // A finished diagnostic can be the inner text of another wrapper, which adds parentheses but no
  // quotes.
  EXPECT_EQ(debug_wrapper("TlsKey", diagnostic(DeviceKeyForm::Software)), "TlsKey(SoftwareKey)");
}

TEST(Diagnostic, ErrorsInTheRecordNotation) {
  // An absent optional prints None and a present one Some("x"), while a plain string has quotes
  // alone.
  EXPECT_EQ((ApiError{404, "bad_request", std::nullopt, "x"}.diagnostic()),
            R"(ApiError { status: 404, code: "bad_request", field: None, reason: Some("x") })");
  EXPECT_EQ((ApiError{65535, "", "name", std::nullopt}.diagnostic()),
            R"(ApiError { status: 65535, code: "", field: Some("name"), reason: None })");
  // The input holds a real newline and tab; the raw expected string holds their backslash escapes.
  EXPECT_EQ((KeyError{"key_timeout", "line\none \"quoted\"\t\\"}.diagnostic()),
            R"(KeyError { code: "key_timeout", detail: "line\none \"quoted\"\t\\" })");
  EXPECT_EQ(debug_record("AnyCertificate", {}), "AnyCertificate");
}

}  // namespace
}  // namespace vor
