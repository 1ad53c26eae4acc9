/*
 * Joins the CTAP2 client to the keys attached to this machine. The source is polled for one usable
 * transport: FIDO hidraw devices come first, and the smart-card reader is tried only when none of
 * those is listed. The reader is opened on first need and kept between polls until an NFC failure
 * or finish() drops it. The backend on top answers a platform-authenticator registration itself
 * and forwards everything else to the client that owns the source.
 */
#include "identity/ctap2/host_backend.h"

#include "identity/ctap2/client.h"
#include "identity/ctap2/ctaphid.h"
#include "identity/ctap2/nfc_transport.h"

namespace vor::ctap2 {
namespace {

using webauthn::Json;

class HostTransportSource : public TransportSource {
 public:
  // Has three outcomes: a transport, a null pointer when there is no usable key yet, or an error
  // to report.
  Result<std::unique_ptr<CtapTransport>> poll() override {
    std::optional<Error> last_error;
    for (const auto& node : hid::find_fido_devices()) {
      auto device = hid::open_hidraw(node);
      if (!device) {
        // Kept rather than returned, so that a later node can still supply the transport.
        last_error = device.error();
        continue;
      }
      auto channel = ctaphid_init(std::move(*device));
      if (channel) return std::unique_ptr<CtapTransport>(std::move(*channel));
      last_error = channel.error();
    }
    // A key that is there but can't be used is worth telling the user about.
    if (last_error) return fail(*last_error);
    if (!reader_) {
      auto reader = nfc::open_pcsc_reader();
      if (!reader) return std::unique_ptr<CtapTransport>();  // no smart-card service: USB keys only
      reader_ = std::move(*reader);
    }
    // An NFC transport keeps a reference to *reader_, so the reader must outlive it and finish()
    // belongs after its last use.
    auto transport = nfc_transport(*reader_);
    if (!transport) {
      // The service went away or a tag could not be selected; try afresh next time.
      reader_.reset();
      // A key error, such as key_not_fido2 for a tag without the applet, goes to the caller; other
      // failures count as no key present.
      if (transport.error().key_error()) return transport;
      return std::unique_ptr<CtapTransport>();
    }
    return transport;
  }

  void finish() override { reader_.reset(); }

 private:
  std::unique_ptr<nfc::NfcReader> reader_;
};

class HostBackend : public webauthn::SecurityKeyBackend {
 public:
  explicit HostBackend(std::unique_ptr<Ctap2Backend> client) : client_(std::move(client)) {}

  Result<Json> make_credential(const Json& options) override {
    if (options.is_object() && options.contains("authenticatorSelection")) {
      const std::string* attachment = webauthn::json_text(options["authenticatorSelection"], "authenticatorAttachment");
      if (attachment && *attachment == "platform") return fail("hello_unavailable");
    }
    return client_->make_credential(options);
  }
  Result<Json> get_assertion(const Json& options) override { return client_->get_assertion(options); }

 private:
  std::unique_ptr<Ctap2Backend> client_;
};

}  // namespace

std::unique_ptr<TransportSource> host_transport_source() { return std::make_unique<HostTransportSource>(); }

std::unique_ptr<webauthn::SecurityKeyBackend> security_key_backend(std::shared_ptr<webauthn::KeyPrompt> prompt,
                                                                   std::unique_ptr<TransportSource> source) {
  return std::make_unique<HostBackend>(std::make_unique<Ctap2Backend>(std::move(source), std::move(prompt)));
}

std::unique_ptr<webauthn::SecurityKeyBackend> security_key_backend(std::shared_ptr<webauthn::KeyPrompt> prompt) {
  return security_key_backend(std::move(prompt), host_transport_source());
}

}  // namespace vor::ctap2
