// CTAP2 over NFC: ISO 7816-4 APDUs to the FIDO applet, with ISO chaining of
// long requests, GET RESPONSE chaining of long answers, the key's "still
// working" status polled with the CTAP get-response, and recovery when the
// tag leaves the field.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "identity/ctap2/transport.h"
#include "platform/nfc/nfc.h"

namespace vor::ctap2 {

// Answers larger than this are refused while GET RESPONSE chaining.
constexpr std::size_t kMaxNfcAnswer = 64 * 1024;

class NfcTransport : public CtapTransport {
 public:
  NfcTransport(nfc::NfcReader& reader, std::unique_ptr<nfc::NfcTag> tag) : reader_(reader), tag_(std::move(tag)) {}
  Result<Bytes> exchange(ByteView request, Deadline deadline, ExchangeObserver* observer) override;

  nfc::NfcReader& reader() { return reader_; }
  nfc::NfcTag& tag() { return *tag_; }
  void replace_tag(std::unique_ptr<nfc::NfcTag> tag) { tag_ = std::move(tag); }

 private:
  nfc::NfcReader& reader_;
  std::unique_ptr<nfc::NfcTag> tag_;
};

// Polls the reader once (250 ms); none when no tag is there.
Result<std::unique_ptr<CtapTransport>> nfc_transport(nfc::NfcReader& reader);
// Over a tag the host already holds; the tag is released when selection fails.
Result<std::unique_ptr<NfcTransport>> nfc_transport_on(nfc::NfcReader& reader, std::unique_ptr<nfc::NfcTag> tag);

Result<void> select_fido_applet(nfc::NfcTag& tag);
// Sends one APDU and follows 61xx with GET RESPONSE, within the size cap, the
// deadline and the observer's cancel. The data and the last status word.
Result<std::pair<Bytes, std::uint16_t>> split_status_word(NfcTransport& transport, ByteView apdu, Deadline deadline,
                                                          ExchangeObserver* observer);
Result<Bytes> nfc_exchange(NfcTransport& transport, ByteView request, Deadline deadline, ExchangeObserver* observer);

}  // namespace vor::ctap2
