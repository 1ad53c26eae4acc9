/*
 * Checks which TCTI string default_tcti picks when VORLITH_TPM_TCTI is unset, empty or set; no TPM
 * is opened.
 */
#include "platform/tpm/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vor::platform {
namespace {

TEST(DefaultTcti, TheKernelsDeviceUnlessTheVariableNamesAnother) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "device:/dev/tpmrm0"},
      {"", "device:/dev/tpmrm0"},
      {"swtpm:host=127.0.0.1,port=2321", "swtpm:host=127.0.0.1,port=2321"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VORLITH_TPM_TCTI", c.value, 1);
    } else {
      unsetenv("VORLITH_TPM_TCTI");
    }
    EXPECT_EQ(default_tcti(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last case's value would otherwise still
  // be there for later tests.
  unsetenv("VORLITH_TPM_TCTI");
}

}  // namespace
}  // namespace vor::platform
