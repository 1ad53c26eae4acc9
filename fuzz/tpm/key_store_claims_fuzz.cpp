// The key store's structures as stored or relayed bytes bring them: the first
// byte picks the reader, the rest is its input. A claim that parses is also
// checked against a fixed device key and nonce, and an attestation key's
// public area cut from the front of the input is searched for in the rest.
#include <cstddef>
#include <cstdint>

#include "identity/tpm/claims.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace vor;
  using namespace vor::tpm;
  if (size == 0) return 0;
  const ByteView data(bytes + 1, size - 1);
  switch (bytes[0] % 6) {
    case 0:
      (void)parse_pcp_key_blob(data);
      break;
    case 1:
      (void)parse_certificate_store(data);
      break;
    case 2:
      (void)parse_rsa_public_blob("endorsement key", data);
      break;
    case 3:
      (void)parse_identity_binding(data);
      break;
    case 4:
      if (auto claim = parse_kast_claim(data)) (void)verify_kast_claim(*claim, Bytes(65, 4), Bytes(32, 0));
      break;
    case 5: {
      const std::size_t cut = data.empty() ? 0 : data[0] % data.size();
      if (auto area = parse_tpmt_public(data.subspan(0, cut)))
        (void)verify_aik_signature(data.subspan(cut), *area, {Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut))});
      break;
    }
  }
  return 0;
}
