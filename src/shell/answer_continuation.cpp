#include "shell/answer_continuation.h"

#include <charconv>

#include "base/base64.h"
#include "crypto/hash.h"

namespace vor::shell {
namespace {

std::string digest_of(std::string_view bytes) { return to_hex(crypto::sha256(as_bytes(bytes))); }

}  // namespace

std::string held_digest(std::string_view answer) {
  return digest_of(answer.substr(0, answer.empty() ? 0 : answer.size() - 1));
}

std::optional<std::size_t> continues_at(std::string_view offer, std::string_view answer) {
  std::size_t space = offer.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::size_t length = 0;
  auto [end, fault] = std::from_chars(offer.data(), offer.data() + space, length);
  if (fault != std::errc() || end != offer.data() + space) return std::nullopt;
  std::string_view digest = offer.substr(space + 1);
  if (length == 0 || length >= answer.size() || digest.size() != 64) return std::nullopt;
  if (digest_of(answer.substr(0, length)) != digest) return std::nullopt;
  return length;
}

}  // namespace vor::shell
