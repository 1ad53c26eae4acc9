// The message and GroupInfo decoders: any input decodes or is refused, and
// whatever decodes encodes back to the same bytes.
#include <cstdlib>

#include "mls/mls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vor::mls;
  vor::ByteView input(data, size);
  if (auto message = decode<MlsMessage>(input)) {
    if (encode(*message) != vor::Bytes(input.begin(), input.end())) std::abort();
    if (const GroupInfo* info = std::get_if<GroupInfo>(&message->message)) {
      if (const Extension* tree = find_extension(info->extensions, extension_type::ratchet_tree)) {
        if (auto decoded = RatchetTree::decode(tree->extension_data)) (void)decoded->verify_parent_hashes();
      }
    }
  }
  (void)RatchetTree::decode(input);
  return 0;
}
