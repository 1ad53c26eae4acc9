// Trimming of Unicode white space, as keys and links are read.
#pragma once

#include <string_view>

namespace vor::tunnel {

std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vor::tunnel
