/*
 * Opens a playback stream and hides which sound system is behind it. open_output tries the pulse
 * server first and ALSA second; each opener sets the clip's format and a buffer of about 100 ms,
 * then gives the raw handle to an Output object that owns it and closes it when destroyed. Callers
 * then only write whole frames and flush.
 */
#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <string>

#include "platform/sound/sound.h"
#include "platform/user_folders/user_folders.h"

namespace vor::sound {
namespace {

// Little queued ahead of what is heard: a stop drops at most this much.
constexpr pa_usec_t kPulseTargetLatencyUsec = 100'000;
// Microseconds, so 100 ms, the same as the pulse target.
constexpr unsigned kAlsaLatencyUsec = 100'000;

// Owns the stream: the destructor frees it, so the pointer must not be freed elsewhere.
class PulseOutput final : public Output {
 public:
  explicit PulseOutput(pa_simple* stream) : stream_(stream) {}
  ~PulseOutput() override { pa_simple_free(stream_); }

  Result<void> write(ByteView frames) override {
    int error = 0;
    if (pa_simple_write(stream_, frames.data(), frames.size(), &error) < 0)
      return fail("sound write failed", pa_strerror(error));
    return {};
  }
  void flush() override {
    // The call wants somewhere to put an error, but flush() has no result to pass it on with.
    int error = 0;
    pa_simple_flush(stream_, &error);
  }

 private:
  pa_simple* stream_;
};

class AlsaOutput final : public Output {
 public:
  AlsaOutput(snd_pcm_t* pcm, std::size_t frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
  ~AlsaOutput() override { snd_pcm_close(pcm_); }

  // ALSA counts in frames, not bytes, and may take fewer than offered, so the loop goes on with
  // the rest. With 882 frames of 16-bit mono (1764 bytes) of which 500 are taken, data moves on
  // 1000 bytes and 382 frames are left.
  Result<void> write(ByteView frames) override {
    const std::uint8_t* data = frames.data();
    snd_pcm_uframes_t left = frames.size() / frame_bytes_;
    while (left > 0) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm_, data, left);
      // After an underrun or a suspend, recover makes the stream usable again and returns 0.
      // Nothing is then added to data or taken from left, so the same frames are tried again.
      // Other errors come back negative and end the write.
      if (written < 0) written = snd_pcm_recover(pcm_, static_cast<int>(written), 1);
      if (written < 0) return fail("sound write failed", snd_strerror(static_cast<int>(written)));
      data += static_cast<std::size_t>(written) * frame_bytes_;
      left -= static_cast<snd_pcm_uframes_t>(written);
    }
    return {};
  }
  // Drop discards the queue at once; a drain would play it to the end first.
  void flush() override { snd_pcm_drop(pcm_); }

 private:
  snd_pcm_t* pcm_;
  std::size_t frame_bytes_;
};

// Any sample size other than 16 is opened as unsigned 8-bit, so the format must already be limited
// to those two, as parse_wav does.
Result<std::unique_ptr<Output>> open_pulse(const PcmFormat& format) {
  pa_sample_spec sample_format{};
  sample_format.format = format.bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_U8;
  sample_format.rate = format.rate;
  sample_format.channels = static_cast<std::uint8_t>(format.channels);
  pa_buffer_attr buffer{};
  // The value -1 leaves a field to the server's default. Only tlength, the amount kept queued, is
  // chosen here: 100 ms of 22050 Hz 16-bit mono is 2205 frames, or 4410 bytes. The sample format
  // must be filled in before that conversion.
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPulseTargetLatencyUsec, &sample_format));
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, std::string(platform::kAppName).c_str(), PA_STREAM_PLAYBACK, nullptr, "ring", &sample_format, nullptr, &buffer, &error);
  if (!stream) return fail("pulse", pa_strerror(error));
  return std::make_unique<PulseOutput>(stream);
}

// ALSA reports every failed lookup on stderr as well; the caller logs the
// failure once itself.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

Result<std::unique_ptr<Output>> open_alsa(const PcmFormat& format) {
  // A static initialiser runs once, even with several threads, so the handler is in place before
  // the first open. It applies to ALSA use in the whole process.
  static const bool quiet = (snd_lib_error_set_handler(quiet_alsa_errors), true);
  (void)quiet;
  snd_pcm_t* pcm = nullptr;
  int status = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (status < 0) return fail("alsa", snd_strerror(status));
  // The 1 allows ALSA to resample, so a clip's rate need not be one the hardware supports.
  status = snd_pcm_set_params(pcm, format.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8,
                              SND_PCM_ACCESS_RW_INTERLEAVED, format.channels, format.rate, 1, kAlsaLatencyUsec);
  if (status < 0) {
    // No AlsaOutput owns the handle yet, so it has to be closed by hand on this path.
    snd_pcm_close(pcm);
    return fail("alsa", snd_strerror(status));
  }
  return std::make_unique<AlsaOutput>(pcm, format.frame_bytes());
}

}  // namespace

// The pulse error is kept while ALSA is tried, so that a failure of both names both reasons.
Result<std::unique_ptr<Output>> open_output(const PcmFormat& format) {
  auto pulse = open_pulse(format);
  if (pulse) return pulse;
  auto alsa = open_alsa(format);
  if (alsa) return alsa;
  return fail("no sound output", pulse.error().to_string() + "; " + alsa.error().to_string());
}

}  // namespace vor::sound
