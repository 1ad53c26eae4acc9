// Diagnostic forms of the device-key types, for logs and TLS diagnostics
// only, never shown to the user. They name the type and never print key
// material.
#pragma once

#include <string>

namespace vor {

enum class DeviceKeyForm { Software, Ncrypt, SecureEnclaveSigning, SecureEnclaveAgreement };

// SoftwareKey, NcryptKey, SecureEnclaveKey(SeKey(Signing)), SecureEnclaveKey(SeKey(Agreement))
std::string diagnostic(DeviceKeyForm form);

}  // namespace vor
