// Enrollment turns a one-time enrollment link into an enrolled device: it
// reaches the enrollment relay through a temporary WireGuard tunnel that the
// link describes, makes the device key and the device's own WireGuard key
// pair, proves a TPM-held key by attestation, sends a certificate signing
// request, checks that the answer's authority is the one the link pins, and
// writes "wireguard.secret", then "device.json". Also: forgetting a device,
// and the enrollment log.
//
// Everything here blocks; callers run it on a worker thread, never two
// enrollments of one profile at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/device_key/device_key.h"
#include "records/records.h"

namespace vor::identity {

inline constexpr std::string_view kEnrollLogFile = "enroll.log";
inline constexpr std::uint16_t kEnrollmentRelayPort = 8443;
inline constexpr std::uint64_t kEnrollmentHandshakeSeconds = 15;
// How much of the attestation error goes to the server and the log.
inline constexpr std::size_t kAttestationErrorChars = 500;

// The step words reported through the progress callback, in order.
namespace enroll_progress {
inline constexpr std::string_view kTunnel = "tunnel";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kAttestation = "attestation";
inline constexpr std::string_view kAttestationFailed = "attestation_failed";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kDone = "done";
}  // namespace enroll_progress

struct EnrollOptions {
  std::string link;  // "vorlith://enroll/vre1." and the payload
  std::filesystem::path profile;
  // The certificate request's common name, the request's hostname and the
  // state's device_name.
  std::string device_name;
  KeyStorageChoice key_choice = KeyStorageChoice::Default;
  // "host:port" in place of the link's endpoints, for the enrollment tunnel
  // and in the stored state.
  std::optional<std::string> endpoint_override;
  // Called with each step word on the calling thread.
  std::function<void(std::string_view)> progress;
  // Where the TPM is and what protects the secret files.
  DeviceKeyOptions key_options;
};

// Holds the profile lock throughout ("the profile is in use by another
// process" while another process has it).
Result<DeviceState> enroll_device(const EnrollOptions& options);

// Deletes the device key that "device.json" names and the device files. A
// damaged "device.json" is an error and nothing is removed.
Result<void> forget_device_files(const std::filesystem::path& profile);
// Removes device.json, wireguard.secret, mls.secret, messages.secret and its
// journal, history.secret and secrets.se; failures (missing files too) are ignored.
void remove_device_files(const std::filesystem::path& profile);

// One line "{unix seconds} {text}" appended to the profile's enroll.log;
// failures are ignored.
void append_enroll_log(const std::filesystem::path& profile, std::string_view text);

// Whole seconds since 1970; 0 before it.
std::uint64_t unix_now();
// The platform this client runs on, as the enrollment request names it.
std::string_view os_name();

// The text with every absolute file path cut to its last component, so that
// an error sent to the server says which file without saying where it lies.
std::string without_local_paths(std::string_view text);

}  // namespace vor::identity
