/*
 * Runs the security-key ceremonies that create a credential or sign in with one, over a CTAP2
 * transport. Both start by parsing the caller's options, then get_info waits for a key,
 * pin_uv_token gets the user verified by fingerprint or PIN, and the final command carries the
 * resulting proof. Commands go through ctap2_command, which separates failures of the exchange
 * from status codes the key returned. One deadline, fixed at the start, covers a ceremony from
 * waiting for the key to the last answer. finish_ceremony closes the source and the prompt
 * whatever the outcome.
 */
#include "identity/ctap2/client.h"

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "identity/ctap2/status.h"

namespace vor::ctap2 {
namespace {

using namespace std::chrono_literals;
using webauthn::Json;
using webauthn::KeyPrompt;
using webauthn::KeyStatus;

// A PIN in memory only for as long as the ceremony needs it.
struct Pin {
  std::string text;
  explicit Pin(std::string t) : text(std::move(t)) {}
  Pin(Pin&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
  // With no assignment, a held PIN can be replaced only by destroying it first, and the destructor
  // wipes it. Declaring the move constructor also rules out copies.
  Pin& operator=(Pin&&) = delete;
  ~Pin() { secure_wipe(text); }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
// points: "é" is two bytes and counts as one.
std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Shows the touch status once per command when the key asks for presence.
class PromptObserver : public ExchangeObserver {
 public:
  PromptObserver(KeyPrompt& prompt, KeyStatus touch) : prompt_(prompt), touch_(touch) {}
  // A key may repeat its keep-alive while it waits, so shown_ lets just the first one with status
  // 2 through to the prompt.
  void keep_alive(std::uint8_t status) override {
    if (status == 2 && !shown_) {
      prompt_.report_key_status(touch_);
      shown_ = true;
    }
  }
  bool is_cancelled() override { return prompt_.key_prompt_cancelled(); }
  void tag_lost(bool lost) override {
    prompt_.report_key_status(lost ? KeyStatus::insert : KeyStatus::working);
    // The insert or working status has replaced the touch status, so the next request for presence
    // must be shown again.
    shown_ = false;
  }

 private:
  KeyPrompt& prompt_;
  KeyStatus touch_;
  bool shown_ = false;
};

// Gives null for an answer that is not a map as well as for a missing key, so callers need a
// single check for both.
const cbor::Value* member(const cbor::Value& v, std::int64_t key) {
  const cbor::Map* m = v.map();
  return m ? m->find(key) : nullptr;
}

Error refused(const char* what, std::uint8_t status) {
  return Error(std::string(what) + " refused (0x" + hex_byte(status) + ")");
}

// User-verification parameters of a command at keys k (options), k+1, k+2.
void add_verification(cbor::Map& params, std::int64_t k, bool assertion, const std::optional<PinUvToken>& token,
                      ByteView client_data_hash) {
  // Without a token the key is asked to verify the user itself during the command. pin_uv_token
  // returns no token when the key has that ability but hands out no tokens for it.
  if (!token) {
    cbor::Map options{{"uv", true}};
    if (assertion) options.set("up", true);
    params.set(k, std::move(options));
    return;
  }
  if (assertion) params.set(k, cbor::Map{{"up", true}});
  // Authenticating the client data hash with the token ties the proof to this ceremony's
  // challenge. With k = 7 for creating, the options, proof and protocol go to keys 7, 8 and 9;
  // with k = 5 for signing in, to 5, 6 and 7.
  params.set(k + 1, pin_protocol_authenticate(token->protocol, token->token.view(), client_data_hash));
  params.set(k + 2, static_cast<int>(token->protocol));
}

}  // namespace

// Absent and false are different answers. For "clientPin", false means that no PIN is set yet, and
// absent means that the key cannot take one.
std::optional<bool> AuthenticatorInfo::option(std::string_view name) const {
  for (const auto& [n, v] : options)
    if (n == name) return v;
  return std::nullopt;
}

bool AuthenticatorInfo::has_extension(std::string_view name) const {
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// Reads leniently: a member that is missing or of the wrong type is passed over and its field
// keeps its default, so this cannot fail.
AuthenticatorInfo parse_authenticator_info(const cbor::Value& answer) {
  AuthenticatorInfo info;
  const auto texts = [&](std::int64_t key, std::vector<std::string>& out) {
    if (const cbor::Value* v = member(answer, key); v && v->array())
      for (const auto& item : *v->array())
        if (item.text()) out.push_back(*item.text());
  };
  texts(1, info.versions);
  texts(2, info.extensions);
  if (const cbor::Value* v = member(answer, 3); v && v->bytes()) info.aaguid = *v->bytes();
  if (const cbor::Value* v = member(answer, 4); v && v->map())
    for (const auto& [name, value] : v->map()->entries())
      if (name.text() && value.boolean()) info.options.emplace_back(*name.text(), *value.boolean());
  if (const cbor::Value* v = member(answer, 6); v && v->array())
    for (const auto& item : *v->array())
      if (auto n = item.uint64()) info.pin_uv_protocols.push_back(*n);
  // A reported minimum counts only above 4; a smaller or unreadable one leaves the default in
  // place.
  if (const cbor::Value* v = member(answer, 13))
    if (auto n = v->uint64(); n && *n > 4) info.min_pin_length = *n;
  if (const cbor::Value* v = member(answer, 14)) info.firmware_version = v->uint64();
  return info;
}

std::string describe_authenticator(const AuthenticatorInfo& info) {
  std::string out = "versions " + quoted_list(info.versions) + ", AAGUID " + to_hex(info.aaguid) + ", options [";
  for (std::size_t i = 0; i < info.options.size(); ++i)
    out += (i ? " " : "") + info.options[i].first + (info.options[i].second ? "=true" : "=false");
  out += "], PIN/UV protocols [";
  for (std::size_t i = 0; i < info.pin_uv_protocols.size(); ++i) out += (i ? ", " : "") + std::to_string(info.pin_uv_protocols[i]);
  out += "], minimum PIN " + std::to_string(info.min_pin_length);
  if (info.firmware_version) {
    // A 64-bit number has at most 16 hex digits, so with the terminator it fits in 24 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*info.firmware_version));
    out += ", firmware 0x" + std::string(buf);
  }
  return out;
}

// Sends the command byte followed by the parameter map, or the byte alone when parameters is null.
// A refusal by the key comes back as a successful Result with a non-zero status, so callers must
// check both the Result and the status.
Result<CommandAnswer> ctap2_command(CtapTransport& transport, std::uint8_t cmd, const cbor::Map* parameters,
                                    Deadline deadline, KeyPrompt& prompt, KeyStatus touch) {
  Bytes request{cmd};
  if (parameters) cbor::encode_into(cbor::Value(*parameters), request);
  PromptObserver observer(prompt, touch);
  auto answer = transport.exchange(request, deadline, &observer);
  if (!answer) return fail(answer.error());
  if (answer->empty()) return fail("empty answer from the security key");
  const std::uint8_t s = (*answer)[0];
  // Turned into an error here, so that callers see a cancelled touch the same way wherever it
  // happens and need not test for this status.
  if (s == status::kKeepAliveCancel) return fail(key_error("key_cancelled", "cancelled"));
  if (s != status::kOk) return CommandAnswer{s, {}};
  // A bare success byte has no CBOR after it. An empty map stands in for it, so that member()
  // simply finds nothing instead of decode failing on empty input.
  if (answer->size() == 1) return CommandAnswer{0, cbor::Value(cbor::Map{})};
  // Uses the default options, so an answer that is well formed but not canonical is still
  // accepted.
  auto value = cbor::decode(ByteView(*answer).subspan(1));
  if (!value) return fail("CBOR answer: " + value.error().to_string());
  return CommandAnswer{0, std::move(*value)};
}

// Anything but an array, such as the null Json passed for a missing list, gives an empty list. An
// entry without a text id is skipped, but an id that does not decode fails the whole call. Just
// the id and a fixed type are kept from an entry.
Result<std::vector<cbor::Value>> parse_credential_ids(const Json& descriptors) {
  std::vector<cbor::Value> out;
  if (!descriptors.is_array()) return out;
  for (const auto& d : descriptors) {
    const std::string* id = webauthn::json_text(d, "id");
    if (!id) continue;
    auto bytes = webauthn::decode_base64url(*id);
    if (!bytes) return fail(bytes.error());
    out.emplace_back(cbor::Map{{"id", std::move(*bytes)}, {"type", "public-key"}});
  }
  return out;
}

// The id length is at 53 because 32 bytes of hash, 1 of flags, 4 of counter and 16 of AAGUID come
// before it. The size check makes bytes 53 and 54 readable, and the id starts at 55. Length bytes
// 00 40 mean 64, so at least 119 bytes are needed.
Result<Bytes> parse_attested_credential(ByteView auth_data) {
  if (auth_data.size() <= 54 || !(auth_data[32] & webauthn::kFlagAttestedData))
    return fail("makeCredential: no attested credential data");
  const std::size_t length = (std::size_t{auth_data[53]} << 8) | auth_data[54];
  if (auth_data.size() < 55 + length) return fail("makeCredential: truncated credential id");
  return Bytes(auth_data.begin() + 55, auth_data.begin() + 55 + static_cast<std::ptrdiff_t>(length));
}

// The protocol must come from the same key agreement that was used in the request, since the token
// is encrypted under its shared secret.
Result<SecretBytes> parse_pin_token_answer(const PinProtocol& protocol, const cbor::Value& answer) {
  const cbor::Value* encrypted = member(answer, 2);
  if (!encrypted || !encrypted->bytes()) return fail("no pinUvAuthToken in the answer");
  auto token = pin_protocol_decrypt(protocol, *encrypted->bytes());
  if (!token) return fail(token.error());
  if (token->size() != 16 && token->size() != 32) {
    // Saved before the wipe, so that the message does not depend on what the wipe leaves behind.
    const auto size = token->size();
    secure_wipe(*token);
    return fail("pinUvAuthToken of " + std::to_string(size) + " bytes");
  }
  return SecretBytes(std::move(*token));
}

// A fixed point in time and not a duration, so the time spent on waiting, PIN entry and earlier
// commands comes off what later ones have left.
Deadline ceremony_deadline(const Json& options) {
  return Clock::now() + std::chrono::milliseconds(webauthn::ceremony_millis(options));
}

// Polls until a key is there and hands its transport to the caller inside KeyInfo, for the rest of
// the ceremony. The source is asked before cancellation and deadline are looked at, so a key
// already plugged in is found even with the time used up.
Result<KeyInfo> Ctap2Backend::get_info(Deadline deadline) {
  bool insert_shown = false;
  std::unique_ptr<CtapTransport> transport;
  for (;;) {
    auto polled = source_->poll();
    if (!polled) return fail(polled.error());
    if (*polled) {
      transport = std::move(*polled);
      break;
    }
    // A key found by the first poll never causes the insert prompt, and a long wait shows it once.
    if (!insert_shown) {
      prompt_->report_key_status(KeyStatus::insert);
      insert_shown = true;
    }
    if (prompt_->key_prompt_cancelled()) return fail(key_error("key_cancelled", "cancelled while waiting for the security key"));
    if (Clock::now() >= deadline) return fail(key_error("key_not_found", "no security key was plugged in"));
    std::this_thread::sleep_for(300ms);
  }
  prompt_->report_key_status(KeyStatus::working);
  auto answer = ctap2_command(*transport, command::kGetInfo, nullptr, deadline, *prompt_, KeyStatus::touch);
  if (!answer) return fail(answer.error());
  if (answer->status) return fail(key_error("key_not_fido2", "getInfo refused (0x" + hex_byte(answer->status) + ")"));
  KeyInfo key{parse_authenticator_info(answer->value), std::move(transport)};
  // Logged before the version check so that a key about to be turned away is still described in
  // the log.
  prompt_->log_security_key_line("security key: " + describe_authenticator(key.info));
  // The prefix matches versions such as "FIDO_2_0" and "FIDO_2_1". A key that lists just "U2F_V2"
  // is refused.
  if (std::none_of(key.info.versions.begin(), key.info.versions.end(), [](const std::string& v) { return v.starts_with("FIDO_2"); }))
    return fail(key_error("key_not_fido2", "this key only speaks " + quoted_list(key.info.versions)));
  return key;
}

// Polls once and does not wait: with no key plugged in it fails straight away. The command has its
// own limit of 10 seconds, and the transport is released on return.
Result<AuthenticatorInfo> Ctap2Backend::wait_for_key() {
  auto polled = source_->poll();
  if (!polled) return fail(polled.error());
  if (!*polled) return fail(key_error("key_not_found", "no security key is plugged in"));
  auto answer = ctap2_command(**polled, command::kGetInfo, nullptr, Clock::now() + 10s, *prompt_, KeyStatus::touch);
  if (!answer) return fail(answer.error());
  if (answer->status) return fail(refused("getInfo", answer->status));
  return parse_authenticator_info(answer->value);
}

// Fetches the key's public key and derives a fresh shared secret from it, along with the
// platform_key that must accompany whatever is encrypted under that secret. touch only selects the
// status to show if the key asks for presence meanwhile.
Result<PinProtocol> Ctap2Backend::key_agreement(CtapTransport& transport, PinUvProtocol protocol, Deadline deadline,
                                                KeyStatus touch) {
  const cbor::Map params{{1, static_cast<int>(protocol)}, {2, client_pin::kGetKeyAgreement}};
  auto answer = ctap2_command(transport, command::kClientPin, &params, deadline, *prompt_, touch);
  if (!answer) return fail(answer.error());
  if (answer->status)
    return fail(key_error("key_error", "getKeyAgreement refused (0x" + hex_byte(answer->status) + ")"));
  const cbor::Value* key = member(answer->value, 1);
  if (!key) return fail("getKeyAgreement: no key");
  // A key member that is not a map is passed on as an empty one, leaving pin_protocol_new to judge
  // it.
  return pin_protocol_new(protocol, key->map() ? *key->map() : cbor::Map{});
}

// Asks for a new PIN, sends it encrypted to a key that has none, and returns the text so that
// pin_uv_token can pass it on to pin_entry and the user need not type it again.
Result<std::string> Ctap2Backend::set_pin(KeyInfo& key, PinUvProtocol protocol, Deadline deadline) {
  auto answer = prompt_->request_key_pin({.new_pin = true, .retries = std::nullopt, .wrong = false,
                                          .min_length = key.info.min_pin_length, .fingerprint_blocked = false});
  if (!answer) return fail(key_error("key_cancelled", "PIN not chosen"));
  Pin pin(std::move(*answer));
  // The minimum counts code points but the maximum counts bytes: 32 two-byte letters make 64 bytes
  // and are refused.
  if (utf8_length(pin.text) < key.info.min_pin_length || pin.text.size() > 63)
    return fail(key_error("key_pin_policy", "the PIN must have " + std::to_string(key.info.min_pin_length) + " to 63 characters"));
  prompt_->report_key_status(KeyStatus::working);
  auto padded = pad_pin(pin.text);
  if (!padded) return fail(padded.error());
  auto agreement = key_agreement(*key.transport, protocol, deadline, KeyStatus::touch);
  if (!agreement) return fail(agreement.error());
  auto new_pin_enc = pin_protocol_encrypt(*agreement, *padded);
  // Wiped ahead of the error check, so that the padded PIN does not outlive a failed encryption.
  secure_wipe(*padded);
  if (!new_pin_enc) return fail(new_pin_enc.error());
  // No token exists at this stage, so the encrypted PIN is authenticated with the shared secret
  // itself.
  const Bytes auth = pin_protocol_authenticate(protocol, agreement->shared_secret.view(), *new_pin_enc);
  const cbor::Map params{{1, static_cast<int>(protocol)}, {2, client_pin::kSetPin}, {3, agreement->platform_key},
                         {4, auth}, {5, *new_pin_enc}};
  auto result = ctap2_command(*key.transport, command::kClientPin, &params, deadline, *prompt_, KeyStatus::touch);
  if (!result) return fail(result.error());
  // The key may have stricter rules than the minimum length it reports, so a PIN that passed the
  // check above can still be refused here.
  if (result->status == status::kPinPolicyViolation)
    return fail(key_error("key_pin_policy", "the key refused this PIN (too short or too simple)"));
  if (result->status) return fail(ctap2_status_error(result->status, "setting the PIN"));
  prompt_->log_security_key_line("security key: PIN set");
  return std::move(pin.text);
}

// Trades a PIN for a token, asking again until the key accepts one, the user gives up or another
// error ends it. A first_pin that was just set is used in the first round without a prompt.
Result<std::optional<PinUvToken>> Ctap2Backend::pin_entry(KeyInfo& key, PinUvProtocol protocol, std::uint8_t permissions,
                                                          const std::string& rp_id, std::optional<std::string> first_pin,
                                                          bool fingerprint_blocked, Deadline deadline) {
  // Keys with this option take permissions and an RP id with the request, at 9 and 10, and limit
  // the token to them. Others get the older subcommand, to which neither is sent.
  const bool with_permissions = key.info.option("pinUvAuthToken") == true;
  const std::uint8_t subcommand = with_permissions ? client_pin::kGetTokenUsingPin : client_pin::kGetPinToken;
  std::optional<Pin> in_hand;
  if (first_pin) in_hand.emplace(std::move(*first_pin));
  // The loop step sets wrong for each later round, and a continue in the body goes through it as
  // well.
  for (bool wrong = false;; wrong = true) {
    if (!in_hand) {
      // Stays empty when the key does not give a usable count. The prompt then goes ahead without
      // a number, and only a known 0 stops here. The bound of 2^32 keeps the cast from cutting the
      // count short.
      std::optional<std::uint32_t> retries;
      const cbor::Map ask{{1, static_cast<int>(protocol)}, {2, client_pin::kGetPinRetries}};
      if (auto answer = ctap2_command(*key.transport, command::kClientPin, &ask, deadline, *prompt_, KeyStatus::working);
          answer && answer->status == 0)
        if (const cbor::Value* n = member(answer->value, 3); n && n->uint64() && *n->uint64() < (1ull << 32))
          retries = static_cast<std::uint32_t>(*n->uint64());
      if (retries == 0u) return fail(key_error("key_pin_blocked", "no PIN attempt left"));
      auto entered = prompt_->request_key_pin({.new_pin = false, .retries = retries, .wrong = wrong,
                                               .min_length = key.info.min_pin_length,
                                               .fingerprint_blocked = fingerprint_blocked});
      if (!entered) return fail(key_error("key_cancelled", "PIN not entered"));
      Pin pin(std::move(*entered));
      // Asked for again without being sent, so an impossible PIN does not use up one of the key's
      // attempts.
      if (utf8_length(pin.text) < 4 || pin.text.size() > 63) continue;
      in_hand.emplace(std::move(pin));
    }
    prompt_->report_key_status(KeyStatus::working);
    // The hash is enough from here on, so the PIN is wiped before the key is contacted. Emptying
    // in_hand also makes a further round prompt for a new one.
    const SecretBytes hash(pin_hash(in_hand->text));
    in_hand.reset();
    // Done anew in each round, because a key replaces its agreement key after a wrong PIN and the
    // old shared secret would no longer work.
    auto agreement = key_agreement(*key.transport, protocol, deadline, KeyStatus::touch);
    if (!agreement) return fail(agreement.error());
    auto hash_enc = pin_protocol_encrypt(*agreement, hash.view());
    if (!hash_enc) return fail(hash_enc.error());
    cbor::Map params{{1, static_cast<int>(protocol)}, {2, subcommand}, {3, agreement->platform_key}, {6, *hash_enc}};
    if (with_permissions) params.set(9, permissions).set(10, rp_id);
    auto answer = ctap2_command(*key.transport, command::kClientPin, &params, deadline, *prompt_, KeyStatus::touch);
    if (!answer) return fail(answer.error());
    // The one status that leads to another try. Others, a blocked PIN among them, end the ceremony
    // with their own error.
    if (answer->status == status::kPinInvalid) continue;
    if (answer->status) return fail(ctap2_status_error(answer->status, "PIN"));
    auto token = parse_pin_token_answer(*agreement, answer->value);
    if (!token) return fail(token.error());
    return std::optional<PinUvToken>(PinUvToken{std::move(*token), protocol});
  }
}

// Tries the fingerprint first and falls back to the PIN. Success with an empty optional means that
// the key verifies the user inside the command itself, and add_verification then asks for that
// instead of sending a proof.
Result<std::optional<PinUvToken>> Ctap2Backend::pin_uv_token(KeyInfo& key, std::uint8_t permissions,
                                                             const std::string& rp_id, bool may_set_pin,
                                                             Deadline deadline) {
  // May be empty. That is an error only on the paths that need a token, so it is checked after the
  // return for keys that give none.
  const auto protocol = choose_pin_protocol(key.info.pin_uv_protocols);
  bool fingerprint_blocked = false;
  if (key.info.option("uv") == true) {
    if (key.info.option("pinUvAuthToken") != true) return std::optional<PinUvToken>();
    if (!protocol) return fail(key_error("key_no_uv", "no common PIN/UV protocol"));
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      const KeyStatus shown = attempt == 0 ? KeyStatus::fingerprint : KeyStatus::fingerprint_retry;
      prompt_->report_key_status(shown);
      // Each attempt gets its own agreement, and its secret decrypts the token in the answer.
      // Passing shown keeps the fingerprint status on screen when the key asks for presence.
      auto agreement = key_agreement(*key.transport, *protocol, deadline, shown);
      if (!agreement) return fail(agreement.error());
      const cbor::Map params{{1, static_cast<int>(*protocol)}, {2, client_pin::kGetTokenUsingUv},
                             {3, agreement->platform_key}, {9, permissions}, {10, rp_id}};
      auto answer = ctap2_command(*key.transport, command::kClientPin, &params, deadline, *prompt_, shown);
      if (!answer) return fail(answer.error());
      switch (answer->status) {
        case status::kOk: {
          auto token = parse_pin_token_answer(*agreement, answer->value);
          if (!token) return fail(token.error());
          return std::optional<PinUvToken>(PinUvToken{std::move(*token), *protocol});
        }
        case status::kUvInvalid:
          // The third failed reading ends the loop, and the flag lets the PIN prompt say that the
          // fingerprint is blocked. The first two just lead to another attempt.
          if (attempt == 2) fingerprint_blocked = true;
          break;
        case status::kPinNotSet:
          // Leaves the loop without marking the fingerprint as blocked. The PIN steps below then
          // decide whether a PIN may be set.
          done = true;
          break;
        case status::kUvBlocked:
          fingerprint_blocked = true;
          // Further readings would be refused as well, so the remaining attempts are skipped and
          // the PIN takes over.
          done = true;
          break;
        default:
          return fail(ctap2_status_error(answer->status, "fingerprint"));
      }
    }
    prompt_->log_security_key_line("security key: fingerprint not used, PIN instead");
  }
  if (!protocol) return fail(key_error("key_no_uv", "no common PIN/UV protocol"));
  const auto client_pin_option = key.info.option("clientPin");
  if (!client_pin_option) return fail(key_error("key_no_uv", "this key cannot verify a PIN or a fingerprint"));
  std::optional<std::string> first_pin;
  if (!*client_pin_option) {
    // True only when a credential is being created. Registration gives such a key a PIN first, so
    // at sign-in a key without one cannot be the registered key, and setting a PIN on it would not
    // help.
    if (!may_set_pin)
      return fail(key_error("key_not_registered", "this key has no PIN, so it is not the key registered for this account"));
    auto pin = set_pin(key, *protocol, deadline);
    if (!pin) return fail(pin.error());
    first_pin = std::move(*pin);
  }
  return pin_entry(key, *protocol, permissions, rp_id, std::move(first_pin), fingerprint_blocked, deadline);
}

// The steps run while the argument is evaluated, before this body, so the source is finished after
// the last command on both success and failure. Only the log line depends on the result, which is
// passed through unchanged.
Result<Json> Ctap2Backend::finish_ceremony(Result<Json> result) {
  source_->finish();
  prompt_->report_key_status(KeyStatus::done);
  if (!result) prompt_->log_security_key_line("security key: failed: " + result.error().to_string());
  return result;
}

Result<Json> Ctap2Backend::make_credential(const Json& options) { return finish_ceremony(make_credential_steps(options)); }
Result<Json> Ctap2Backend::get_assertion(const Json& options) { return finish_ceremony(get_assertion_steps(options)); }

// Reads and checks the options before get_info, so that a malformed request fails without asking
// the user for a key.
Result<Json> Ctap2Backend::make_credential_steps(const Json& options) {
  auto target = webauthn::ceremony_target(options, webauthn::Ceremony::create);
  if (!target) return fail(target.error());
  const auto& [rp_id, challenge] = *target;
  const Json* rp = &options.at("rp");
  const Deadline deadline = ceremony_deadline(options);
  const Bytes client_data = webauthn::client_data_json("webauthn.create", challenge, rp_id);
  // The key sees just this hash. The credential returned at the end carries the same client_data
  // bytes, so the hash can be computed again from them.
  const Bytes client_data_hash = crypto::sha256(client_data);
  const Json* user = options.contains("user") ? &options["user"] : nullptr;
  const std::string* user_id_text = user ? webauthn::json_text(*user, "id") : nullptr;
  if (!user_id_text) return fail("no user id");
  auto user_id = webauthn::decode_base64url(*user_id_text);
  if (!user_id) return fail(user_id.error());

  // A missing name is sent as an empty string and is not an error, unlike a missing user id.
  const auto text_or_empty = [](const Json* object, std::string_view name) {
    const std::string* t = object ? webauthn::json_text(*object, name) : nullptr;
    return t ? *t : std::string();
  };
  const cbor::Map rp_map{{"id", rp_id}, {"name", text_or_empty(rp, "name")}};
  const cbor::Map user_map{{"id", *user_id}, {"name", text_or_empty(user, "name")},
                           {"displayName", text_or_empty(user, "displayName")}};
  cbor::Array algorithms;
  if (options.contains("pubKeyCredParams") && options["pubKeyCredParams"].is_array())
    for (const auto& entry : options["pubKeyCredParams"])
      if (auto alg = webauthn::cose_algorithm(entry)) algorithms.emplace_back(cbor::Map{{"alg", *alg}, {"type", "public-key"}});
  // With no usable entry in the options, -7 is offered alone, so the list sent is not empty.
  if (algorithms.empty()) algorithms.emplace_back(cbor::Map{{"alg", -7}, {"type", "public-key"}});
  auto exclude = parse_credential_ids(options.value("excludeCredentials", Json()));
  if (!exclude) return fail(exclude.error());

  auto key = get_info(deadline);
  if (!key) return fail(key.error());
  // The true allows a PIN to be set on a key that has none.
  auto token = pin_uv_token(*key, kPermissionMakeCredential, rp_id, true, deadline);
  if (!token) return fail(token.error());

  const bool wants_prf = options.contains("vorPrf");
  // Requested only from a key that lists the extension. From another key the credential is still
  // created, and vorPrfEnabled comes out false.
  const bool ask_hmac = wants_prf && key->info.has_extension("hmac-secret");
  cbor::Map params{{1, client_data_hash}, {2, rp_map}, {3, user_map}, {4, std::move(algorithms)}};
  // An empty list is left out of the command altogether.
  if (!exclude->empty()) params.set(5, std::move(*exclude));
  if (ask_hmac) params.set(6, cbor::Map{{"hmac-secret", true}});
  add_verification(params, 7, false, *token, client_data_hash);

  prompt_->report_key_status(KeyStatus::working);
  auto answer = ctap2_command(*key->transport, command::kMakeCredential, &params, deadline, *prompt_, KeyStatus::touch);
  if (!answer) return fail(answer.error());
  if (answer->status == status::kCredentialExcluded)
    return fail(key_error("key_already_registered", "this security key is already registered for this account"));
  if (answer->status) return fail(ctap2_status_error(answer->status, "makeCredential"));

  const cbor::Value* fmt = member(answer->value, 1);
  if (!fmt || !fmt->text()) return fail("makeCredential: no fmt");
  const cbor::Value* auth_data = member(answer->value, 2);
  if (!auth_data || !auth_data->bytes()) return fail("makeCredential: no authData");
  const cbor::Value* statement = member(answer->value, 3);
  auto credential_id = parse_attested_credential(*auth_data->bytes());
  if (!credential_id) return fail(credential_id.error());
  // Byte 32 holds the flags. Reading it is in bounds because parse_attested_credential has just
  // required more than 54 bytes.
  if (!((*auth_data->bytes())[32] & webauthn::kFlagUserVerified))
    return fail(key_error("key_no_uv", "the key did not verify the user"));

  // Whether the key enabled hmac-secret is its answer's to say, not ours.
  bool prf_enabled = false;
  if (ask_hmac) {
    auto parsed = webauthn::parse_authenticator_data(*auth_data->bytes());
    if (!parsed) return fail(parsed.error().context("makeCredential"));
    // A missing or non-boolean entry counts as not enabled.
    if (parsed->extensions)
      if (const cbor::Value* on = parsed->extensions->find("hmac-secret")) prf_enabled = on->boolean() == true;
  }

  // A missing statement is replaced by an empty map, while the format and the authenticator data
  // are required above.
  const Bytes attestation = webauthn::attestation_object(*fmt->text(), statement ? *statement : cbor::Value(cbor::Map{}),
                                                         *auth_data->bytes());
  prompt_->log_security_key_line("security key: credential created (" + *fmt->text() + " attestation" +
                                 (prf_enabled ? ", hmac-secret" : "") + ")");
  Json credential = webauthn::registration_credential(*credential_id, client_data, attestation, {"usb"});
  // Present only when the caller asked for it, so false means asked for but not enabled.
  if (wants_prf) credential["vorPrfEnabled"] = prf_enabled;
  return credential;
}

Result<Json> Ctap2Backend::get_assertion_steps(const Json& options) {
  auto target = webauthn::ceremony_target(options, webauthn::Ceremony::get);
  if (!target) return fail(target.error());
  const auto& [rp_id, challenge] = *target;
  const Deadline deadline = ceremony_deadline(options);
  const Bytes client_data = webauthn::client_data_json("webauthn.get", challenge, rp_id);
  const Bytes client_data_hash = crypto::sha256(client_data);
  auto allow = parse_credential_ids(options.value("allowCredentials", Json()));
  if (!allow) return fail(allow.error());
  // Fails before get_info, since no key could satisfy an empty list and waiting for one would be
  // pointless.
  if (allow->empty()) return fail(key_error("key_not_registered", "no security key is registered for this account"));

  // Shared by the probe and the real request, so both ask about the same credentials and
  // challenge.
  const cbor::Map base{{1, rp_id}, {2, client_data_hash}, {3, *allow}};
  auto key = get_info(deadline);
  if (!key) return fail(key.error());

  // A silent probe: a key that holds none of the credentials is told apart
  // before the user is asked for a PIN or a touch.
  cbor::Map probe = base;
  // Turning "up" off asks for an answer without a touch, and no proof of verification is sent.
  // Only the no-credentials status ends the ceremony here; other outcomes are left for the real
  // request to deal with.
  probe.set(5, cbor::Map{{"up", false}});
  if (auto answer = ctap2_command(*key->transport, command::kGetAssertion, &probe, deadline, *prompt_, KeyStatus::touch);
      answer && answer->status == status::kNoCredentials)
    return fail(key_error("key_not_registered", "this security key is not registered for this account"));

  const auto protocol = choose_pin_protocol(key->info.pin_uv_protocols);
  // The false forbids setting a PIN, so a key without one is reported as not registered.
  auto token = pin_uv_token(*key, kPermissionGetAssertion, rp_id, false, deadline);
  if (!token) return fail(token.error());

  cbor::Map params = base;
  std::optional<PinProtocol> hmac_state;
  const Json* prf = options.contains("vorPrf") ? &options["vorPrf"] : nullptr;
  if (const std::string* salt_text = prf ? webauthn::json_text(*prf, "salt") : nullptr;
      salt_text && key->info.has_extension("hmac-secret")) {
    auto salt = webauthn::decode_base64url(*salt_text);
    if (!salt) return fail(salt.error());
    if (salt->size() != 32) return fail("hmac-secret salt of " + std::to_string(salt->size()) + " bytes");
    // Protocol one also serves when no common protocol was found, which can get this far if the
    // key verifies the user without a token.
    const PinUvProtocol q = protocol == PinUvProtocol::two ? PinUvProtocol::two : PinUvProtocol::one;
    // The agreements made in pin_uv_token end with that call, so the salt needs one of its own.
    auto agreement = key_agreement(*key->transport, q, deadline, KeyStatus::working);
    if (!agreement) return fail(agreement.error());
    auto salt_enc = pin_protocol_encrypt(*agreement, *salt);
    if (!salt_enc) return fail(salt_enc.error());
    const Bytes salt_auth = pin_protocol_authenticate(q, agreement->shared_secret.view(), *salt_enc);
    cbor::Map input{{1, agreement->platform_key}, {2, *salt_enc}, {3, salt_auth}};
    // The protocol number goes along for two only; leaving it out means one.
    if (q == PinUvProtocol::two) input.set(4, 2);
    params.set(4, cbor::Map{{"hmac-secret", std::move(input)}});
    // Kept because the key encrypts its output under this same shared secret. The move comes after
    // input has taken its copy of platform_key.
    hmac_state = std::move(*agreement);
  }
  add_verification(params, 5, true, *token, client_data_hash);

  prompt_->report_key_status(KeyStatus::working);
  auto answer = ctap2_command(*key->transport, command::kGetAssertion, &params, deadline, *prompt_, KeyStatus::touch);
  if (!answer) return fail(answer.error());
  if (answer->status == status::kNoCredentials)
    return fail(key_error("key_not_registered", "this security key is not registered for this account"));
  if (answer->status) return fail(ctap2_status_error(answer->status, "getAssertion"));

  std::optional<Bytes> credential_id;
  if (const cbor::Value* c = member(answer->value, 1))
    if (const cbor::Value* id = c->map() ? c->map()->find("id") : nullptr; id && id->bytes()) credential_id = *id->bytes();
  // A key may leave the credential out when the list had a single entry, which must then be the
  // one it used. The lookup cannot miss, as parse_credential_ids put a byte-string id into each
  // entry. With several entries the answer would be ambiguous and is refused.
  if (!credential_id && allow->size() == 1) credential_id = *(*allow)[0].map()->find("id")->bytes();
  if (!credential_id) return fail("getAssertion: no credential id");
  const cbor::Value* auth_data = member(answer->value, 2);
  if (!auth_data || !auth_data->bytes()) return fail("getAssertion: no authData");
  const cbor::Value* signature = member(answer->value, 3);
  if (!signature || !signature->bytes()) return fail("getAssertion: no signature");
  // Optional: without it the credential is still returned, with no user handle.
  std::optional<Bytes> user_handle;
  if (const cbor::Value* u = member(answer->value, 4))
    if (const cbor::Value* id = u->map() ? u->map()->find("id") : nullptr; id && id->bytes()) user_handle = *id->bytes();
  const Bytes& data = *auth_data->bytes();
  // More than 36 bytes means that the hash, the flags at 32 and the four-byte counter are all
  // there.
  if (data.size() <= 36 || !(data[32] & webauthn::kFlagUserVerified))
    return fail(key_error("key_no_uv", "the key did not verify the user"));

  Json credential = webauthn::assertion_credential(vor::encode_base64url(*credential_id), client_data, data,
                                                   *signature->bytes(),
                                                   user_handle ? std::optional<ByteView>(*user_handle) : std::nullopt);
  // Skipped when no salt was sent or the key reports no extension data. Sign-in still succeeds
  // then, but the credential has no vorPrf.
  if (hmac_state && (data[32] & webauthn::kFlagExtensions)) {
    auto parsed = webauthn::parse_authenticator_data(data);
    if (!parsed) return fail(parsed.error().context("getAssertion"));
    if (const cbor::Value* out = parsed->extensions->find("hmac-secret"); out && out->bytes()) {
      auto secret = pin_protocol_decrypt(*hmac_state, *out->bytes());
      if (!secret) return fail(secret.error());
      const SecretBytes output(std::move(*secret));
      // One salt calls for one output of 32 bytes, so a shorter result is refused and a longer one
      // is cut to its first 32.
      if (output.size() < 32) return fail("hmac-secret output of " + std::to_string(output.size()) + " bytes");
      credential["vorPrf"] = vor::encode_base64url(output.view().first(32));
    }
  }
  prompt_->log_security_key_line("security key: signed in");
  return credential;
}

}  // namespace vor::ctap2
