/*
 * Holds the generated tone to its exact form at three depths: the header fields, a few telling
 * samples, and a digest of all the bytes. The first two show where a change went wrong, while the
 * digest notices a change in any sample. An intended change to the synthesis needs new sample
 * values and a new digest.
 */
#include "app/ring_tone/ring_tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/byte_order.h"
#include "crypto/hash.h"

namespace vor::ring_tone {
namespace {

std::vector<std::int16_t> samples_of(const Bytes& wav) {
  std::vector<std::int16_t> samples;
  // Reads two bytes per step, so the bound looks one byte ahead and a stray last byte would be
  // skipped.
  for (std::size_t at = kWavHeaderSize; at + 1 < wav.size(); at += 2)
    samples.push_back(static_cast<std::int16_t>(load_le16(&wav[at])));
  return samples;
}

TEST(RingTone, HeaderDescribesMonoSixteenBitAt22050) {
  const Bytes wav = ring_tone_wav();
  ASSERT_EQ(wav.size(), 132344u);
  EXPECT_EQ(to_text(ByteView(wav).subspan(0, 4)), "RIFF");
  // The file size without the first 8 bytes: 132344 - 8.
  EXPECT_EQ(load_le32(&wav[4]), 132336u);
  EXPECT_EQ(to_text(ByteView(wav).subspan(8, 8)), "WAVEfmt ");
  EXPECT_EQ(load_le32(&wav[16]), 16u);
  EXPECT_EQ(load_le16(&wav[20]), 1u);
  EXPECT_EQ(load_le16(&wav[22]), 1u);
  EXPECT_EQ(load_le32(&wav[24]), 22050u);
  EXPECT_EQ(load_le32(&wav[28]), 44100u);
  EXPECT_EQ(load_le16(&wav[32]), 2u);
  EXPECT_EQ(load_le16(&wav[34]), 16u);
  EXPECT_EQ(to_text(ByteView(wav).subspan(36, 4)), "data");
  EXPECT_EQ(load_le32(&wav[40]), 132300u);
}

TEST(RingTone, SamplesMatchTheFixedSynthesis) {
  const std::vector<std::int16_t> samples = samples_of(ring_tone_wav());
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kSampleCount));
  EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.begin() + 5),
            (std::vector<std::int16_t>{0, 10, 36, 66, 93}));
  const auto [min, max] = std::minmax_element(samples.begin(), samples.end());
  // The loudest sample is a negative one, so it gets the full output peak of 10485, and the
  // positive maximum stays below it.
  EXPECT_EQ(*min, -10485);
  // Falls in the fourth note, which begins at 0.42 s, about sample 9261.
  EXPECT_EQ(min - samples.begin(), 9540);
  EXPECT_EQ(*max, 10401);
}

// The summary values survive fused multiply-add and fast-math; the whole
// buffer does not, so the file's digest is pinned too.
TEST(RingTone, WholeFileDigestIsPinnedAndStable) {
  const Bytes first = ring_tone_wav();
  // A second run in the same process must give the same bytes, so no state may carry over between
  // calls.
  EXPECT_EQ(first, ring_tone_wav());
  EXPECT_EQ(to_hex(crypto::sha256(first)),
            "c5ccdccd2a2cfff7fc5ab37145cc312def38f61b00e7264d417888aed7dba97b");
}

}  // namespace
}  // namespace vor::ring_tone
