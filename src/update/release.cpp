/*
 * Turns a signed release description into a checked ReleaseDescription. parse_release_key_pem
 * makes the key, and verify_release_description checks the signature over the raw bytes before it
 * reads them as key=value lines. The lines go into a map, from which the fields and one optional
 * package per platform are taken by the small parsers here. The first bad field refuses the whole
 * description, with an error that names it.
 */
#include "update/release.h"

#include <sodium.h>

#include <chrono>
#include <map>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/ec.h"

namespace vor::update {
namespace {

constexpr std::size_t kMaxDescription = 65536;
// The decoded release key must begin with exactly these bytes; the key itself follows them.
constexpr std::uint8_t kSpkiHeader[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lines at "\n", a final "\r" of each dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. A newline at the very end adds
  // no empty line, while empty lines in between are kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

using Entries = std::map<std::string, std::string, std::less<>>;

// Null when the key is missing. The pointer is into the map and holds as long as that entry stays.
const std::string* entry(const Entries& entries, std::string_view key) {
  const auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

// Decimal digits with at most one leading plus: "+5" gives 5, while "+" alone, a minus or a space
// gives nothing.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // just fits the 64 bits, and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

UpdateResult<std::optional<ClientPackage>> read_client_package(const Entries& entries, const std::string& prefix) {
  const std::string* version_text = entry(entries, prefix + "_version");
  // The version key alone decides whether the platform has a package. Without it the result is
  // empty and not an error; with it, the file, digest and size must all be there and valid.
  if (!version_text) return std::optional<ClientPackage>();
  auto version = parse_release_version(*version_text);
  if (!version) return std::unexpected(version.error());
  ClientPackage package;
  package.version = *version;

  const std::string* file = entry(entries, prefix + "_file");
  if (!file || !is_package_file_name(*file)) return malformed(prefix + "_file");
  package.file = *file;

  const std::string* digest = entry(entries, prefix + "_sha256");
  // A missing digest becomes an empty string, which the length test below refuses. Capitals are
  // lowered first, so the stored digest has one form.
  std::string lowered = digest ? *digest : std::string();
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool hex = lowered.size() == 64 && lowered.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return malformed(prefix + "_sha256");
  package.sha256 = std::move(lowered);

  const std::string* size_text = entry(entries, prefix + "_size");
  const auto size = size_text ? parse_size(*size_text) : std::nullopt;
  // A missing, unreadable and zero size all give the same error.
  if (!size || *size == 0) return malformed(prefix + "_size");
  package.size = *size;
  return std::optional<ClientPackage>(std::move(package));
}

// Checks the length itself, so callers may pass a position past the end and get nothing.
std::optional<int> two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return std::nullopt;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

// The switch has no default, so a compiler's switch warning can point out a Kind added without a
// text. The return after it only serves values outside the enumeration.
std::string UpdateError::display() const {
  switch (kind) {
    case Kind::BadKey: return "release key unreadable";
    case Kind::BadSignature: return "release signature invalid";
    case Kind::Malformed: return "release description invalid: " + payload;
    case Kind::Rollback: return "release description older than the last accepted one (anti-rollback)";
    case Kind::SizeMismatch: return "archive size differs";
    case Kind::HashMismatch: return "archive SHA-256 differs";
    case Kind::UnexpectedFile: return "unexpected file in archive: " + payload;
  }
  return {};
}

// Gives the name of the kind, with the payload in quotes where there is one, as in
// Malformed("channel"). The payload isn't escaped.
std::string UpdateError::diagnostic() const {
  switch (kind) {
    case Kind::BadKey: return "BadKey";
    case Kind::BadSignature: return "BadSignature";
    case Kind::Malformed: return "Malformed(\"" + payload + "\")";
    case Kind::Rollback: return "Rollback";
    case Kind::SizeMismatch: return "SizeMismatch";
    case Kind::HashMismatch: return "HashMismatch";
    case Kind::UnexpectedFile: return "UnexpectedFile(\"" + payload + "\")";
  }
  return {};
}

std::string ReleaseVersion::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Takes one part per round up to the next dot: "0.2.41" gives 0, 2 and 41. Two parts, four parts
// or a dot at the end are refused, and the error carries the whole text.
UpdateResult<ReleaseVersion> parse_release_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  std::string_view rest = text;
  bool good = true;
  while (good) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // Five digits at most keep a part at 99999 or below, so the sum below can't overflow. A
    // leading zero is refused except in "0" itself, which leaves one spelling for each version.
    good = count < 3 && !part.empty() && part.size() <= 5 && !(part.size() > 1 && part.front() == '0');
    for (char c : part) good = good && is_digit(c);
    if (!good) break;
    std::uint32_t value = 0;
    for (char c : part) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!good || count != 3) return malformed("version " + std::string(text));
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

// Accepts a single plain file name: no slash can occur, and the first character can't be a dot or
// a dash. A dot is allowed later, so ".." needs its own test.
bool is_package_file_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.find("..") != std::string_view::npos) return false;
  if (!is_alnum(text.front())) return false;
  for (char c : text.substr(1))
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Reads a time with its zone into UTC seconds since 1970 and nanoseconds. The fixed part is 19
// characters and the zone at least one more, hence the minimum of 20, which also makes the fixed
// positions valid to index.
std::optional<PublishedTime> parse_published_time(std::string_view text) {
  // YYYY-MM-DD?HH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  for (std::size_t at : {0u, 1u, 2u, 3u})
    if (!is_digit(text[at])) return std::nullopt;
  const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  const auto month = two_digits(text, 5), day = two_digits(text, 8);
  const auto hour = two_digits(text, 11), minute = two_digits(text, 14), second = two_digits(text, 17);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  // A second of 60 is refused, so leap seconds can't be given.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows the length of each month and leap years, so 30 February fails here.
  if (!date.ok()) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    // The weight of the first fraction digit in nanoseconds: ".25" gives 200000000 + 50000000.
    // After nine digits the weight reaches 0, so further digits are read but add nothing.
    std::uint32_t scale = 100000000;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
    }
    // A dot must have at least one digit after it.
    if (at == digits_start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    // The zone has the form +HH:MM. Once the minutes at at + 4 are found, the text is long enough
    // for the colon at at + 3 to be read.
    const auto offset_hour = two_digits(text, at + 1), offset_minute = two_digits(text, at + 4);
    if (!offset_hour || !offset_minute || text[at + 3] != ':' || *offset_hour > 23 || *offset_minute > 59)
      return std::nullopt;
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole time invalid.
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 01:00:00 with +02:00 on the day after the epoch gives
  // 86400 + 3600 - 7200 = 82800.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return PublishedTime{seconds, nanos};
}

// The prefixes must match those read in verify_release_description and a layout's
// description_prefix. An unknown prefix looks the same as a platform without a package.
std::optional<ClientPackage> package_for(const ReleaseDescription& description, std::string_view prefix) {
  if (prefix == "client_win") return description.win;
  if (prefix == "client_mac") return description.mac;
  if (prefix == "client_android") return description.android;
  if (prefix == "client_linux") return description.linux_client;
  return std::nullopt;
}

UpdateResult<VerifyKey> parse_release_key_pem(std::string_view pem) {
  std::string body;
  // Drops the BEGIN and END lines by their dashes and joins the rest into one base64 text.
  for (std::string_view line : split_lines(pem))
    if (!line.starts_with("-----")) body += line;
  const auto bad_key = std::unexpected(UpdateError{UpdateError::Kind::BadKey, {}});
  auto der = decode_base64(body);
  // 44 bytes are the 12 of the header and the 32 of the key. The length is tested first, so the
  // comparison can't run past a shorter result.
  if (!der || der->size() != 44 || !std::equal(std::begin(kSpkiHeader), std::end(kSpkiHeader), der->begin()))
    return bad_key;
  Bytes raw(der->begin() + 12, der->end());
  // OpenSSL takes any 32 bytes as a key; only a point on the curve is one.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(raw.data()) != 1) return bad_key;
  return VerifyKey{std::move(raw)};
}

UpdateResult<ReleaseDescription> verify_release_description(const VerifyKey& key, ByteView description,
                                                            ByteView signature) {
  // Comes before the size, UTF-8 and line checks, so text that fails the signature gets this error
  // whatever else is wrong with it.
  if (signature.size() != 64 || !crypto::ed25519_verify(key.raw, description, signature))
    return std::unexpected(UpdateError{UpdateError::Kind::BadSignature, {}});
  if (description.size() > kMaxDescription) return malformed("too large");
  std::string_view text(reinterpret_cast<const char*>(description.data()), description.size());
  if (!is_valid_utf8(text)) return malformed("not UTF-8");

  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Entries entries;
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped, including those that held only carriage returns.
    if (line.empty()) continue;
    // The first equals sign splits the line, so a value may hold more of them: "notes=a=b" gives
    // "a=b" for notes.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return malformed("line " + std::string(line));
    std::string name(line.substr(0, equals));
    // A repeated key is an error, so neither the first nor the last value wins silently. Keys that
    // nothing below asks for are accepted and ignored.
    if (name.empty() || entries.contains(name)) return malformed("key " + name);
    entries.emplace(std::move(name), std::string(line.substr(equals + 1)));
  }

  // False for a missing key as well as for another value, so the tests below need no separate
  // check for presence.
  const auto is = [&](std::string_view name, std::string_view value) {
    const std::string* found = entry(entries, name);
    return found && *found == value;
  };
  if (entries.empty() || !is("format", "1")) return malformed("format");
  if (!is("product", "vorlith")) return malformed("product");
  ReleaseDescription release;
  if (!is("channel", "beta") && !is("channel", "stable")) return malformed("channel");
  release.channel = *entry(entries, "channel");
  const std::string* published = entry(entries, "published");
  const auto published_time = published ? parse_published_time(*published) : std::nullopt;
  if (!published_time) return malformed("published");
  release.published = *published_time;
  const std::string* severity = entry(entries, "severity");
  // Only a missing severity means "normal"; an empty or unknown one is refused.
  release.severity = severity ? *severity : "normal";
  if (release.severity != "normal" && release.severity != "security" && release.severity != "critical")
    return malformed("severity");

  // The pairs hold pointers into release, so writing through slot fills the result itself.
  for (auto [prefix, slot] : {std::pair{"client_win", &release.win}, std::pair{"client_mac", &release.mac},
                              std::pair{"client_android", &release.android},
                              std::pair{"client_linux", &release.linux_client}}) {
    // A bad package for any platform refuses the description for all of them, while an absent one
    // leaves its slot empty.
    auto package = read_client_package(entries, prefix);
    if (!package) return std::unexpected(package.error());
    *slot = std::move(*package);
  }
  // May be missing, but a version that is given must parse.
  if (const std::string* min_server = entry(entries, "min_server_for_client")) {
    auto version = parse_release_version(*min_server);
    if (!version) return std::unexpected(version.error());
    release.min_server_for_client = *version;
  }
  if (const std::string* notes = entry(entries, "notes")) release.notes = *notes;
  return release;
}

}  // namespace vor::update
