/*
 * Checks parse_wav against WAV files built in memory. chunk(), format_body() and riff() assemble
 * the bytes from the inside out, so that each test can spoil one part and leave the rest valid.
 * Two tests cover files that are accepted; a table of bad files pairs each with the exact error
 * text expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/byte_order.h"
#include "platform/sound/sound.h"

namespace vor::sound {
namespace {

// The size field holds the body's length without the padding byte: a body of 3 bytes is written
// with size 3 but takes up 4 after the 8-byte header.
Bytes chunk(std::string_view id, const Bytes& body) {
  Bytes out = to_bytes(id);
  std::uint8_t size[4];
  store_le32(size, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), size, size + 4);
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
  return out;
}

// Fills in the 16-byte format chunk without checking anything, so a test can ask for values that
// parse_wav must refuse. The byte rate at offset 8 and the frame size at offset 12 are worked out
// from the arguments, so they agree with the other fields.
Bytes format_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes body(16);
  store_le16(&body[0], tag);
  store_le16(&body[2], channels);
  store_le32(&body[4], rate);
  store_le32(&body[8], rate * channels * (bits / 8));
  store_le16(&body[12], static_cast<std::uint16_t>(channels * (bits / 8)));
  store_le16(&body[14], bits);
  return body;
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes inner = to_bytes("WAVE");
  for (const Bytes& c : chunks) inner.insert(inner.end(), c.begin(), c.end());
  Bytes out = to_bytes("RIFF");
  std::uint8_t size[4];
  // Counts "WAVE" and the chunks, but not the 8 bytes of "RIFF" and the size itself.
  store_le32(size, static_cast<std::uint32_t>(inner.size()));
  out.insert(out.end(), size, size + 4);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Five 16-bit little-endian samples, 1 to 5: ten bytes, which is five mono frames.
const Bytes kFiveSamples{1, 0, 2, 0, 3, 0, 4, 0, 5, 0};

TEST(ParseWav, ReadsFormatAndSamplesSkippingOtherChunks) {
  // The LIST body has an odd length on purpose: the data chunk is found only if the reader steps
  // over the padding byte too.
  const Bytes wav = riff({chunk("fmt ", format_body(1, 1, 22050, 16)), chunk("LIST", Bytes{7, 7, 7}),
                          chunk("data", kFiveSamples)});
  auto clip = parse_wav(wav);
  ASSERT_TRUE(clip) << clip.error().to_string();
  EXPECT_EQ(clip->format, (PcmFormat{22050, 1, 16}));
  EXPECT_EQ(clip->samples, kFiveSamples);
}

TEST(ParseWav, DropsATrailingPartFrame) {
  const Bytes stereo_and_a_half{1, 0, 2, 0, 3, 0, 4, 0, 5, 0};  // 2.5 stereo frames
  auto clip = parse_wav(riff({chunk("fmt ", format_body(1, 2, 44100, 16)), chunk("data", stereo_and_a_half)}));
  ASSERT_TRUE(clip);
  // A stereo frame is 4 bytes, so two whole frames stay and the last 2 bytes go.
  EXPECT_EQ(clip->samples.size(), 8u);
}

struct BadWav {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  Bytes wav;
  // The part after "invalid wav: ", compared in full, so a change to a message in the parser has
  // to be made here too.
  const char* detail;
};

class ParseWavRefuses : public testing::TestWithParam<BadWav> {};

TEST_P(ParseWavRefuses, WithWhatWasWrong) {
  auto clip = parse_wav(GetParam().wav);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().to_string(), std::string("invalid wav: ") + GetParam().detail);
}

// Cuts 4 bytes off the end while the data chunk still claims 10, so only 6 are left for it.
Bytes truncated_data() {
  const Bytes wav = riff({chunk("fmt ", format_body(1, 1, 22050, 16)), chunk("data", kFiveSamples)});
  return Bytes(wav.begin(), wav.end() - 4);
}

// Since parse_wav stops at the first problem, its order of checks decides the text. FloatSamples
// has both tag 3 and 32 bits, and reports "not PCM" because the tag is looked at before the sample
// size. The cases with a bad format chunk still carry good data after it, so nothing else is wrong
// with them.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWavRefuses,
    testing::Values(
        BadWav{"Empty", {}, "not a RIFF/WAVE file"},
        BadWav{"NotWave", to_bytes("RIFF\4\0\0\0AVI "), "not a RIFF/WAVE file"},
        BadWav{"FloatSamples", riff({chunk("fmt ", format_body(3, 1, 22050, 32)), chunk("data", kFiveSamples)}),
               "not PCM"},
        BadWav{"TwentyFourBit", riff({chunk("fmt ", format_body(1, 1, 22050, 24)), chunk("data", kFiveSamples)}),
               "unsupported sample size"},
        BadWav{"NoChannels", riff({chunk("fmt ", format_body(1, 0, 22050, 16)), chunk("data", kFiveSamples)}),
               "unsupported channel count"},
        BadWav{"RateZero", riff({chunk("fmt ", format_body(1, 1, 0, 16)), chunk("data", kFiveSamples)}),
               "unsupported sample rate"},
        BadWav{"ShortFormat", riff({chunk("fmt ", Bytes(10)), chunk("data", kFiveSamples)}),
               "format chunk too short"},
        BadWav{"DataFirst", riff({chunk("data", kFiveSamples), chunk("fmt ", format_body(1, 1, 22050, 16))}),
               "data before format"},
        BadWav{"DataPastEnd", truncated_data(), "chunk runs past the end"},
        BadWav{"NoData", riff({chunk("fmt ", format_body(1, 1, 22050, 16))}), "no data chunk"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vor::sound
