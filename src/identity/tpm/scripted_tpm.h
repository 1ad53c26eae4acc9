// A TPM that answers from a script, for tests and fuzzing of what the TPM
// can send that a real one won't (damaged sizes, paging that repeats).
#pragma once

#include <deque>
#include <vector>

#include "identity/tpm/wire.h"
#include "platform/tpm/transport.h"

namespace vor::tpm {

class ScriptedTpm final : public platform::TpmTransport {
 public:
  // Queues a whole response.
  void answer(Bytes response) { responses_.push_back(std::move(response)); }
  // Queues a success response with these bytes after the header.
  void answer_ok(ByteView body) {
    TpmWriter w;
    w.u16(0x8001).u32(static_cast<std::uint32_t>(body.size() + 10)).u32(0).raw(body);
    answer(w.take());
  }
  void answer_code(std::uint32_t code) {
    TpmWriter w;
    w.u16(0x8001).u32(10).u32(code);
    answer(w.take());
  }

  Result<Bytes> submit(ByteView command) override {
    commands_.emplace_back(command.begin(), command.end());
    if (responses_.empty()) return fail("no more answers");
    Bytes next = std::move(responses_.front());
    responses_.pop_front();
    return next;
  }

  const std::vector<Bytes>& commands() const { return commands_; }
  std::size_t unanswered() const { return responses_.size(); }

 private:
  std::deque<Bytes> responses_;
  std::vector<Bytes> commands_;
};

}  // namespace vor::tpm
