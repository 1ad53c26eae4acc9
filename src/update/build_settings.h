// The release settings of this build, fixed at configure time: the release
// key, the roots that code signatures must chain to, and the publisher's
// name. A build without them has no updater.
#pragma once

#include <optional>
#include <string_view>

namespace vor::update {

struct BuildSettings {
  std::string_view release_key_pem;
  std::string_view code_signing_roots_pem;
  std::string_view publisher_name;
};

std::optional<BuildSettings> build_settings();

}  // namespace vor::update
