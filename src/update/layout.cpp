/*
 * Answers by exact, case-sensitive search which names a package may hold and which are programs,
 * and fills in the values for Linux.
 */
#include "update/layout.h"

#include <algorithm>

namespace vor::update {

bool PackageLayout::allows(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool PackageLayout::is_executable(std::string_view name) const {
  return std::find(executable_names.begin(), executable_names.end(), name) != executable_names.end();
}

PackageLayout linux_layout() {
  PackageLayout layout;
  layout.platform = "linux";
  layout.description_prefix = "client_linux";
  layout.names = {"vorlith", "LICENSES.txt"};
  layout.main_executable = "vorlith";
  layout.executable_names = {"vorlith"};
  // A lambda without captures converts to the plain function pointer, so it reads the layout from
  // self, which stays right for a copied layout.
  layout.expected_signer = [](const PackageLayout& self, std::string_view name,
                              std::string_view publisher) -> std::optional<std::string> {
    if (name == self.main_executable) return std::string(publisher);
    return std::nullopt;
  };
  return layout;
}

}  // namespace vor::update
