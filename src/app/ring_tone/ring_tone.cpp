/*
 * Builds the tone by adding decaying sine waves into one float buffer, laying echoes over it,
 * scaling it to a fixed peak and writing it out behind a WAV header. The order is binding: echoes
 * raise the level, so the peak can be measured only after them. Rounding is part of the result, so
 * even regrouping a product can change the bytes.
 */
#include "app/ring_tone/ring_tone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/byte_order.h"

namespace vor::ring_tone {
namespace {

struct Note {
  float start_seconds;
  float frequency;
};

struct Partial {
  float multiplier;
  float level;
  // Sets both how fast the partial fades and, with the tail added, how long it is computed.
  float length_seconds;
};

constexpr std::array<Note, 6> kNotes{{
    {0.00f, 659.25f},
    {0.14f, 830.61f},
    {0.28f, 987.77f},
    {0.42f, 1318.51f},
    {0.90f, 987.77f},
    {1.04f, 1318.51f},
}};

constexpr std::array<Partial, 2> kPartials{{
    {1.0f, 1.0f, 0.9f},
    {4.0f, 0.18f, 0.25f},
}};

constexpr float kRate = static_cast<float>(kSampleRate);
constexpr float kTwoPi = 6.2831855f;
constexpr float kAttackSeconds = 0.012f;
// At t equal to the partial's length the envelope is exp(-9.2), about 0.0001, so cutting it off
// shortly afterwards is inaudible.
constexpr float kDecayExponent = -9.2f;
constexpr float kTailSeconds = 0.05f;
// In samples: 3969 / 22050 is 0.18 s.
constexpr int kEchoDelay = 3969;
constexpr float kEchoGain = 0.22f;
constexpr int kEchoPasses = 2;
constexpr float kOutputPeak = 0.32f;
// Keeps the division in to_pcm away from zero when the buffer is silent.
constexpr float kSilenceGuard = 1e-6f;

// exp and sin in double on the single-precision argument, rounded back.
float exp_single(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float sin_single(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }

void add_partial(std::vector<float>& samples, int begin, float omega, const Partial& partial) {
  // For a length of 0.9 s this is 0.95 * 22050, cut to 20947 samples.
  int count = static_cast<int>((partial.length_seconds + kTailSeconds) * kRate);
  // Keeps the writes inside the buffer if a note starts too near the end. With the present table
  // the last note ends near sample 43900 of 66150.
  count = std::min(count, kSampleCount - begin);
  const float partial_omega = partial.multiplier * omega;
  for (int i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / kRate;
    // Rises from 0 to 1 over 12 ms, so a note begins at zero level and does not click.
    const float attack = std::min(t / kAttackSeconds, 1.0f);
    const float envelope = exp_single(kDecayExponent * t / partial.length_seconds);
    samples[begin + i] += sin_single(t * partial_omega) * (envelope * attack * partial.level);
  }
}

// In place and ascending, so later samples read echoes already added; the
// first samples echo the end of the buffer.
void add_echo(std::vector<float>& samples) {
  for (int pass = 0; pass < kEchoPasses; ++pass) {
    for (int i = 0; i < kSampleCount; ++i) {
      // Sample 0 reads sample 62181. In the first pass that end of the buffer is still silent; the
      // second pass finds the first one's echoes there and carries them over the seam, so the tone
      // loops smoothly.
      const int j = i >= kEchoDelay ? i - kEchoDelay : i + (kSampleCount - kEchoDelay);
      samples[i] += kEchoGain * samples[j];
    }
  }
}

float peak_of(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float sample : samples) {
    if (std::isnan(sample)) continue;
    peak = std::max(peak, std::fabs(sample));
  }
  return std::max(peak, kSilenceGuard);
}

std::int16_t to_pcm(float sample, float peak) {
  // The loudest sample lands on 0.32 * 32767 = 10485.44, which the cast cuts to 10485. The clamp
  // matters because converting a float outside the 16-bit range is undefined.
  const float scaled = sample / peak * kOutputPeak * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// The array type admits only four-letter tags; the closing zero is the fifth element and is not
// written.
void append_text(Bytes& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

void append_u32(Bytes& out, std::uint32_t value) {
  std::uint8_t buffer[4];
  store_le32(buffer, value);
  out.insert(out.end(), buffer, buffer + 4);
}

void append_u16(Bytes& out, std::uint16_t value) {
  std::uint8_t buffer[2];
  store_le16(buffer, value);
  out.insert(out.end(), buffer, buffer + 2);
}

}  // namespace

Bytes ring_tone_wav() {
  std::vector<float> samples(kSampleCount, 0.0f);
  for (const Note& note : kNotes) {
    const int begin = static_cast<int>(note.start_seconds * kRate);
    const float omega = note.frequency * kTwoPi;
    for (const Partial& partial : kPartials) add_partial(samples, begin, omega, partial);
  }
  add_echo(samples);
  const float peak = peak_of(samples);

  constexpr std::uint32_t kDataSize = kSampleCount * 2;
  Bytes wav;
  wav.reserve(kWavHeaderSize + kDataSize);
  append_text(wav, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
  // data.
  append_u32(wav, kDataSize + 36);
  append_text(wav, "WAVE");
  append_text(wav, "fmt ");
  append_u32(wav, 16);
  append_u16(wav, 1);  // PCM
  append_u16(wav, 1);  // mono
  append_u32(wav, kSampleRate);
  // Bytes per second; the next two fields are bytes per sample frame and bits per sample.
  append_u32(wav, kSampleRate * 2);
  append_u16(wav, 2);
  append_u16(wav, 16);
  append_text(wav, "data");
  append_u32(wav, kDataSize);
  // The cast to unsigned keeps the bit pattern, so -1 is stored as FF FF.
  for (float sample : samples) append_u16(wav, static_cast<std::uint16_t>(to_pcm(sample, peak)));
  return wav;
}

}  // namespace vor::ring_tone
