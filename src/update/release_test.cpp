/*
 * Checks the release description reader by signing texts with freshly generated Ed25519 keys and
 * passing them to the verify call. Since the signature is checked before any text is read, the
 * format tables can reach the parser only because each row is signed correctly first. The tables
 * pair an input with the exact error detail expected, so they also fix the order in which the
 * checks run. Key parsing, time parsing and version parsing are tested directly, without a
 * signature.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/ec.h"
#include "update/test_signing.h"

namespace vor::update {
namespace {

// Holds a new key pair for each instance, so two signers stand for two unrelated keys. The pair
// must stay declared before the key, because members are initialised in declaration order and the
// key copies from the pair.
struct Signer {
  crypto::KeyPair pair = crypto::ed25519_generate();
  VerifyKey key{pair.public_key};
  Bytes sign(std::string_view text) const { return *crypto::ed25519_sign(pair.private_key.view(), as_bytes(text)); }
  UpdateResult<ReleaseDescription> verify(std::string_view text) const {
    return verify_release_description(key, as_bytes(text), sign(text));
  }
};

// A shortest accepted start of a description. It ends in a line feed so that rows can append
// further lines, and it leaves out severity, which then reads as "normal".
const std::string kBase =
    "format=1\nproduct=vorlith\nchannel=stable\npublished=2031-03-07T09:05:03Z\n";
// Must stay above kLinux, whose initialiser reads it; within one source file such constants are
// initialised in order of definition.
const std::string kDigest(64, 'a');
const std::string kLinux =
    "client_linux_version=0.2.41\nclient_linux_file=vorlith-0.2.41.zip\nclient_linux_sha256=" + kDigest +
    "\nclient_linux_size=1000\n";

TEST(ReleaseKey, PemTable) {
  const Signer signer;
  const std::string good = testing::release_key_pem(signer.key.raw);
  // 44 bytes make 60 base64 characters, so the frame gives 26 + 1 + 60 + 1 + 24 + 1 = 113.
  ASSERT_EQ(good.size(), 113u);
  Bytes der = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), signer.key.raw.begin(), signer.key.raw.end());
  const std::string body = encode_base64(der);
  // The key starts at index 12, after the header bytes. Ed25519 stores y little-endian, so a 2
  // followed by 31 zeros is y = 2.
  Bytes not_a_point = der;
  not_a_point[12] = 2;  // y = 2 has no x on the curve
  std::fill(not_a_point.begin() + 13, not_a_point.end(), 0);
  // Changes a byte inside the 12-byte header only. The length and the key stay good, so the
  // refusal has to come from comparing the header.
  Bytes other_header = der;
  other_header[10] = 0x22;
  auto with_body = [](std::string text) { return "-----BEGIN PUBLIC KEY-----\n" + text + "\n-----END PUBLIC KEY-----\n"; };
  // Bodies of 43, 44 and 45 bytes all encode to 60 characters, so the two wrong-length rows still
  // give a text of 113 characters and can be told apart only after decoding. CRLF line ends and a
  // missing last line feed are accepted, while a blank within the body is not.
  struct Case {
    const char* name;
    std::string pem;
    bool reads;
  } cases[] = {
      {"good", good, true},
      {"CRLF line ends", "-----BEGIN PUBLIC KEY-----\r\n" + body + "\r\n-----END PUBLIC KEY-----\r\n", true},
      {"no final line feed", good.substr(0, good.size() - 1), true},
      {"padding missing", with_body(body.substr(0, body.size() - 1)), false},
      {"43 bytes", with_body(encode_base64(ByteView(der).first(43))), false},
      {"45 bytes", with_body(encode_base64([&] { Bytes b = der; b.push_back(0); return b; }())), false},
      {"another header", with_body(encode_base64(other_header)), false},
      {"not a point", with_body(encode_base64(not_a_point)), false},
      {"blank inside", with_body(body.substr(0, 20) + " " + body.substr(20)), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_release_key_pem(c.pem);
    // Must be an ASSERT, because the lines below take the value or the error according to the
    // expected outcome.
    ASSERT_EQ(key.has_value(), c.reads);
    if (c.reads) EXPECT_EQ(key->raw, signer.key.raw);
    else EXPECT_EQ(key.error().diagnostic(), "BadKey");
  }
}

TEST(ReleaseDescription, SignatureComesFirst) {
  const Signer signer;
  const std::string text = "hello";  // malformed, but the signature speaks first
  Bytes good = signer.sign(text);
  // The 65-byte case keeps the 64 correct bytes in front, so it passes only if the extra byte is
  // not ignored.
  for (std::size_t size : {0u, 63u, 65u}) {
    Bytes signature = good;
    signature.resize(size);
    auto result = verify_release_description(signer.key, as_bytes(text), signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "release signature invalid");
  }
  // Flips one bit and keeps the length at 64, so this reaches the actual signature check and not
  // just a length test.
  good[5] ^= 1;
  EXPECT_EQ(verify_release_description(signer.key, as_bytes(text), good).error().kind,
            UpdateError::Kind::BadSignature);
  const Signer other;
  EXPECT_EQ(verify_release_description(other.key, as_bytes(text), signer.sign(text)).error().kind,
            UpdateError::Kind::BadSignature);
  // The same text with a correct signature now gets the parser's error, which shows that the
  // refusals above came before parsing.
  EXPECT_EQ(signer.verify(text).error().display(), "release description invalid: line hello");
  EXPECT_EQ(signer.verify(text).error().diagnostic(), "Malformed(\"line hello\")");
}

// The first failure wins, so each row carries valid lines up to the fault it aims at. A package
// row for the sha256 check, for instance, needs a good version and file first.
TEST(ReleaseDescription, MalformedTable) {
  const Signer signer;
  // The 6 is the length of "notes=", which brings the text to exactly 65536 bytes, the largest
  // size accepted. It has no final line feed, so an unterminated last line is covered too.
  const std::string sized = kBase + "notes=" + std::string(65536 - kBase.size() - 6, 'x');
  ASSERT_EQ(sized.size(), 65536u);
  // Some rows need a closer look. "format = 1" fails because blanks around the equals sign are not
  // trimmed. The size 18446744073709551616 is 2^64, one more than 64 bits can hold. A size of "+5"
  // passes, but a lone "+" has no digits. The passing time row combines a blank for the T, a
  // lower-case z and twelve fraction digits.
  struct Case {
    const char* name;
    std::string text;
    const char* detail;  // "" passes
  } cases[] = {
      {"65536 bytes pass", sized, ""},
      {"65537 bytes", sized + "x", "too large"},
      {"not UTF-8", kBase + "notes=\xC3(\n", "not UTF-8"},
      {"line without equals", kBase + "hello\n", "line hello"},
      {"empty key", kBase + "=x\n", "key "},
      {"repeated key", kBase + "notes=a\nnotes=b\n", "key notes"},
      {"blanks around equals", "format = 1\nproduct=vorlith\n", "format"},
      {"no entries", "\n\n\r\n", "format"},
      {"format 2", "format=2\n", "format"},
      {"product", "format=1\nproduct=other\n", "product"},
      {"channel", "format=1\nproduct=vorlith\nchannel=Stable\n", "channel"},
      {"no offset", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07T09:05:03\n", "published"},
      {"second 60", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07T09:05:60Z\n", "published"},
      {"30 February", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-02-30T09:05:03Z\n", "published"},
      {"offset hour 24", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07T09:05:03+24:00\n",
       "published"},
      {"empty fraction", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07T09:05:03.Z\n", "published"},
      {"trailing text", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07T09:05:03Zx\n", "published"},
      {"blank separator", "format=1\nproduct=vorlith\nchannel=beta\npublished=2031-03-07 09:05:03.123456789123z\n", ""},
      {"severity Normal", kBase + "severity=Normal\n", "severity"},
      {"version 1.02.3", kBase + "client_win_version=1.02.3\n", "version 1.02.3"},
      {"two parts", kBase + "client_win_version=1.2\n", "version 1.2"},
      {"four parts", kBase + "client_win_version=1.2.3.4\n", "version 1.2.3.4"},
      {"100000.0.0", kBase + "client_win_version=100000.0.0\n", "version 100000.0.0"},
      {"min server", kBase + "min_server_for_client=1.2\n", "version 1.2"},
      {"file missing", kBase + "client_win_version=1.2.3\n", "client_win_file"},
      {"file with slash", kBase + "client_win_version=1.2.3\nclient_win_file=a/b\n", "client_win_file"},
      {"file with dot first", kBase + "client_win_version=1.2.3\nclient_win_file=.a\n", "client_win_file"},
      {"file with two dots", kBase + "client_win_version=1.2.3\nclient_win_file=a..b\n", "client_win_file"},
      {"file with blank", kBase + "client_win_version=1.2.3\nclient_win_file=a b\n", "client_win_file"},
      {"file of 129 bytes", kBase + "client_win_version=1.2.3\nclient_win_file=" + std::string(129, 'a') + "\n",
       "client_win_file"},
      {"63 digits", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest.substr(1) + "\n",
       "client_win_sha256"},
      {"65 digits", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest + "a\n",
       "client_win_sha256"},
      {"size 0", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest +
       "\nclient_win_size=0\n", "client_win_size"},
      {"size -1", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest +
       "\nclient_win_size=-1\n", "client_win_size"},
      {"size +", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest +
       "\nclient_win_size=+\n", "client_win_size"},
      {"size overflow", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest +
       "\nclient_win_size=18446744073709551616\n", "client_win_size"},
      {"size +5 passes", kBase + "client_win_version=1.2.3\nclient_win_file=a\nclient_win_sha256=" + kDigest +
       "\nclient_win_size=+5\n", ""},
      {"bad Android digest rejects", kBase + "client_android_version=1.2.3\nclient_android_file=a\n",
       "client_android_sha256"},
      {"bad Linux entry rejects", kBase + "client_linux_version=1.2.3\nclient_linux_file=a\n", "client_linux_sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = signer.verify(c.text);
    if (*c.detail == 0) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      // Comparing against a built error checks kind and detail together, without spelling out the
      // quoting in each row.
      EXPECT_EQ(result.error().diagnostic(), (UpdateError{UpdateError::Kind::Malformed, c.detail}).diagnostic());
    }
  }
}

TEST(ReleaseDescription, ReadsTheLinuxPackage) {
  const Signer signer;
  // Gathers what the reader tolerates: empty lines, CRLF, an unknown key, an equals sign inside a
  // value, a doubled carriage return at a line's end, an upper-case digest and a plus sign before
  // the size.
  const std::string text = "\r\n" + kBase + "\r\n\r\nunknown=1\nnotes=a=b\r\r\nclient_linux_version=0.2.41\n"
                           "client_linux_file=vorlith-0.2.41.zip\nclient_linux_sha256=" +
                           std::string(64, 'A') + "\nclient_linux_size=+1000\n\n\n";
  auto release = signer.verify(text);
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->severity, "normal");
  EXPECT_EQ(release->notes, "a=b");
  EXPECT_FALSE(release->win);
  ASSERT_TRUE(release->linux_client);
  // The digest was given as 64 upper-case letters and is expected in lower case, so it can later
  // be compared as plain text.
  EXPECT_EQ(*release->linux_client, (ClientPackage{{0, 2, 41}, "vorlith-0.2.41.zip", kDigest, 1000}));
  EXPECT_EQ(package_for(*release, "client_linux"), release->linux_client);
  // 22345 days of 86400 seconds plus 32703 seconds for 09:05:03 give 1930640703.
  EXPECT_EQ(release->published, (PublishedTime{1930640703, 0}));
}

TEST(ReleaseDescription, PublishedTimesCompareAsInstants) {
  EXPECT_EQ(parse_published_time("2031-03-07T10:05:03+01:00"), parse_published_time("2031-03-07T09:05:03Z"));
  // An offset of -00:30 puts local midnight at 00:30 UTC, hence 1800 seconds; the fraction .5
  // becomes 500000000 nanoseconds.
  EXPECT_EQ(parse_published_time("1970-01-01T00:00:00.5-00:30"), (PublishedTime{1800, 500000000}));
  // Year 0 is accepted and lies 719528 days before 1970, so seconds can be negative.
  EXPECT_EQ(parse_published_time("0000-01-01T00:00:00Z")->seconds, -62167219200);
  EXPECT_LT(*parse_published_time("2031-03-07T09:05:02.999Z"), *parse_published_time("2031-03-07T09:05:03Z"));
}

TEST(ReleaseVersion, Table) {
  for (auto [text, good] : {std::pair{"0.0.0", true}, {"99999.0.1", true}, {"1.10.0", true}, {"100000.0.0", false},
                            {"01.0.0", false}, {"1..0", false}, {"1.0.0.", false}, {"", false}, {"+1.0.0", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_release_version(text).has_value(), good);
  }
  EXPECT_EQ(parse_release_version("1.10.0")->to_string(), "1.10.0");
  // Parts compare as numbers: 9 is below 10, although "1.9.99" sorts after "1.10.0" as text.
  EXPECT_LT(*parse_release_version("1.9.99"), *parse_release_version("1.10.0"));
}

}  // namespace
}  // namespace vor::update
