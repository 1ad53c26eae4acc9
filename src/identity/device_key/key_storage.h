// Where a device key lives: the kinds that device.json records.
#pragma once

#include "records/records.h"

namespace vor::identity {

using vor::AndroidKeystoreKeyStorage;
using vor::FileKeyStorage;
using vor::KeyStorage;
using vor::NcryptKeyStorage;
using vor::NcryptProvider;
using vor::SecureEnclaveKeyStorage;

}  // namespace vor::identity
