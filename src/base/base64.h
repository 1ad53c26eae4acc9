// Base64 in its two strict forms, and lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor {

// Standard alphabet ("+", "/"), "=" padding written.
std::string encode_base64(ByteView bytes);
// Standard alphabet; padding required, no white space, the unused low bits
// of the last symbol must be zero. Errors: "Invalid symbol {byte}, offset
// {i}.", "Invalid input length.", "Invalid padding", "Invalid last symbol
// {byte}, offset {i}.".
Result<Bytes> decode_base64(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding written.
std::string encode_base64url(ByteView bytes);
// URL-safe alphabet, no padding accepted, otherwise as strict as decode_base64.
Result<Bytes> decode_base64url_strict(std::string_view text);
// Trailing "=" removed, then decode_base64url_strict; any failure is
// "invalid base64url".
Result<Bytes> decode_base64url(std::string_view text);

std::string to_hex(ByteView bytes);
// Upper or lower case, an even number of digits; else "invalid hex".
Result<Bytes> from_hex(std::string_view text);

}  // namespace vor
