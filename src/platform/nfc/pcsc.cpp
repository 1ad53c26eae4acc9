/*
 * Presents all PC/SC readers of the machine as one. open_pcsc_reader connects to the service, poll
 * lists the readers, waits for a card and connects to it, and the returned tag exchanges APDUs
 * until it is destroyed. The reader and its tags share the service connection, so a tag stays
 * usable after its reader is gone. Return codes that mean the card went away are kept apart from
 * other failures: poll then tries the next reader, and an exchange reports tag_lost.
 */
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/nfc/nfc.h"

namespace vor::nfc {
namespace {

std::string status_text(const char* what, LONG rv) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(rv));
  return std::string(what) + ": " + pcsc_stringify_error(rv) + " (0x" + code + ")";
}

// A reset or unpowered card counts as gone too, since the state built up on it is lost, and a
// reader that was unplugged takes its card along.
bool card_gone(LONG rv) {
  return rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_RESET_CARD ||
         rv == SCARD_W_UNPOWERED_CARD || rv == SCARD_E_READER_UNAVAILABLE;
}

// One connection per process to the PC/SC service, released with the last user.
struct Context {
  SCARDCONTEXT handle = 0;
  ~Context() { SCardReleaseContext(handle); }
};

class PcscTag : public NfcTag {
 public:
  PcscTag(std::shared_ptr<Context> context, SCARDHANDLE card, DWORD protocol)
      : context_(std::move(context)), card_(card), protocol_(protocol) {}
  // Leaves the card as it is, without a reset. This body runs before context_ is released, so the
  // service connection is still there for the call.
  ~PcscTag() override { SCardDisconnect(card_, SCARD_LEAVE_CARD); }

  Result<Bytes> transceive(ByteView apdu) override {
    // The header has to match the protocol agreed on in SCardConnect, where only T=0 and T=1 were
    // offered.
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    Bytes answer(MAX_BUFFER_SIZE_EXTENDED);
    // Goes in as the room in the buffer and comes back as the number of bytes received, to which
    // the answer is then cut.
    DWORD length = static_cast<DWORD>(answer.size());
    const LONG rv = SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer.data(), &length);
    // The words the NFC exchange looks for when a tag has left the field.
    if (card_gone(rv)) return fail("tag_lost", status_text("the security key left the reader", rv));
    if (rv != SCARD_S_SUCCESS) return fail(status_text("exchanging with the security key", rv));
    // Every card answer ends in a status word; a reader that hands back less
    // (some do, without an error, as the card leaves) lost the card.
    if (length < 2) return fail("tag_lost", "the security key left the reader");
    answer.resize(length);
    return answer;
  }

 private:
  std::shared_ptr<Context> context_;
  SCARDHANDLE card_;
  DWORD protocol_;
};

class PcscReader : public NfcReader {
 public:
  explicit PcscReader(std::shared_ptr<Context> context) : context_(std::move(context)) {}

  // Readers are listed anew on each call, so one plugged in since the last poll is found; the wait
  // itself covers only the readers listed at its start.
  Result<std::unique_ptr<NfcTag>> poll(std::chrono::milliseconds timeout) override {
    auto readers = list_readers();
    if (!readers) return fail(readers.error());
    // Returns at once, since without a reader there is nothing to wait on.
    if (readers->empty()) return std::unique_ptr<NfcTag>();
    std::vector<SCARD_READERSTATE> states(readers->size());
    for (std::size_t i = 0; i < readers->size(); ++i) {
      // Points into the strings of `readers`, which must stay unchanged for as long as `states` is
      // used.
      states[i].szReader = (*readers)[i].c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // First the current state; then wait for a change only when no card is there.
    LONG rv = SCardGetStatusChange(context_->handle, 0, states.data(), static_cast<DWORD>(states.size()));
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return fail(status_text("reading the NFC readers", rv));
    if (!any_present(states)) {
      // Handing back the state just seen makes the next call block until it differs. The CHANGED
      // bit only marks a report, so EMPTY|CHANGED goes back in as EMPTY.
      for (auto& s : states) s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
      rv = SCardGetStatusChange(context_->handle, static_cast<DWORD>(timeout.count()), states.data(),
                                static_cast<DWORD>(states.size()));
      if (rv == SCARD_E_TIMEOUT) return std::unique_ptr<NfcTag>();
      if (rv != SCARD_S_SUCCESS) return fail(status_text("waiting for a security key", rv));
    }
    // The change may be something other than a usable card, so this loop can find nothing and poll
    // can return none before the time-out has passed. A mute card, one that does not answer its
    // reader, is passed over.
    for (const auto& s : states) {
      if (!(s.dwEventState & SCARD_STATE_PRESENT) || (s.dwEventState & SCARD_STATE_MUTE)) continue;
      SCARDHANDLE card = 0;
      DWORD protocol = 0;
      rv = SCardConnect(context_->handle, s.szReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
      if (rv == SCARD_S_SUCCESS) return std::unique_ptr<NfcTag>(std::make_unique<PcscTag>(context_, card, protocol));
      // A card pulled away since the status call, or held exclusively by another program, does not
      // end the search; the next reader gets its turn.
      if (!card_gone(rv) && rv != SCARD_E_SHARING_VIOLATION) return fail(status_text("connecting to the security key", rv));
    }
    return std::unique_ptr<NfcTag>();
  }

 private:
  static bool any_present(const std::vector<SCARD_READERSTATE>& states) {
    for (const auto& s : states)
      if ((s.dwEventState & SCARD_STATE_PRESENT) && !(s.dwEventState & SCARD_STATE_MUTE)) return true;
    return false;
  }

  // The first call only asks for the size, the second fills the buffer. The last reader can vanish
  // between them, so both treat "no readers" as an empty list.
  Result<std::vector<std::string>> list_readers() {
    DWORD length = 0;
    LONG rv = SCardListReaders(context_->handle, nullptr, nullptr, &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>();
    if (rv != SCARD_S_SUCCESS) return fail(status_text("listing the NFC readers", rv));
    std::vector<char> names(length);
    rv = SCardListReaders(context_->handle, nullptr, names.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>();
    if (rv != SCARD_S_SUCCESS) return fail(status_text("listing the NFC readers", rv));
    std::vector<std::string> out;
    // Names follow each other, each ended by a zero byte, and an empty name ends the list:
    // "A\0BC\0\0" gives "A" and "BC", with steps of 2 and 3 bytes.
    for (const char* p = names.data(); p < names.data() + length && *p; p += out.back().size() + 1) out.emplace_back(p);
    return out;
  }

  std::shared_ptr<Context> context_;
};

}  // namespace

Result<std::unique_ptr<NfcReader>> open_pcsc_reader() {
  auto context = std::make_shared<Context>();
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context->handle);
  if (rv != SCARD_S_SUCCESS) {
    // The destructor runs for this context as well, so the handle is put back to 0 and not left to
    // whatever the failed call stored.
    context->handle = 0;
    return fail(status_text("reaching the smart-card service", rv));
  }
  return std::unique_ptr<NfcReader>(std::make_unique<PcscReader>(std::move(context)));
}

}  // namespace vor::nfc
