// Everything the TPM (or a stored key blob, or the server's credential) can
// hand the parsers: the first byte picks the reader, the rest is its input.
// For the paging and NV readers the input is cut into scripted responses.
#include <cstddef>
#include <cstdint>

#include "identity/tpm/scripted_tpm.h"
#include "identity/tpm/tpm.h"

namespace {

using namespace vor;
using namespace vor::tpm;

// Cuts the input into responses: a 2-byte length, then that many bytes.
void script(ScriptedTpm& tpm, ByteView data) {
  while (data.size() >= 2) {
    std::size_t n = std::min<std::size_t>(load_be16(data.data()), data.size() - 2);
    tpm.answer(Bytes(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(n)));
    data = data.subspan(2 + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  ByteView data(bytes + 1, size - 1);
  switch (bytes[0] % 8) {
    case 0:
      (void)parse_tpm_response(data);
      break;
    case 1: {
      ScriptedTpm tpm;
      script(tpm, data);
      (void)tpm_get_handles(tpm, 0x81010000, 0x810100FF);
      break;
    }
    case 2: {
      ScriptedTpm tpm;
      script(tpm, data);
      (void)tpm_nv_read(tpm, 0x01C00002);
      break;
    }
    case 3:
      (void)split_certificates(data);
      break;
    case 4:
      (void)parse_tpmt_public(data);
      (void)tpm_object_name(data);
      break;
    case 5:
      (void)parse_tpms_attest(data);
      break;
    case 6:
      (void)parse_credential(data);
      break;
    case 7: {
      // A certified key and its certification, split at the first byte.
      std::size_t cut = data.empty() ? 0 : data[0] % data.size();
      (void)check_certified_key(Bytes(65, 4), data.subspan(0, cut), data.subspan(cut), Bytes(32, 0));
      break;
    }
  }
  return 0;
}
