// Small text helpers shared by error and log messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vor {

// The texts with `separator` between them; "" for none.
std::string joined(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace vor
