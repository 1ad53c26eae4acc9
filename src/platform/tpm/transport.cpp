/*
 * Carries TPM commands over a TSS2 TCTI connection. open_tpm has the loader turn a TCTI string,
 * such as the one from default_tcti, into a context and wraps it in a shared TctiTransport, which
 * finalizes it when the last user lets go. submit() then does one send and one receive per call.
 */
#include "platform/tpm/transport.h"

#include <tss2/tss2_tctildr.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vor::platform {
namespace {

std::string tss_status(TSS2_RC rc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(rc));
  return text;
}

class TctiTransport final : public TpmTransport {
 public:
  explicit TctiTransport(TSS2_TCTI_CONTEXT* context) : context_(context) {}
  ~TctiTransport() override { Tss2_TctiLdr_Finalize(&context_); }
  // A copy would finalize the same context a second time.
  TctiTransport(const TctiTransport&) = delete;
  TctiTransport& operator=(const TctiTransport&) = delete;

  Result<Bytes> submit(ByteView command) override {
    // Held across both the send and the receive, so that another thread's command can't come
    // between them and each caller gets its own response.
    std::lock_guard lock(mutex_);
    TSS2_RC rc = Tss2_Tcti_Transmit(context_, command.size(), command.data());
    if (rc != TSS2_RC_SUCCESS) return fail("sending the TPM command failed (" + tss_status(rc) + ")");
    Bytes response(kMaxTpmResponse);
    // Goes in as the room available and comes back as the response's length, to which the buffer
    // is then cut.
    std::size_t size = response.size();
    rc = Tss2_Tcti_Receive(context_, &size, response.data(), TSS2_TCTI_TIMEOUT_BLOCK);
    if (rc != TSS2_RC_SUCCESS) return fail("receiving the TPM response failed (" + tss_status(rc) + ")");
    response.resize(size);
    return response;
  }

 private:
  std::mutex mutex_;
  TSS2_TCTI_CONTEXT* context_;
};

}  // namespace

std::string default_tcti() {
  const char* chosen = std::getenv("VORLITH_TPM_TCTI");
  return chosen && *chosen ? std::string(chosen) : std::string(kDefaultTcti);
}

Result<std::shared_ptr<TpmTransport>> open_tpm(std::string_view tcti) {
  // The loader needs a terminated C string, which a string_view does not promise.
  std::string conf(tcti);
  TSS2_TCTI_CONTEXT* context = nullptr;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &context);
  if (rc != TSS2_RC_SUCCESS || context == nullptr)
    return fail("opening the TPM at " + conf + " failed (" + tss_status(rc) + ")");
  return std::make_shared<TctiTransport>(context);
}

}  // namespace vor::platform
