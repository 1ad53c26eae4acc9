// A long JSON answer of the byte route goes as the rest of the page's last
// one when it begins with that one's bytes: a message appended to a
// conversation of 10 000 otherwise sends all of them again, and the page's
// thread spends about 10 ms per MB receiving them.
//
// The page offers what it holds in the request header "x-vorlith-known":
// "<length> <digest>", the length of its last answer but the last byte (a
// list's closing bracket, where an appended entry goes) and the digest of
// those bytes that came with it in "x-vorlith-digest". An answer that begins
// with them goes as its bytes past them, marked "x-vorlith-continues:
// <length>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vor::shell {

// Answers shorter than this go whole, without a digest.
inline constexpr std::size_t kContinuableAnswer = 64 * 1024;

// The digest of the answer but its last byte, in lower-case hex.
std::string held_digest(std::string_view answer);

// The length of the answer's beginning that the page holds, from its offer;
// nullopt when the offer is malformed, leaves nothing of the answer to send,
// or its digest is not that of the answer's first bytes.
std::optional<std::size_t> continues_at(std::string_view offer, std::string_view answer);

}  // namespace vor::shell
