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

struct Continuation {
  std::string digest;               // of the answer but its last byte, in lower-case hex
  std::optional<std::size_t> from;  // where the rest the page lacks begins, when it holds the beginning
};

// The answer's digest, and whether it continues what the page offers (one
// pass over the answer). No `from` when the offer is malformed, leaves
// nothing of the answer to send, or its digest is not that of the answer's
// first bytes.
Continuation continue_answer(std::string_view offer, std::string_view answer);

}  // namespace vor::shell
