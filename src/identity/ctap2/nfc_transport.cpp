/*
 * Carries CTAP2 requests to a FIDO tag as APDUs and survives the tag leaving the field. An
 * exchange sends the request in pieces, and each APDU goes through a helper that gathers chained
 * answer data and splits off the status word. While the key reports that it is still working, the
 * answer is polled for until the deadline or a cancel. If the error text points to a lost tag, the
 * exchange waits for a tag, selects the applet on it, swaps it into the transport and sends the
 * whole request again.
 */
#include "identity/ctap2/nfc_transport.h"

#include <algorithm>
#include <thread>

#include "identity/ctap2/status.h"

namespace vor::ctap2 {
namespace {

using namespace std::chrono_literals;

const Bytes kSelectFido = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01, 0x00};
const Bytes kCtapGetResponse = {0x80, 0x11, 0x00, 0x00, 0x00};
const Bytes kCtapCancel = {0x80, 0x12, 0x01, 0x00};
// A piece's length is written into a single APDU byte, so 255 is the most it can be.
constexpr std::size_t kPiece = 255;

std::string hex_word(std::uint16_t sw) { return hex_byte(static_cast<std::uint8_t>(sw >> 8)) + hex_byte(static_cast<std::uint8_t>(sw)); }

// Recognises a lost tag by its error text, case-sensitively. A driver whose wording has none of
// these words gets no recovery in nfc_exchange.
bool names_lost_tag(const Error& error) {
  const std::string text = error.to_string();
  for (const char* word : {"TagLost", "Tag was lost", "IOException", "tag_lost"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

Error cancelled_while_working() { return key_error("key_cancelled", "cancelled while the key waited"); }
Error timed_out() { return key_error("key_timeout", "the security key did not answer in time"); }

// The request once, from its first piece, until the key's final answer.
Result<Bytes> send_request(NfcTransport& t, ByteView request, Deadline deadline, ExchangeObserver* observer) {
  std::size_t offset = 0;
  std::pair<Bytes, std::uint16_t> answer;
  // A 600-byte request goes out as 255, 255 and 90 bytes, the first two with class 0x90 and the
  // last with 0x80 and a trailing 0x00. Testing at the end lets an empty request still send one
  // APDU.
  do {
    const std::size_t n = std::min(kPiece, request.size() - offset);
    const bool last = offset + n == request.size();
    Bytes apdu = {static_cast<std::uint8_t>(last ? 0x80 : 0x90), 0x10, 0x80, 0x00, static_cast<std::uint8_t>(n)};
    apdu.insert(apdu.end(), request.begin() + static_cast<std::ptrdiff_t>(offset), request.begin() + static_cast<std::ptrdiff_t>(offset + n));
    if (last) apdu.push_back(0x00);
    auto r = split_status_word(t, apdu, deadline, observer);
    if (!r) return fail(r.error());
    answer = std::move(*r);
    offset += n;
    // Pieces before the last must be answered with 0x9000. The status of the last one is judged by
    // the loop below, as it may also be 0x9100.
    if (!last && answer.second != 0x9000)
      return fail("the security key refused the message (SW " + hex_word(answer.second) + ")");
  } while (offset < request.size());

  for (;;) {
    // The names refer into answer itself, so each pass sees the value assigned at the end of the
    // previous one.
    auto& [data, sw] = answer;
    if (sw == 0x9000) return std::move(data);
    if (sw != 0x9100) return fail("security key error (SW " + hex_word(sw) + ")");
    if (observer && !data.empty() && data[0] == 2) observer->keep_alive(2);
    // The final statuses were handled above, so an answer that has already arrived wins over a
    // late cancel or a passed deadline.
    if (observer && observer->is_cancelled()) {
      (void)t.tag().transceive(kCtapCancel);
      return fail(cancelled_while_working());
    }
    if (Clock::now() >= deadline) return fail(timed_out());
    std::this_thread::sleep_for(100ms);
    auto next = split_status_word(t, kCtapGetResponse, deadline, observer);
    if (!next) return fail(next.error());
    answer = std::move(*next);
  }
}

}  // namespace

Result<void> select_fido_applet(nfc::NfcTag& tag) {
  auto answer = tag.transceive(kSelectFido);
  if (!answer) return fail(answer.error());
  if (answer->size() < 2) return fail("short answer from the security key");
  // The status word is the last two bytes, high byte first; the size check above keeps these reads
  // inside the answer.
  const std::uint16_t sw = static_cast<std::uint16_t>((answer->end()[-2] << 8) | answer->end()[-1]);
  if (sw != 0x9000) return fail(key_error("key_not_fido2", "no FIDO applet on this tag (SW " + hex_word(sw) + ")"));
  const std::string version(answer->begin(), answer->end() - 2);
  if (version != "U2F_V2" && version != "FIDO_2_0") return fail(key_error("key_not_fido2", "unexpected FIDO applet version"));
  return {};
}

Result<std::pair<Bytes, std::uint16_t>> split_status_word(NfcTransport& t, ByteView apdu, Deadline deadline,
                                                          ExchangeObserver* observer) {
  auto answer = t.tag().transceive(apdu);
  Bytes data;
  for (;;) {
    if (!answer) return fail(answer.error());
    if (answer->size() < 2) return fail("short answer from the security key");
    const std::uint8_t sw1 = answer->end()[-2], sw2 = answer->end()[-1];
    // Tested before the append, so data never grows beyond the cap.
    if (data.size() + answer->size() - 2 > kMaxNfcAnswer) return fail("the security key's answer is too long");
    data.insert(data.end(), answer->begin(), answer->end() - 2);
    // Any status but 61xx ends the chain and is left to the caller to judge. With 61 10, the 0x10
    // becomes the length asked for in the next GET RESPONSE.
    if (sw1 != 0x61) return std::pair{std::move(data), static_cast<std::uint16_t>((sw1 << 8) | sw2)};
    // A key that keeps announcing more data must not hold the ceremony
    // past its deadline or against the user's cancel.
    if (observer && observer->is_cancelled()) return fail(cancelled_while_working());
    if (Clock::now() >= deadline) return fail(timed_out());
    answer = t.tag().transceive(Bytes{0x00, 0xC0, 0x00, 0x00, sw2});
  }
}

Result<Bytes> nfc_exchange(NfcTransport& t, ByteView request, Deadline deadline, ExchangeObserver* observer) {
  for (;;) {
    auto answer = send_request(t, request, deadline, observer);
    // Only a lost tag leads to another attempt. Key errors, including cancel and timeout, return
    // at once whatever their text says.
    if (answer || answer.error().key_error() || !names_lost_tag(answer.error())) return answer;
    if (observer) observer->tag_lost(true);
    const auto cancelled = [&] { return observer && observer->is_cancelled(); };
    const auto cancel_error = [] { return key_error("key_cancelled", "cancelled while waiting for the security key"); };
    if (cancelled()) return fail(cancel_error());
    for (;;) {
      if (Clock::now() >= deadline) return fail(key_error("key_not_found", "the security key was not held against the phone again"));
      // Each poll is given 500 ms, so that the deadline and the cancel are looked at between
      // polls.
      auto tag = t.reader().poll(500ms);
      if (!tag) return fail(tag.error());
      // A tag that fails selection is dropped and polling goes on, while an error from the reader
      // itself ends the exchange. The old tag stays in the transport until the new one has been
      // selected.
      if (*tag && select_fido_applet(**tag)) {
        t.replace_tag(std::move(*tag));
        if (observer) observer->tag_lost(false);
        break;
      }
      if (cancelled()) return fail(cancel_error());
    }
  }
}

Result<Bytes> NfcTransport::exchange(ByteView request, Deadline deadline, ExchangeObserver* observer) {
  return nfc_exchange(*this, request, deadline, observer);
}

Result<std::unique_ptr<NfcTransport>> nfc_transport_on(nfc::NfcReader& reader, std::unique_ptr<nfc::NfcTag> tag) {
  if (auto ok = select_fido_applet(*tag); !ok) return fail(ok.error());
  return std::make_unique<NfcTransport>(reader, std::move(tag));
}

Result<std::unique_ptr<CtapTransport>> nfc_transport(nfc::NfcReader& reader) {
  auto tag = reader.poll(250ms);
  if (!tag) return fail(tag.error());
  // No tag in the field is a null transport, not an error, so a caller has to test both the result
  // and the pointer.
  if (!*tag) return std::unique_ptr<CtapTransport>();
  auto transport = nfc_transport_on(reader, std::move(*tag));
  if (!transport) return fail(transport.error());
  return std::unique_ptr<CtapTransport>(std::move(*transport));
}

}  // namespace vor::ctap2
