// Contactless security keys through PC/SC readers: a reader is polled for a
// card in its field, and a card exchanges ISO 7816-4 APDUs. A card that left
// the field fails its exchange with an error whose text holds "tag_lost".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::nfc {

class NfcTag {
 public:
  virtual ~NfcTag() = default;
  // Response data followed by SW1 SW2.
  virtual Result<Bytes> transceive(ByteView apdu) = 0;
};

class NfcReader {
 public:
  virtual ~NfcReader() = default;
  // A card in the field, none when there is none within the time-out.
  virtual Result<std::unique_ptr<NfcTag>> poll(std::chrono::milliseconds timeout) = 0;
};

// The PC/SC readers of this machine as one reader that offers the first card
// present in any of them. Fails when the PC/SC service can't be reached.
Result<std::unique_ptr<NfcReader>> open_pcsc_reader();

}  // namespace vor::nfc
