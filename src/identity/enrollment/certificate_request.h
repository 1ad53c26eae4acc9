// The enrollment's certificate signing request (PKCS#10): the device name as
// the only subject attribute, no extensions or attributes, signed through
// the device key so that a TPM key never leaves the TPM.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/device_key/device_key.h"

namespace vor::identity {

// PEM with the label "CERTIFICATE REQUEST".
Result<std::string> certificate_request_pem(const DeviceKey& key, std::string_view common_name);

}  // namespace vor::identity
