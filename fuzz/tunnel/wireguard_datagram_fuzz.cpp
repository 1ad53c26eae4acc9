// Datagrams from the network into a peer that has a session and a pending
// handshake: whatever arrives, the peer must not crash or read out of bounds.
#include <cstring>

#include "crypto/crypto.h"
#include "tunnel/wireguard/wireguard.h"

using namespace vor::wireguard;

namespace {

Key key_of(vor::ByteView bytes) {
  Key k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

struct Setup {
  std::unique_ptr<Peer> peer;
  vor::Bytes out = vor::Bytes(65536);
  TimePoint now = Clock::now();
  Setup() {
    auto ka = vor::crypto::x25519_generate(), kb = vor::crypto::x25519_generate();
    Key psk{};
    peer = Peer::create({key_of(ka.private_key.view()), key_of(kb.public_key), psk, std::chrono::seconds(25), 0x10203, 1380})
               .value();
    auto other = Peer::create({key_of(kb.private_key.view()), key_of(ka.public_key), psk, std::nullopt, 0x30201, 1380}).value();
    vor::Bytes buffer(65536);
    Outcome init = peer->format_handshake_initiation(out, false, now);
    Outcome response = other->decapsulate(vor::ByteView(out.data(), init.size), buffer, now);
    peer->decapsulate(vor::ByteView(buffer.data(), response.size), out, now);
    peer->format_handshake_initiation(out, true, now);  // a pending one as well
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  setup.peer->decapsulate(vor::ByteView(data, size), setup.out, setup.now);
  return 0;
}
