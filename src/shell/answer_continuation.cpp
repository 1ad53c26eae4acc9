/*
 * Hashes an answer without its last byte and, in the same pass, finds out whether its beginning
 * matches the length and digest offered.
 */
#include "shell/answer_continuation.h"

#include <charconv>

#include "base/base64.h"
#include "crypto/hash.h"

namespace vor::shell {
namespace {

struct Offer {
  std::size_t length = 0;
  std::string_view digest;
};

// "<length> <digest>": a length of one byte or more, and a SHA-256 in hex.
std::optional<Offer> read_offer(std::string_view offer) {
  std::size_t space = offer.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  Offer read;
  auto [end, fault] = std::from_chars(offer.data(), offer.data() + space, read.length);
  // The number must fill everything before the space, so "12x" fails on the end pointer and an
  // overflowing length on the error code.
  if (fault != std::errc() || end != offer.data() + space || read.length == 0) return std::nullopt;
  read.digest = offer.substr(space + 1);
  if (read.digest.size() != 64) return std::nullopt;
  return read;
}

}  // namespace

Continuation continue_answer(std::string_view offer, std::string_view answer) {
  const std::size_t held = answer.empty() ? 0 : answer.size() - 1;
  Continuation result;
  crypto::Sha256 hash;
  std::size_t hashed = 0;
  // A length below answer.size() is at most held, so the later subtraction cannot wrap. For a
  // 23-byte answer, 22 is the largest length accepted.
  if (auto read = read_offer(offer); read && read->length < answer.size()) {
    hash.update(as_bytes(answer.substr(0, read->length)));
    hashed = read->length;
    if (to_hex(hash.digest_so_far()) == read->digest) result.from = read->length;
  }
  hash.update(as_bytes(answer.substr(hashed, held - hashed)));
  result.digest = to_hex(hash.finish());
  return result;
}

}  // namespace vor::shell
