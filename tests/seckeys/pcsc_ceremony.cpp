// Registration and sign-in over the machine's real smart-card service: the
// service's virtual reader (vpcd) is served by this program as the card side
// of CTAP over NFC, in front of the authenticator model. Halfway through the
// sign-in the card leaves the reader and comes back, which the transport must
// survive as a lost tag.
//
//   seckeys_pcsc_ceremony   (the smart-card service must be running)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "fakes.h"

using namespace vor;
using namespace vor::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kVpcdPort = 0x8C7B;
const Bytes kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_message(int fd, ByteView data) {
  Bytes framed{static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  framed.insert(framed.end(), data.begin(), data.end());
  return ::write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
}

// The card in the virtual reader: one connection is one card in the field.
class VirtualCard {
 public:
  explicit VirtualCard(Ctap2Model& model) : model_(model) {}
  ~VirtualCard() { remove(); }

  bool insert() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kVpcdPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        tag_ = std::make_unique<ModelTag>(model_);
        serving_ = std::thread([this] { serve(); });
        return true;
      }
      ::close(fd);
    }
    return false;
  }

  void remove() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
    fd_ = -1;
  }

  // Leave the field after this many more APDUs.
  std::atomic<int> apdus_until_removal{-1};
  std::atomic<bool> removed{false};

 private:
  void serve() {
    for (;;) {
      std::uint8_t head[2];
      if (!read_exact(fd_, head, 2)) return;
      Bytes message((std::size_t{head[0]} << 8) | head[1]);
      if (!read_exact(fd_, message.data(), message.size())) return;
      if (message.size() == 1) {
        if (message[0] == 0x04 && !send_message(fd_, kAtr)) return;  // the ATR; power and reset need no answer
        continue;
      }
      if (apdus_until_removal >= 0 && apdus_until_removal-- == 0) {
        removed = true;
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      auto answer = tag_->transceive(message);
      if (!send_message(fd_, *answer)) return;
    }
  }

  Ctap2Model& model_;
  int fd_ = -1;
  std::unique_ptr<ModelTag> tag_;
  std::thread serving_;
};

class ReaderSource : public ctap2::TransportSource {
 public:
  explicit ReaderSource(nfc::NfcReader& reader) : reader_(reader) {}
  Result<std::unique_ptr<ctap2::CtapTransport>> poll() override { return ctap2::nfc_transport(reader_); }
  void finish() override {}

 private:
  nfc::NfcReader& reader_;
};

int passes = 0;
int failures = 0;
void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAILED: ") << what << "\n";
  ++(ok ? passes : failures);
}

}  // namespace

int main() {
  Ctap2Model model;
  model.set_pin("2580");
  VirtualCard card(model);
  if (!card.insert()) {
    std::cerr << "the smart-card service's virtual reader does not answer on port " << kVpcdPort << "\n";
    return 1;
  }
  auto reader = nfc::open_pcsc_reader();
  if (!reader) {
    std::cerr << reader.error().to_string() << "\n";
    return 1;
  }
  auto prompt = std::make_shared<ScriptedPrompt>();
  prompt->pins = {"2580", "2580"};
  ctap2::Ctap2Backend backend(std::make_unique<ReaderSource>(**reader), prompt);

  const webauthn::Json creation = {{"rp", {{"id", "nfc.test"}}}, {"user", {{"id", "AQ"}}}, {"challenge", "Y2g"},
                                   {"vorPrf", webauthn::Json::object()}, {"timeout", 30000}};
  auto reg = backend.make_credential(creation);
  check(reg.has_value(), "registration over PC/SC" + (reg ? "" : ": " + reg.error().to_string()));
  if (!reg) return 1;
  check((*reg)["vorPrfEnabled"] == true, "hmac-secret enabled");

  // The card leaves the field in the middle of the sign-in, and comes back.
  card.apdus_until_removal = 4;
  std::thread putter([&] {
    while (!card.removed) std::this_thread::sleep_for(20ms);
    card.remove();
    std::this_thread::sleep_for(300ms);
    card.insert();
  });
  const webauthn::Json request = {{"rpId", "nfc.test"}, {"challenge", "c2k"}, {"timeout", 30000},
                                  {"allowCredentials", webauthn::Json::array({{{"id", (*reg)["id"]}}})},
                                  {"vorPrf", {{"salt", vor::encode_base64url(Bytes(32, 1))}}}};
  auto assertion = backend.get_assertion(request);
  putter.join();
  check(assertion.has_value(), "sign-in across a lost tag" + (assertion ? "" : ": " + assertion.error().to_string()));
  const auto& s = prompt->statuses;
  const auto lost = std::find(s.begin(), s.end(), webauthn::KeyStatus::insert);
  check(lost != s.end() && std::find(lost, s.end(), webauthn::KeyStatus::working) != s.end(),
        "the prompt heard the tag leave and come back");
  check(assertion && assertion->contains("vorPrf"), "PRF output");
  std::cout << passes << " passed, " << failures << " failed\n";
  return failures == 0 ? 0 : 1;
}
