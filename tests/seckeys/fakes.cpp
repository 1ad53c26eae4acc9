/*
 * Carries CTAP2 requests to the in-memory authenticator by three routes: a direct call, 64-byte
 * HID packets and NFC APDUs. The two framed routes gather fragments until a request is whole, run
 * the model once, then hold its answer until the host reads or asks for it. The model's
 * `last_needed_touch`, looked at right after it runs, decides whether keep-alive or "still
 * working" replies come first.
 */
#include "fakes.h"

#include <thread>

namespace vor::testing {

// Cancellation is asked about after the keep-alive, so an observer that cancels on seeing that
// status ends this same exchange. The model has already run by then, so a cancelled makeCredential
// can still leave its credential behind.
Result<Bytes> ModelTransport::exchange(ByteView request, ctap2::Deadline, ctap2::ExchangeObserver* observer) {
  Bytes answer = model_.process(request);
  if (model_.last_needed_touch && observer) {
    observer->keep_alive(2);
    if (observer->is_cancelled()) return Bytes{ctap2::status::kKeepAliveCancel};
  }
  return answer;
}

// "No key yet" is a successful result holding a null pointer, not an error. With empty_polls 2,
// the first two polls give null and later ones call make_.
Result<std::unique_ptr<ctap2::CtapTransport>> ModelSource::poll() {
  ++polls;
  if (empty_polls_ < 0) return std::unique_ptr<ctap2::CtapTransport>();  // never a key
  if (empty_polls_ > 0) {
    --empty_polls_;
    return std::unique_ptr<ctap2::CtapTransport>();
  }
  return make_();
}

// A 100-byte payload makes two packets: 57 bytes behind a 7-byte header, then 43 behind a 5-byte
// one. An empty payload still makes one packet.
std::vector<Bytes> FakeHidDevice::frames(std::uint32_t channel, std::uint8_t command, ByteView payload) {
  std::vector<Bytes> out;
  Bytes p(64, 0);
  for (int k = 0; k < 4; ++k) p[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(channel >> (24 - 8 * k));
  p[4] = command;
  p[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t done = std::min<std::size_t>(payload.size(), 57);
  std::copy_n(payload.begin(), done, p.begin() + 7);
  out.push_back(p);
  for (std::uint8_t seq = 0; done < payload.size(); ++seq) {
    Bytes c(64, 0);
    std::copy_n(p.begin(), 4, c.begin());
    c[4] = seq;
    const std::size_t n = std::min<std::size_t>(payload.size() - done, 59);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(done), n, c.begin() + 5);
    done += n;
    out.push_back(c);
  }
  return out;
}

Result<void> FakeHidDevice::write(ByteView packet) {
  if (packet.size() != 64) return fail("fake HID: packet of " + std::to_string(packet.size()) + " bytes");
  from_host.emplace_back(packet.begin(), packet.end());
  const std::uint32_t channel = (std::uint32_t{packet[0]} << 24) | (std::uint32_t{packet[1]} << 16) |
                                (std::uint32_t{packet[2]} << 8) | packet[3];
  // Bit 7 marks an initial packet, which restarts assembly and drops an unfinished message. The
  // declared length caps each copy, which keeps the zero padding out of the payload.
  if (packet[4] & 0x80) {
    assembling_channel_ = channel;
    assembling_command_ = packet[4];
    expected_ = (std::size_t{packet[5]} << 8) | packet[6];
    assembling_.assign(packet.begin() + 7, packet.begin() + 7 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(expected_, 57)));
  } else {
    const std::size_t n = std::min<std::size_t>(expected_ - assembling_.size(), 59);
    assembling_.insert(assembling_.end(), packet.begin() + 5, packet.begin() + 5 + static_cast<std::ptrdiff_t>(n));
  }
  if (assembling_.size() == expected_) handle(assembling_channel_, assembling_command_, assembling_);
  return {};
}

void FakeHidDevice::handle(std::uint32_t channel, std::uint8_t command, const Bytes& payload) {
  if (command == ctap2::kHidInit) {
    if (!answer_init) return;
    Bytes answer(payload.begin(), payload.end());
    // The decoys go out ahead of the real answer and offer channels 1 and 2, so a host that takes
    // either one shows it by the channel it uses next.
    if (stale_init_first) {
      Bytes stale = answer;
      stale[0] ^= 0xFF;
      stale.insert(stale.end(), {0, 0, 0, 1, 2, 1, 0, 0, 0});
      for (auto& f : frames(channel, ctap2::kHidInit, stale)) to_host.push_back(f);
      Bytes short_answer = answer;
      short_answer.insert(short_answer.end(), {0, 0, 0, 2, 2, 1, 0, 0});
      for (auto& f : frames(channel, ctap2::kHidInit, short_answer)) to_host.push_back(f);
    }
    for (int k = 0; k < 4; ++k) answer.push_back(static_cast<std::uint8_t>(kChannel >> (24 - 8 * k)));
    answer.insert(answer.end(), {2, 1, 0, 0, 0x04});
    for (auto& f : frames(channel, ctap2::kHidInit, answer)) to_host.push_back(f);
    return;
  }
  if (command == ctap2::kHidCancel) {
    // The waiting answer is replaced rather than dropped, so the host's next reads still end in a
    // CBOR reply. With nothing waiting, a cancel gets no reply.
    if (pending_) {
      pending_ = Bytes{ctap2::status::kKeepAliveCancel};
      keepalives_left_ = 0;
    }
    return;
  }
  if (command == ctap2::kHidCbor && model_) {
    Bytes answer = model_->process(payload);
    if (model_->last_needed_touch && keepalives_per_touch > 0) {
      pending_ = std::move(answer);
      keepalives_left_ = keepalives_per_touch;
    } else {
      for (auto& f : frames(channel, ctap2::kHidCbor, answer)) to_host.push_back(f);
    }
  }
}

Result<std::optional<Bytes>> FakeHidDevice::read(std::chrono::milliseconds timeout) {
  // Queued packets go first. With three keep-alives left, three reads return one each and the
  // fourth starts the answer.
  if (to_host.empty() && pending_) {
    if (keepalives_left_ > 0) {
      --keepalives_left_;
      return std::optional<Bytes>(frames(kChannel, ctap2::kHidKeepAlive, Bytes{2})[0]);
    }
    for (auto& f : frames(kChannel, ctap2::kHidCbor, *pending_)) to_host.push_back(f);
    pending_.reset();
  }
  if (to_host.empty()) {
    // The short sleep keeps a host that polls in a loop from spinning, without waiting out a long
    // timeout.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return std::optional<Bytes>();
  }
  Bytes p = std::move(to_host.front());
  to_host.pop_front();
  return std::optional<Bytes>(std::move(p));
}

}  // namespace vor::testing

namespace vor::testing {

Result<Bytes> ModelTag::next_chunk() {
  const std::size_t n = std::min<std::size_t>(answer_.size() - sent_, 256);
  Bytes out(answer_.begin() + static_cast<std::ptrdiff_t>(sent_), answer_.begin() + static_cast<std::ptrdiff_t>(sent_ + n));
  sent_ += n;
  // 61xx gives the bytes still to fetch, with 00 for 256 or more. A 600-byte answer goes out as
  // 256 with 6100, 256 with 6158 and 88 with 9000.
  const std::size_t left = answer_.size() - sent_;
  if (left == 0) {
    out.insert(out.end(), {0x90, 0x00});
  } else {
    out.insert(out.end(), {0x61, static_cast<std::uint8_t>(left >= 256 ? 0 : left)});
  }
  return out;
}

Result<Bytes> ModelTag::transceive(ByteView apdu) {
  apdus.emplace_back(apdu.begin(), apdu.end());
  if (apdu.size() >= 4 && apdu[0] == 0x00 && apdu[1] == 0xA4) return Bytes{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
  if (apdu.size() >= 4 && apdu[0] == 0x00 && apdu[1] == 0xC0) return next_chunk();
  if (apdu.size() >= 4 && apdu[1] == 0x11) {  // the key is asked whether it is done
    if (working_left_ > 0) {
      --working_left_;
      return Bytes{0x02, 0x91, 0x00};
    }
    return next_chunk();
  }
  if (apdu.size() >= 5 && apdu[1] == 0x10) {
    const std::size_t lc = apdu[4];
    request_.insert(request_.end(), apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    // Class bit 0x10 means more of the request follows, so the model waits for the last fragment.
    if (apdu[0] & 0x10) return Bytes{0x90, 0x00};
    answer_ = model_.process(request_);
    request_.clear();
    sent_ = 0;
    if (model_.last_needed_touch && working_answers > 0) {
      // This reply is itself the first of working_answers: with 2, one more 9100 follows and the
      // second status request gets data.
      working_left_ = working_answers - 1;
      return Bytes{0x02, 0x91, 0x00};
    }
    return next_chunk();
  }
  return Bytes{0x6D, 0x00};
}

}  // namespace vor::testing
