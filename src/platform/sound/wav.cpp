/*
 * Turns the bytes of a WAV file into a PcmClip. parse_wav walks the chunks in file order, has
 * read_format check the format chunk, and returns at the first data chunk, so the format must come
 * before it. Each size is checked against the bytes left before it is used.
 */
#include <optional>
#include <string>

#include "base/byte_order.h"
#include "platform/sound/sound.h"

namespace vor::sound {
namespace {

std::unexpected<Error> invalid(std::string what) { return fail("invalid wav", std::move(what)); }

Result<PcmFormat> read_format(ByteView chunk) {
  if (chunk.size() < 16) return invalid("format chunk too short");
  if (load_le16(&chunk[0]) != 1) return invalid("not PCM");
  PcmFormat format;
  format.channels = load_le16(&chunk[2]);
  format.rate = load_le32(&chunk[4]);
  format.bits = load_le16(&chunk[14]);
  if (format.bits != 8 && format.bits != 16) return invalid("unsupported sample size");
  if (format.channels == 0 || format.channels > 8) return invalid("unsupported channel count");
  if (format.rate < 1000 || format.rate > 192000) return invalid("unsupported sample rate");
  // The sample size and channel count are checked before this, so a format that passes has a frame
  // of at least one byte, and parse_wav can divide by it. For 16-bit stereo the field must be 4.
  if (load_le16(&chunk[12]) != format.frame_bytes()) return invalid("frame size does not match the format");
  return format;
}

}  // namespace

Result<PcmClip> parse_wav(ByteView wav) {
  if (wav.size() < 12 || as_text(wav.subspan(0, 4)) != "RIFF" || as_text(wav.subspan(8, 4)) != "WAVE")
    return invalid("not a RIFF/WAVE file");
  std::optional<PcmFormat> format;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id = as_text(wav.subspan(at, 4));
    const std::uint32_t size = load_le32(&wav[at + 4]);
    at += 8;
    // Compares with what is left instead of adding size to at, so a huge size can't wrap around.
    // The loop condition keeps at within the file here.
    if (size > wav.size() - at) return invalid("chunk runs past the end");
    const ByteView body = wav.subspan(at, size);
    if (id == "fmt ") {
      auto read = read_format(body);
      if (!read) return std::unexpected(read.error());
      format = *read;
    } else if (id == "data") {
      if (!format) return invalid("data before format");
      // Rounds down to whole frames: 10 bytes of 4-byte frames give 8.
      const std::size_t whole = body.size() - body.size() % format->frame_bytes();
      return PcmClip{*format, Bytes(body.begin(), body.begin() + whole)};
    }
    // A chunk of 3 bytes moves on by 4. If the last chunk lacks its padding byte, at ends one past
    // the end and the loop stops.
    at += size + (size & 1);  // chunks are padded to even sizes
  }
  return invalid("no data chunk");
}

}  // namespace vor::sound
