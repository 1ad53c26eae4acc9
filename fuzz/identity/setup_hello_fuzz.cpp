// The first-setup hello answer as the console sends it: any text either
// fails to read or gives a check whose pin is the digest it names, and whose
// optional members took their defaults where they were not usable.
#include <cstdlib>
#include <limits>

#include "base/bytes.h"
#include "identity/first_setup/first_setup.h"
#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vor;
  auto document = json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  auto hello = identity::read_setup_hello(*document);
  if (!hello) return 0;
  if (hello->iterations < identity::kSetupMinIterations || hello->iterations > identity::kSetupMaxIterations)
    std::abort();
  if (hello->check.ca_pin != to_hex(hello->authority_digest) || hello->authority_digest.size() != 32) std::abort();
  (void)net::parse_server_name(hello->check.rp_id);
  return 0;
}
