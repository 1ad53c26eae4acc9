// Signed release descriptions: the built-in key that checks them, the text
// format (key=value lines), version numbers and the updater's error type.
#pragma once

#include <compare>
#include <tuple>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::update {

// Every failure of the updater that is its own (not a server or file error).
struct UpdateError {
  enum class Kind { BadKey, BadSignature, Malformed, Rollback, SizeMismatch, HashMismatch, UnexpectedFile };
  Kind kind;
  std::string payload;  // Malformed's detail, UnexpectedFile's name

  // The text the user sees: "release description invalid: line hello".
  std::string display() const;
  // The diagnostic name: BadKey, Malformed("line hello").
  std::string diagnostic() const;
  Error to_error() const { return Error(display()); }
  bool operator==(const UpdateError&) const = default;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> malformed(std::string detail) {
  return std::unexpected(UpdateError{UpdateError::Kind::Malformed, std::move(detail)});
}

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
  // "0.2.41"
  std::string to_string() const;
};

// Three parts of 1 to 5 digits without leading zeros; else Malformed("version TEXT").
UpdateResult<ReleaseVersion> parse_release_version(std::string_view text);

// 1 to 128 bytes, no "..", a letter or digit first, then letters, digits, "-", "." and "_".
bool is_package_file_name(std::string_view text);

struct ClientPackage {
  ReleaseVersion version;
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  bool operator==(const ClientPackage&) const = default;
};

// An instant with the offset it was written in; compared as instants.
struct PublishedTime {
  std::int64_t seconds = 0;    // since 1970 UTC, rounded down
  std::uint32_t nanos = 0;     // the first nine fraction digits
  auto operator<=>(const PublishedTime& other) const {
    return std::tie(seconds, nanos) <=> std::tie(other.seconds, other.nanos);
  }
  bool operator==(const PublishedTime&) const = default;
};

// RFC 3339 with its offset ("2031-03-07T09:05:03.25+01:00"); second 60 and
// dates that do not exist are refused.
std::optional<PublishedTime> parse_published_time(std::string_view text);

struct ReleaseDescription {
  std::string channel;
  std::string severity;
  PublishedTime published;
  std::string notes;
  std::optional<ReleaseVersion> min_server_for_client;
  // By description prefix: "client_win", "client_mac", "client_android", "client_linux".
  std::optional<ClientPackage> win, mac, android, linux_client;
};

// The package of a description prefix; none for a prefix it does not know.
std::optional<ClientPackage> package_for(const ReleaseDescription& description, std::string_view prefix);

// The Ed25519 public key that release descriptions are signed with.
struct VerifyKey {
  Bytes raw;  // 32 bytes, a point on the curve
};

// The 113-character PEM of a 44-byte SubjectPublicKeyInfo; else BadKey.
UpdateResult<VerifyKey> parse_release_key_pem(std::string_view pem);

// The signature first (64 bytes, over the exact bytes); nothing of the text
// is read before it verifies. Then the format's checks, first failure wins.
UpdateResult<ReleaseDescription> verify_release_description(const VerifyKey& key, ByteView description,
                                                            ByteView signature);

}  // namespace vor::update
