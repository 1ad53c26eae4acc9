// The CBOR reader on arbitrary bytes, in both modes: it must fail cleanly, and
// whatever it accepts in canonical mode must encode back to the same bytes.
#include <cstdlib>

#include "identity/cbor/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vor::ByteView input(data, size);
  if (auto lenient = vor::cbor::decode(input)) {
    const vor::Bytes encoded = vor::cbor::encode(*lenient);
    auto again = vor::cbor::decode(encoded, {.canonical = true});
    if (!again || !(*again == *lenient)) std::abort();
  }
  if (auto canonical = vor::cbor::decode(input, {.canonical = true})) {
    if (vor::cbor::encode(*canonical) != vor::Bytes(input.begin(), input.end())) std::abort();
  }
  (void)vor::cbor::decode_prefix(input);
  return 0;
}
