// CTAP2 over NFC against a tag whose answers come from the input: ISO
// chaining of the request, GET RESPONSE chaining of the answer, the "still
// working" status and a tag that leaves the field. The first byte says how
// long the request is (in pieces of 64 bytes) and whether the tag is lost at
// the end of its answers; the rest is the answers, each a 2-byte length and
// its bytes. An exchange ends with an answer or an error, within the size
// cap, never sleeping or waiting for a reader.
#include <cstdlib>
#include <deque>

#include "identity/ctap2/nfc_transport.h"

namespace {

using namespace vor;

class ScriptedTag : public nfc::NfcTag {
 public:
  ScriptedTag(ByteView script, bool lost_at_end) : lost_at_end_(lost_at_end) {
    while (script.size() >= 2) {
      const std::size_t n = std::min<std::size_t>((std::size_t{script[0]} << 8) | script[1], script.size() - 2);
      answers_.emplace_back(script.begin() + 2, script.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      script = script.subspan(2 + n);
    }
  }
  Result<Bytes> transceive(ByteView apdu) override {
    if (apdu.size() < 4) std::abort();
    if (answers_.empty()) return fail(lost_at_end_ ? "tag_lost" : "the reader failed");
    Bytes answer = std::move(answers_.front());
    answers_.pop_front();
    last_was_working_ = answer.size() >= 2 && answer.end()[-2] == 0x91 && answer.end()[-1] == 0x00;
    return answer;
  }
  bool last_was_working() const { return last_was_working_; }

 private:
  std::deque<Bytes> answers_;
  bool lost_at_end_;
  bool last_was_working_ = false;
};

class NoReader : public nfc::NfcReader {
 public:
  Result<std::unique_ptr<nfc::NfcTag>> poll(std::chrono::milliseconds) override { return fail("no reader"); }
};

// Cancels as soon as the key says it is still working, so that no exchange
// waits out the 100 ms between polls.
class CancelWhenWorking : public ctap2::ExchangeObserver {
 public:
  explicit CancelWhenWorking(const ScriptedTag& tag) : tag_(tag) {}
  void keep_alive(std::uint8_t) override {}
  bool is_cancelled() override { return tag_.last_was_working(); }
  void tag_lost(bool) override {}

 private:
  const ScriptedTag& tag_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes request(64 * (data[0] % 8) + 1, 0x04);
  NoReader reader;
  auto tag = std::make_unique<ScriptedTag>(ByteView(data + 1, size - 1), data[0] & 0x80);
  CancelWhenWorking observer(*tag);
  ctap2::NfcTransport transport(reader, std::move(tag));
  auto answer = transport.exchange(request, ctap2::Clock::now() + std::chrono::seconds(10), &observer);
  if (answer && answer->size() > ctap2::kMaxNfcAnswer) std::abort();
  return 0;
}
