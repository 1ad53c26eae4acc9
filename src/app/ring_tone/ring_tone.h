// The ring tone of incoming direct calls: a bell-like arpeggio of six notes
// with an echo, synthesised as a complete WAV file (22050 Hz, mono, signed
// 16-bit). The arithmetic is fixed to single precision in a fixed order, so
// every build gives the same bytes.
#pragma once

#include "base/bytes.h"

namespace vor::ring_tone {

inline constexpr int kSampleRate = 22050;
inline constexpr int kSampleCount = 66150;  // 3 s
inline constexpr std::size_t kWavHeaderSize = 44;

// The whole WAV file, 132344 bytes.
Bytes ring_tone_wav();

}  // namespace vor::ring_tone
