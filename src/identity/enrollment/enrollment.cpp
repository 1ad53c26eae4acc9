/*
 * Runs an enrollment from link to stored state, and undoes one. enroll_device first rejects bad
 * links and existing devices, then opens the tunnel and makes the key, and the attestation and the
 * final request travel over the one EnrollmentChannel built on that tunnel. Nothing from the
 * answer is stored until its authority matches the link. The saved device state is the commit
 * point: on a failure before it, KeyUntilEnrolled deletes the new key, and other files left behind
 * are cleared by the next attempt.
 */
#include "identity/enrollment/enrollment.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/log_file.h"
#include "base/text.h"
#include "profile/profile.h"
#include "crypto/crypto.h"
#include "identity/enrollment/certificate_request.h"
#include "net/net.h"
#include "tunnel/tunnel.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

void report(const EnrollOptions& options, std::string_view word) {
  if (options.progress) options.progress(word);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The endpoint's port: the text after its last ":", or all of it.
std::string udp_port_of(const std::string& endpoint) {
  std::size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(colon + 1);
}

// The relay's attestation request, for the TPM code that speaks in bytes.
class RelayAttestation final : public tpm::AttestationRelay {
 public:
  // Keeps only a reference, so the channel must outlive this object; attest() builds it on the
  // stack for one call.
  explicit RelayAttestation(const net::EnrollmentChannel& channel) : channel_(channel) {}

  // One round trip: the TPM's byte strings go out as Base64, and the credential and nonce come
  // back decoded. The request's ek_certificate stays unset when the TPM code supplies none. An
  // answer that is not valid Base64 is an error, which ends up as the attestation error in
  // attest().
  Result<tpm::AttestationChallenge> attest_start(const tpm::AttestationStart& start) override {
    AttestStartRequest request;
    if (start.ek_certificate) request.ek_certificate = encode_base64(*start.ek_certificate);
    for (const auto& certificate : start.ek_chain) request.ek_chain.push_back(encode_base64(certificate));
    request.ek_public = encode_base64(start.ek_public);
    request.ak_public = encode_base64(start.ak_public);
    Result<AttestStartResponse> answer = net::post_attest_start(channel_, request);
    if (!answer) return fail(std::move(answer.error()));
    Result<Bytes> credential = decode_base64(answer->credential);
    if (!credential) return fail(std::move(credential.error()).context("invalid credential from the server"));
    Result<Bytes> nonce = decode_base64(answer->nonce);
    if (!nonce) return fail(std::move(nonce.error()).context("invalid nonce from the server"));
    return tpm::AttestationChallenge{answer->session_id, std::move(*credential), std::move(*nonce)};
  }

 private:
  const net::EnrollmentChannel& channel_;
};

TpmActivationProof proof_record(const tpm::TpmProof& proof) {
  // The values are matched by position, so this order must follow the field order of
  // TpmActivationProof.
  return {proof.session_id, encode_base64(proof.activated_secret), encode_base64(proof.key_public),
          encode_base64(proof.certify_info), encode_base64(proof.certify_signature)};
}

// Reduces the storage variant to the word the server receives. An ncrypt key counts as "tpm" only
// with the Tpm provider; a kind not tested here, such as a key file, falls through to "software".
std::string request_key_storage(const KeyStorage& storage) {
  if (const auto* ncrypt = std::get_if<NcryptKeyStorage>(&storage))
    return ncrypt->provider == NcryptProvider::Tpm ? "tpm" : "software";
  if (std::holds_alternative<SecureEnclaveKeyStorage>(storage)) return "secure-enclave";
  if (std::holds_alternative<AndroidKeystoreKeyStorage>(storage)) return "android";
  return "software";
}

bool is_tpm_key(const KeyStorage& storage) {
  const auto* ncrypt = std::get_if<NcryptKeyStorage>(&storage);
  return ncrypt && ncrypt->provider == NcryptProvider::Tpm;
}

// Deletes the new device key unless the enrollment got as far as
// "device.json": a key without a state that names it is never used again.
class KeyUntilEnrolled {
 public:
  KeyUntilEnrolled(KeyStorage storage, fs::path key_file) : storage_(std::move(storage)), key_file_(std::move(key_file)) {}
  // Runs on each early return of enroll_device after the key was made. The guard is declared after
  // the profile lock there, so it is destroyed first and the key is deleted while the lock is
  // still held.
  ~KeyUntilEnrolled() {
    if (!kept_) delete_device_key(storage_, key_file_);
  }
  KeyUntilEnrolled(const KeyUntilEnrolled&) = delete;
  KeyUntilEnrolled& operator=(const KeyUntilEnrolled&) = delete;
  void keep() { kept_ = true; }

 private:
  KeyStorage storage_;
  fs::path key_file_;
  bool kept_ = false;
};

// What the device key proves, or why it could not: the error cut for the
// server and the log.
struct AttestationOutcome {
  std::optional<TpmActivationProof> proof;
  std::optional<std::string> error;
};

// A failed attestation does not end the enrollment: exactly one of proof and error is set, and the
// caller sends whichever it is. The local log keeps the full paths, while the copy for the server
// has them cut. Shortening to kAttestationErrorChars comes first, and cutting paths can only make
// the text shorter still.
AttestationOutcome attest(const EnrollOptions& options, const DeviceKey& key, const net::EnrollmentChannel& channel) {
  report(options, enroll_progress::kAttestation);
  RelayAttestation relay(channel);
  auto log = [&](const std::string& line) { append_enroll_log(options.profile, line); };
  Result<tpm::TpmProof> proof = attest_device_key(key, relay, log);
  if (proof) return {proof_record(*proof), std::nullopt};
  report(options, enroll_progress::kAttestationFailed);
  std::string text = net::cut_to_chars(proof.error().to_string(), kAttestationErrorChars);
  append_enroll_log(options.profile, "TPM proof could not be produced: " + text);
  return {std::nullopt, without_local_paths(text)};
}

// The request and its one retry: a refusal of a request that explains a
// failed attestation is tried once more without the explanation.
Result<EnrollResponse> send_enroll_request(const net::EnrollmentChannel& channel, EnrollRequest request) {
  // The request is passed as an lvalue, so it is still whole for the second attempt. Only
  // "bad_request" together with an attestation error leads to a retry; another failure is returned
  // as it is, and after a retry the second answer replaces the first. The parameter is a copy, so
  // clearing the field does not reach the caller.
  Result<EnrollResponse> answer = net::post_enroll_request(channel, request);
  if (!answer && request.attestation_error && api_error_code(answer.error()) == "bad_request") {
    request.attestation_error.reset();
    answer = net::post_enroll_request(channel, request);
  }
  return answer;
}

}  // namespace

// Clamped before the cast: a clock at -1 would otherwise become 18446744073709551615.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds_now())); }

std::string_view os_name() { return "Linux"; }

void append_enroll_log(const fs::path& profile, std::string_view text) {
  (void)append_log(profile / kEnrollLogFile, LogLimit::none(), LogStamp::UnixSeconds, text);
}

// The device key is deliberately absent from this list: deleting it takes its storage kind, which
// forget_device_files reads from the device state.
void remove_device_files(const fs::path& profile) {
  for (std::string_view name : {profile::kDeviceStateFile, profile::kWireguardSecretsFile, profile::kMlsStateFile,
                                profile::kLocalStoreFile, profile::kLocalStoreJournalFile, profile::kHistoryKeyFile,
                                profile::kSealedSecretsFile}) {
    std::error_code ignored;
    fs::remove(profile / name, ignored);
  }
}

Result<void> forget_device_files(const fs::path& profile) {
  auto lock = profile::lock_profile(profile);
  if (!lock) return fail(std::move(lock.error()));
  Result<std::optional<DeviceState>> state = profile::load_device_state(profile);
  if (!state) return fail(std::move(state.error()));
  // The key goes first, because the storage kind needed to delete it comes from the state that the
  // next call removes. Without a state there is no such kind, and only the files are removed.
  if (*state) delete_device_key((*state)->key_storage, profile / profile::kDeviceKeyFile);
  remove_device_files(profile);
  return {};
}

std::string without_local_paths(std::string_view text) {
  auto starts_path = [&](std::size_t at) {
    if (text[at] != '/' || (at + 1 < text.size() && text[at + 1] == '/')) return false;
    if (at == 0) return true;
    char before = text[at - 1];
    return before == ' ' || before == '(' || before == '[' || before == '"' || before == '\'' || before == '=' ||
           before == '\t';
  };
  // A colon is not an end, so it stays attached to the file name and survives the cut.
  auto ends_path = [](char c) { return c == ' ' || c == ')' || c == ']' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '\t' || c == '\n'; };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Text outside a path is copied one character at a time. At a path, the scan jumps to its end;
    // "/" is itself no end character, so the loop moves forward by at least one.
    if (!starts_path(at)) {
      out.push_back(text[at++]);
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !ends_path(text[end])) ++end;
    std::string_view path = text.substr(at, end - at);
    // "/dir/file: reason" keeps "file: reason"; a lone "/word" is no file path.
    if (std::count(path.begin(), path.end(), '/') < 2) out.append(path);
    else out.append(path.substr(path.rfind('/') + 1));
    at = end;
  }
  return out;
}

Result<DeviceState> enroll_device(const EnrollOptions& options) {
  const fs::path& profile = options.profile;
  Result<tunnel::EnrollmentLink> link = tunnel::parse_enrollment_link(options.link);
  if (!link) return fail(std::move(link.error()));
  if (link->expired_at(static_cast<std::int64_t>(unix_now())))
    return fail("this enrollment link has expired; ask your administrator for a new one");
  Result<std::optional<DeviceState>> existing = profile::load_device_state(profile);
  // A damaged state must be an error and not count as "not enrolled", or the cleanup below would
  // delete the files of an existing device.
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return fail("this device is already enrolled");

  auto lock = profile::lock_profile(profile);
  if (!lock) return fail(std::move(lock.error()));
  // Leftovers of an earlier, unfinished enrollment.
  remove_device_files(profile);

  report(options, enroll_progress::kTunnel);
  tunnel::TunnelConfig config = tunnel::enrollment_tunnel_config(*link);
  // The override replaces the link's whole endpoint list, and the same choice is made again for
  // the stored state below.
  if (options.endpoint_override) config.endpoints = {*options.endpoint_override};
  Result<std::shared_ptr<tunnel::TunnelHandle>> tunnel = tunnel::start_tunnel(config);
  if (!tunnel) return fail(std::move(tunnel.error()));
  if (!(*tunnel)->wait_for_handshake(kEnrollmentHandshakeSeconds, 0))
    return fail("the server cannot be reached through WireGuard (" + joined(config.endpoints, ", ") +
                "); check the address and that UDP " + udp_port_of(config.endpoints.front()) + " is forwarded");
  std::optional<tunnel::SocketAddress> forward = (*tunnel)->tcp_forward_addr(kEnrollmentRelayPort);
  if (!forward) return fail("no enrollment relay");

  auto client = net::build_enrollment_client(lower(link->ca), link->r, forward->to_string());
  if (!client) return fail(std::move(client.error()));
  // The URL names the server from the link but carries the port of the local forward, whose
  // address was given to the client above. The requests thus go through the tunnel to
  // kEnrollmentRelayPort.
  const net::EnrollmentChannel channel{*client, "https://" + link->r + ":" + std::to_string(forward->port()) + "/enroll/v1",
                                       tunnel::enroll_authorization_value(*link)};

  report(options, enroll_progress::kKey);
  Result<tunnel::WireguardKeyPair> wireguard = tunnel::generate_keypair();
  if (!wireguard) return fail(std::move(wireguard.error()));
  const fs::path key_file = profile / profile::kDeviceKeyFile;
  Result<CreatedDeviceKey> created = create_device_key(options.key_choice, key_file, options.key_options);
  if (!created) return fail(std::move(created.error()));
  KeyUntilEnrolled cleanup(created->storage, key_file);

  EnrollRequest request;
  // Only TPM keys are attested; for the others both attestation fields stay unset.
  if (is_tpm_key(created->storage)) {
    AttestationOutcome outcome = attest(options, *created->key, channel);
    request.attestation = std::move(outcome.proof);
    request.attestation_error = std::move(outcome.error);
  }

  report(options, enroll_progress::kCertificate);
  Result<std::string> csr = certificate_request_pem(*created->key, options.device_name);
  if (!csr) return fail(std::move(csr.error()));
  request.csr_pem = std::move(*csr);
  request.hostname = options.device_name;
  request.os = std::string(os_name());
  request.client_version = VOR_VERSION;
  request.wg_public_key = wireguard->public_key;
  request.key_storage = request_key_storage(created->storage);

  Result<EnrollResponse> answer = send_enroll_request(channel, std::move(request));
  if (!answer) return fail(std::move(answer.error()));

  // Only the first certificate is the one the link pins.
  Result<Bytes> authority = parse_pem(as_bytes(answer->ca_pem), "CERTIFICATE");
  if (!authority) return fail(std::move(authority.error()));
  // The link carries the SHA-256 of the authority's DER bytes in hex. Its case is evened out
  // before comparing, and a mismatch stops here, before any secret is written.
  if (to_hex(crypto::sha256(*authority)) != lower(link->ca))
    return fail("the enrollment answer carries an unexpected certificate authority");
  // No request follows, so the tunnel handle is given up before the local writes.
  tunnel->reset();

  platform::MasterKeyStore& secrets =
      options.key_options.secrets ? *options.key_options.secrets : *platform::default_master_key_store();
  WgSecrets wg_secrets{wireguard->private_key, answer->psk};
  std::string secrets_text = wg_secrets_to_json(wg_secrets);
  Result<void> written = profile::write_secret_file(profile / profile::kWireguardSecretsFile, as_bytes(secrets_text), secrets);
  // Wiped before the result is looked at, so the JSON text with the private key is cleared after a
  // failed write too.
  secure_wipe(secrets_text);
  if (!written) return fail(std::move(written.error()));

  DeviceState state;
  state.server_name = link->n;
  state.rp_id = link->r;
  state.user = link->u;
  state.device_id = answer->device_id;
  state.device_name = options.device_name;
  state.address = answer->address;
  state.gateway = answer->gateway;
  state.endpoints = options.endpoint_override ? std::vector<std::string>{*options.endpoint_override} : link->e;
  state.server_key = answer->server_key;
  state.ca_pem = answer->ca_pem;
  state.cert_pem = answer->certificate_pem;
  state.key_storage = created->storage;
  state.key_protection = answer->key_protection;
  state.status = answer->status;
  state.verification_code = answer->verification_code;
  state.enrolled_at = static_cast<std::int64_t>(unix_now());
  // Written last, so a stored state implies that the WireGuard secrets were written. If this save
  // fails, the guard still deletes the key; only after success does keep() disarm it.
  if (Result<void> saved = profile::save_device_state(state, profile); !saved) return fail(std::move(saved.error()));
  cleanup.keep();

  report(options, enroll_progress::kDone);
  return state;
}

}  // namespace vor::identity
