// Test doubles around the CTAP2 model: a prompt that answers from a script,
// a transport and a transport source over the model, and a HID device that
// speaks the key's side of CTAPHID.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model/ctap2_model.h"
#include "platform/hid/hid.h"
#include "platform/nfc/nfc.h"

namespace vor::testing {

class ScriptedPrompt : public webauthn::KeyPrompt {
 public:
  std::vector<webauthn::KeyStatus> statuses;
  std::vector<webauthn::PinPrompt> asked;
  std::deque<std::optional<std::string>> pins;  // answers; empty: the user gives up
  std::vector<std::string> log;
  std::atomic<bool> cancelled{false};
  // Cancel as soon as this status is shown.
  std::optional<webauthn::KeyStatus> cancel_on;

  void report_key_status(webauthn::KeyStatus status) override {
    statuses.push_back(status);
    if (cancel_on == status) cancelled = true;
  }
  std::optional<std::string> request_key_pin(const webauthn::PinPrompt& prompt) override {
    asked.push_back(prompt);
    if (pins.empty()) return std::nullopt;
    auto pin = pins.front();
    pins.pop_front();
    return pin;
  }
  bool key_prompt_cancelled() override { return cancelled; }
  void log_security_key_line(std::string_view text) override { log.emplace_back(text); }
};

// Straight to the model; a command that needs presence reports one keep-alive.
class ModelTransport : public ctap2::CtapTransport {
 public:
  explicit ModelTransport(Ctap2Model& model) : model_(model) {}
  Result<Bytes> exchange(ByteView request, ctap2::Deadline deadline, ctap2::ExchangeObserver* observer) override;

 private:
  Ctap2Model& model_;
};

class ModelSource : public ctap2::TransportSource {
 public:
  explicit ModelSource(std::function<std::unique_ptr<ctap2::CtapTransport>()> make, int empty_polls = 0)
      : make_(std::move(make)), empty_polls_(empty_polls) {}
  Result<std::unique_ptr<ctap2::CtapTransport>> poll() override;
  void finish() override { ++finishes; }
  int finishes = 0;
  int polls = 0;

 private:
  std::function<std::unique_ptr<ctap2::CtapTransport>()> make_;
  int empty_polls_;
};

// The key's side of CTAPHID in front of the model (or of scripted packets).
class FakeHidDevice : public hid::HidDevice {
 public:
  static constexpr std::uint32_t kChannel = 0x0A0B0C0D;

  explicit FakeHidDevice(Ctap2Model* model) : model_(model) {}

  Result<void> write(ByteView packet) override;
  Result<std::optional<Bytes>> read(std::chrono::milliseconds timeout) override;

  // Packets to hand out before anything else.
  std::deque<Bytes> to_host;
  // Every packet the host wrote.
  std::vector<Bytes> from_host;
  // Keep-alives (status 2) sent before an answer that needed presence.
  int keepalives_per_touch = 3;
  // Before the real INIT answer, one with another nonce and one of only 16 bytes.
  bool stale_init_first = false;
  bool answer_init = true;

  // The key's framing of one message.
  static std::vector<Bytes> frames(std::uint32_t channel, std::uint8_t command, ByteView payload);

 private:
  void handle(std::uint32_t channel, std::uint8_t command, const Bytes& payload);

  Ctap2Model* model_;
  Bytes assembling_;
  std::size_t expected_ = 0;
  std::uint32_t assembling_channel_ = 0;
  std::uint8_t assembling_command_ = 0;
  bool busy_ = false;
  std::optional<Bytes> pending_;
  int keepalives_left_ = 0;
};

}  // namespace vor::testing

namespace vor::testing {

// The key's side of CTAP over NFC in front of the model: SELECT, chained
// requests, answers longer than one response chained with 61xx, and a
// "still working" 9100 before answers that needed presence.
class ModelTag : public nfc::NfcTag {
 public:
  explicit ModelTag(Ctap2Model& model) : model_(model) {}
  Result<Bytes> transceive(ByteView apdu) override;
  std::vector<Bytes> apdus;
  int working_answers = 2;

 private:
  Result<Bytes> next_chunk();
  Ctap2Model& model_;
  Bytes request_;
  Bytes answer_;
  std::size_t sent_ = 0;
  int working_left_ = 0;
};

// Hands out the tags in its list, one per poll, then none.
class FakeReader : public nfc::NfcReader {
 public:
  std::deque<std::unique_ptr<nfc::NfcTag>> tags;
  int polls = 0;
  Result<std::unique_ptr<nfc::NfcTag>> poll(std::chrono::milliseconds) override {
    ++polls;
    if (tags.empty()) return std::unique_ptr<nfc::NfcTag>();
    auto tag = std::move(tags.front());
    tags.pop_front();
    return tag;
  }
};

}  // namespace vor::testing
