// Enrollment links and their JSON payloads: every input gives a link or an
// error, never a crash.
#include <string_view>

#include "tunnel/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vor::tunnel::parse_enrollment_link(text);
  (void)vor::tunnel::read_enrollment_link_json(vor::ByteView(data, size));
  return 0;
}
