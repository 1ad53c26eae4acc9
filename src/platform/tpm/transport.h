// The way to a TPM 2.0: whole command buffers in, whole response buffers out.
// The real TPM is reached through the TSS2 TCTI loader, so any TCTI string
// ("device:/dev/tpmrm0", "swtpm:host=127.0.0.1,port=2321", ...) selects it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::platform {

// The kernel's resource manager: it keeps transient objects per connection,
// so several programs can use the TPM at once.
inline constexpr std::string_view kDefaultTcti = "device:/dev/tpmrm0";

// The TPM this process uses: the TCTI string in VORLITH_TPM_TCTI when it is
// set and not empty (a machine whose TPM is not the kernel's device, or a
// software TPM), else kDefaultTcti.
std::string default_tcti();

// The largest response a TPM sends for the commands we use.
inline constexpr std::size_t kMaxTpmResponse = 4096;

class TpmTransport {
 public:
  virtual ~TpmTransport() = default;
  // Sends one command and waits for its whole response. Safe to call from
  // several threads: commands are sent one at a time.
  virtual Result<Bytes> submit(ByteView command) = 0;
};

// Opens the TPM that the TCTI string names.
Result<std::shared_ptr<TpmTransport>> open_tpm(std::string_view tcti);

}  // namespace vor::platform
