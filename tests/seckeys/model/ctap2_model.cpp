/*
 * Answers CTAP2 commands as a security key would, keeping its PIN state, one current token and its
 * credentials in memory. A request enters as a command byte plus CBOR, is decoded and recorded,
 * and goes to one handler, whose answer is a status byte with or without a CBOR map. The PIN flow
 * has an order: the platform fetches the agreement key, derives a shared secret, trades a PIN or
 * built-in verification for a token, then authenticates later commands with that token. Handlers
 * make their checks before they change credentials or the signature counter.
 */
#include "ctap2_model.h"

#include <algorithm>

namespace vor::testing {
namespace {

namespace st = ctap2::status;
using ctap2::PinUvProtocol;

Bytes status_only(std::uint8_t s) { return Bytes{s}; }

Bytes ok(const cbor::Map& answer) {
  Bytes out{st::kOk};
  cbor::encode_into(cbor::Value(answer), out);
  return out;
}

// Null covers both a missing key and a value of another type, so callers need a single check. The
// pointer refers into the map and lasts only as long as the map does.
const Bytes* bytes_at(const cbor::Map& m, std::int64_t k) {
  const cbor::Value* v = m.find(k);
  return v ? v->bytes() : nullptr;
}

std::optional<PinUvProtocol> protocol_at(const cbor::Map& m, std::int64_t k) {
  const cbor::Value* v = m.find(k);
  if (!v || !v->uint64()) return std::nullopt;
  if (*v->uint64() == 1) return PinUvProtocol::one;
  if (*v->uint64() == 2) return PinUvProtocol::two;
  return std::nullopt;
}

// An absent option stays distinct from false, and the caller's comparison picks the default: `==
// true` leaves "uv" off when absent, `!= false` leaves "up" on.
std::optional<bool> option_at(const cbor::Map& m, std::int64_t k, const char* name) {
  const cbor::Value* options = m.find(k);
  if (!options || !options->map()) return std::nullopt;
  const cbor::Value* v = options->map()->find(name);
  return v ? v->boolean() : std::nullopt;
}

}  // namespace

Ctap2Model::Ctap2Model(Config config) : config_(std::move(config)), agreement_(crypto::p256_generate()) {}

void Ctap2Model::regenerate_agreement_key() { agreement_ = crypto::p256_generate(); }

// Called by tests directly as well as by the setPIN command. Turning client_pin on also makes
// getInfo report a PIN and makeCredential demand verification.
void Ctap2Model::set_pin(const std::string& pin) {
  pin_hash_ = ctap2::pin_hash(pin);
  pin_retries_ = 8;
  config_.client_pin = true;
}

Bytes Ctap2Model::process(ByteView request) {
  // Cleared for each request, so a transport that looks at it after process() learns about this
  // command and not an earlier one.
  last_needed_touch = false;
  if (request.empty()) return status_only(0x01);  // invalid command
  const std::uint8_t command = request[0];
  // Scripted answers skip decoding, which is why an empty value is recorded for the parameters.
  // Once the queue for a command runs dry, the model handles that command itself again.
  if (auto it = scripted.find(command); it != scripted.end() && !it->second.empty()) {
    Bytes answer = std::move(it->second.front());
    it->second.pop_front();
    received.emplace_back(command, cbor::Value());
    return answer;
  }
  cbor::Map params;
  // A lone command byte is valid and leaves the parameters empty, as for getInfo. Requests that
  // fail to decode are refused before they reach `received`.
  if (request.size() > 1) {
    // Keys insist on canonical CBOR and refuse anything else.
    auto decoded = cbor::decode(request.subspan(1), {.canonical = true, .max_depth = 4});
    if (!decoded || !decoded->map()) return status_only(st::kInvalidCbor);
    params = *decoded->map();
  }
  received.emplace_back(command, cbor::Value(params));
  switch (command) {
    case ctap2::command::kGetInfo: return get_info();
    case ctap2::command::kClientPin: return client_pin(params);
    case ctap2::command::kMakeCredential: return make_credential(params);
    case ctap2::command::kGetAssertion: return get_assertion(params);
    default: return status_only(0x01);
  }
}

Bytes Ctap2Model::get_info() {
  cbor::Array versions, extensions, protocols;
  for (const auto& v : config_.versions) versions.emplace_back(v);
  for (const auto& e : config_.extensions) extensions.emplace_back(e);
  for (auto p : config_.protocols) protocols.emplace_back(p);
  // An unset client_pin or uv leaves its option out altogether, which tells the host the feature
  // is not supported. False is different: supported but not set up.
  cbor::Map options{{"rk", true}, {"up", true}};
  if (config_.client_pin) options.set("clientPin", *config_.client_pin);
  if (config_.uv) options.set("uv", *config_.uv);
  if (config_.pin_uv_auth_token) options.set("pinUvAuthToken", true);
  return ok(cbor::Map{{1, versions}, {2, extensions}, {3, Bytes(16, 0x5A)}, {4, options}, {6, protocols},
                      {13, config_.min_pin_length}, {14, std::uint64_t{0x010203}}});
}

// Derives the secret from the current agreement key, so the platform must have used the latest key
// it was given. After regenerate_agreement_key() an older secret no longer matches. An unknown
// protocol number fails just like a missing one.
Result<ctap2::PinProtocol> Ctap2Model::shared_with(const cbor::Map& p, std::int64_t protocol_key, std::int64_t platform_key) {
  auto protocol = protocol_at(p, protocol_key);
  const cbor::Value* platform = p.find(platform_key);
  if (!protocol || !platform || !platform->map()) return fail("missing parameter");
  return ctap2::pin_protocol_key_agreement(*protocol, agreement_.private_key.view(), *platform->map());
}

// There is one token at a time: issuing a new one overwrites the old token with its permissions
// and RP binding. The platform gets it encrypted under the shared secret, while the plain bytes
// stay here for check_verification. Without an rp_id the token works for any RP.
Bytes Ctap2Model::new_token(std::uint8_t permissions, std::optional<std::string> rp_id, PinUvProtocol,
                            const ctap2::PinProtocol& shared) {
  token_ = webauthn::random_bytes(32).value();
  token_permissions_ = permissions;
  token_rp_id_ = std::move(rp_id);
  auto encrypted = ctap2::pin_protocol_encrypt(shared, token_);
  return ok(cbor::Map{{2, *encrypted}});
}

Bytes Ctap2Model::client_pin(const cbor::Map& p) {
  const cbor::Value* sub = p.find(2);
  // The protocol number is required for each subcommand here, even the retry query, which does not
  // use it.
  if (!sub || !sub->uint64() || !protocol_at(p, 1)) return status_only(0x14);  // missing parameter
  switch (*sub->uint64()) {
    case ctap2::client_pin::kGetPinRetries:
      return ok(cbor::Map{{3, pin_retries_}});
    case ctap2::client_pin::kGetKeyAgreement:
      return ok(cbor::Map{{1, ctap2::agreement_cose_key(agreement_.public_key)}});
    case ctap2::client_pin::kSetPin: {
      if (pin_hash_) return status_only(st::kPinAuthInvalid);
      auto shared = shared_with(p, 1, 3);
      const Bytes* auth = bytes_at(p, 4);
      const Bytes* enc = bytes_at(p, 5);
      if (!shared || !auth || !enc) return status_only(0x14);
      // The authentication code covers the encrypted PIN, so it is checked before anything is
      // decrypted.
      if (!crypto::constant_time_equal(*auth, ctap2::pin_protocol_authenticate(shared->protocol, shared->shared_secret.view(), *enc)))
        return status_only(st::kPinAuthInvalid);
      auto padded = ctap2::pin_protocol_decrypt(*shared, *enc);
      if (!padded || padded->size() != 64) return status_only(st::kPinPolicyViolation);
      // The PIN arrives padded with zeros to 64 bytes, so the first zero ends it: "1234" is four
      // bytes and sixty zeros. A PIN that fills the whole block has no zero, and find() then
      // returns the end.
      const auto end = std::find(padded->begin(), padded->end(), 0);
      const std::string pin(padded->begin(), end);
      if (pin.size() < config_.min_pin_length || refused_pins.contains(pin)) return status_only(st::kPinPolicyViolation);
      set_pin(pin);
      return ok(cbor::Map{});
    }
    case ctap2::client_pin::kGetPinToken:
    case ctap2::client_pin::kGetTokenUsingPin: {
      if (!pin_hash_) return status_only(st::kPinNotSet);
      // Both blocks are tested before the PIN is looked at, so a blocked attempt costs no retry.
      // An exhausted retry count takes precedence over the mismatch limit.
      if (pin_retries_ == 0) return status_only(st::kPinBlocked);
      if (consecutive_mismatches_ >= 3) return status_only(st::kPinAuthBlocked);
      auto shared = shared_with(p, 1, 3);
      const Bytes* enc = bytes_at(p, 6);
      if (!shared || !enc) return status_only(0x14);
      auto hash = ctap2::pin_protocol_decrypt(*shared, *enc);
      // The retry is spent before the comparison and given back only by a correct PIN. From 8,
      // three wrong PINs leave 7, 6 and 5; the first two return kPinInvalid and the third
      // kPinAuthBlocked. A hash that cannot be decrypted counts as wrong too.
      --pin_retries_;
      if (!hash || !crypto::constant_time_equal(*hash, *pin_hash_)) {
        // A new agreement key makes the platform's shared secret useless, so it has to fetch the
        // key again before its next try.
        regenerate_agreement_key();
        ++consecutive_mismatches_;
        if (pin_retries_ == 0) return status_only(st::kPinBlocked);
        if (consecutive_mismatches_ >= 3) return status_only(st::kPinAuthBlocked);
        return status_only(st::kPinInvalid);
      }
      pin_retries_ = 8;
      consecutive_mismatches_ = 0;
      // The older getPinToken names no permissions, so its token gets the two lowest bits,
      // makeCredential and getAssertion, and no RP binding.
      std::uint8_t permissions = 0x03;
      std::optional<std::string> rp_id;
      if (*sub->uint64() == ctap2::client_pin::kGetTokenUsingPin) {
        const cbor::Value* perm = p.find(9);
        const cbor::Value* rp = p.find(10);
        if (!perm || !perm->uint64() || *perm->uint64() == 0) return status_only(0x14);
        permissions = static_cast<std::uint8_t>(*perm->uint64());
        if (rp && rp->text()) rp_id = *rp->text();
      }
      return new_token(permissions, rp_id, shared->protocol, *shared);
    }
    case ctap2::client_pin::kGetTokenUsingUv: {
      if (config_.uv != true) return status_only(0x2B);  // unsupported option
      auto shared = shared_with(p, 1, 3);
      const cbor::Value* perm = p.find(9);
      const cbor::Value* rp = p.find(10);
      if (!shared || !perm || !perm->uint64()) return status_only(0x14);
      // Set before the outcome is drawn, so a failed verification also produces keep-alives. An
      // empty uv_outcomes queue means success.
      last_needed_touch = true;
      if (!uv_outcomes.empty()) {
        const std::uint8_t outcome = uv_outcomes.front();
        uv_outcomes.pop_front();
        if (outcome) return status_only(outcome);
      }
      return new_token(static_cast<std::uint8_t>(*perm->uint64()), rp && rp->text() ? std::optional(*rp->text()) : std::nullopt,
                       shared->protocol, *shared);
    }
    default:
      return status_only(0x02);  // invalid parameter
  }
}

// k is the key of the options map; the authentication parameter and its protocol sit at k + 1 and
// k + 2. That gives 7, 8, 9 for makeCredential and 5, 6, 7 for getAssertion. A returned status is
// a refusal. No status with verified false means that no verification was asked for, and the
// caller decides whether that is enough.
std::optional<std::uint8_t> Ctap2Model::check_verification(const cbor::Map& p, std::int64_t k, std::uint8_t permission,
                                                           const std::string& rp_id, ByteView client_data_hash,
                                                           bool& verified) {
  verified = false;
  // A token parameter takes precedence: when present, the "uv" option is not consulted and no
  // uv_outcomes entry is used up.
  if (const Bytes* param = bytes_at(p, k + 1)) {
    auto protocol = protocol_at(p, k + 2);
    if (!protocol || token_.empty()) return st::kPinAuthInvalid;
    if (!crypto::constant_time_equal(*param, ctap2::pin_protocol_authenticate(*protocol, token_, client_data_hash)))
      return st::kPinAuthInvalid;
    // The token must carry this command's permission bit and, if bound to an RP, match that RP. A
    // token with permissions 0x02 is refused for makeCredential even though its authentication
    // code is right.
    if (!(token_permissions_ & permission) || (token_rp_id_ && *token_rp_id_ != rp_id)) return st::kPinAuthInvalid;
    verified = true;
    return std::nullopt;
  }
  if (option_at(p, k, "uv") == true) {
    if (config_.uv != true) return 0x2C;  // invalid option
    if (!uv_outcomes.empty()) {
      const std::uint8_t outcome = uv_outcomes.front();
      uv_outcomes.pop_front();
      if (outcome) return outcome;
    }
    verified = true;
    return std::nullopt;
  }
  return std::nullopt;
}

Bytes Ctap2Model::make_credential(const cbor::Map& p) {
  const Bytes* cdh = bytes_at(p, 1);
  const cbor::Value* rp = p.find(2);
  const cbor::Value* user = p.find(3);
  const cbor::Value* algs = p.find(4);
  if (!cdh || !rp || !rp->map() || !user || !user->map() || !algs || !algs->array()) return status_only(0x14);
  const cbor::Value* rp_id = rp->map()->find("id");
  const cbor::Value* user_id = user->map()->find("id");
  if (!rp_id || !rp_id->text() || !user_id || !user_id->bytes()) return status_only(0x14);
  // The platform may offer several algorithms in any order; -7 (ES256) has to be among them, since
  // the model creates only P-256 keys.
  const bool es256 = std::any_of(algs->array()->begin(), algs->array()->end(), [](const cbor::Value& a) {
    const cbor::Value* alg = a.map() ? a.map()->find("alg") : nullptr;
    return alg && alg->int64() == -7;
  });
  if (!es256) return status_only(st::kUnsupportedAlgorithm);
  // An excluded id counts only if it belongs to the same RP. A match ends the command before any
  // verification, so it uses up no uv_outcomes entry.
  if (const cbor::Value* exclude = p.find(5); exclude && exclude->array())
    for (const auto& d : *exclude->array())
      if (const cbor::Value* id = d.map() ? d.map()->find("id") : nullptr; id && id->bytes())
        if (auto it = credentials_.find(to_text(*id->bytes())); it != credentials_.end() && it->second.rp_id == *rp_id->text())
          return status_only(st::kCredentialExcluded);
  bool verified = false;
  if (auto error = check_verification(p, 7, ctap2::kPermissionMakeCredential, *rp_id->text(), *cdh, verified)) return status_only(*error);
  // Built-in verification satisfies this as well as a PIN token does. With client_pin false or
  // unset, a credential is created without verification.
  if (!verified && config_.client_pin == true) return status_only(0x36);  // PIN required
  // Set only once the refusals above are past, so those come back without keep-alives.
  last_needed_touch = true;

  bool hmac = false;
  if (const cbor::Value* ext = p.find(6); ext && ext->map())
    if (const cbor::Value* h = ext->map()->find("hmac-secret"); h && h->boolean() == true &&
        config_.honour_hmac_secret &&
        std::find(config_.extensions.begin(), config_.extensions.end(), "hmac-secret") != config_.extensions.end())
      hmac = true;

  auto key = authenticator::CredentialKey::generate().value();
  const Bytes id = webauthn::random_bytes(32).value();
  const cbor::Map cose = *webauthn::cose_p256_key(key.public_point(), -7);
  std::uint8_t flags = webauthn::kFlagUserPresent | webauthn::kFlagAttestedData;
  if (verified) flags |= webauthn::kFlagUserVerified;
  Bytes extensions;
  if (hmac) {
    flags |= webauthn::kFlagExtensions;
    extensions = cbor::encode(cbor::Value(cbor::Map{{"hmac-secret", true}}));
  }
  // The counter is shared by all credentials and goes up before use, so the first signature
  // carries 1.
  const Bytes auth_data = webauthn::authenticator_data(*rp_id->text(), flags, ++counter_,
                                                       webauthn::attested_credential_data(Bytes(16, 0x5A), id, cose), extensions);
  // The signature covers the authenticator data followed by the client data hash, and is made with
  // the new credential's own key. That is self attestation, so the statement holds no certificate.
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh->begin(), cdh->end());
  const Bytes sig = key.sign(signed_data).value();
  // The key is moved into the map here, so signing has to come first. Each credential gets its own
  // cred_random, but getAssertion uses it only where hmac is set.
  credentials_.emplace(to_text(id), Credential{*rp_id->text(), *user_id->bytes(), std::move(key), webauthn::random_bytes(32).value(), hmac});
  return ok(cbor::Map{{1, "packed"}, {2, auth_data}, {3, cbor::Map{{"alg", -7}, {"sig", sig}}}});
}

Bytes Ctap2Model::get_assertion(const cbor::Map& p) {
  const cbor::Value* rp_id = p.find(1);
  const Bytes* cdh = bytes_at(p, 2);
  if (!rp_id || !rp_id->text() || !cdh) return status_only(0x14);
  // The first allow-list entry that is known and belongs to this RP wins. Without an allow list
  // nothing is found and the answer is kNoCredentials. The pointer stays valid because nothing is
  // added to or removed from the map during this command.
  Credential* found = nullptr;
  Bytes found_id;
  if (const cbor::Value* allow = p.find(3); allow && allow->array())
    for (const auto& d : *allow->array())
      if (const cbor::Value* id = d.map() ? d.map()->find("id") : nullptr; id && id->bytes())
        if (auto it = credentials_.find(to_text(*id->bytes())); it != credentials_.end() && it->second.rp_id == *rp_id->text()) {
          found = &it->second;
          found_id = to_bytes(it->first);
          break;
        }
  if (!found) return status_only(st::kNoCredentials);
  // Only an explicit false turns presence off. Such a request is a silent probe: it skips
  // verification and hmac-secret, reports no touch, and still returns a signed assertion with the
  // presence flag clear.
  const bool up = option_at(p, 5, "up") != false;
  bool verified = false;
  if (up)
    if (auto error = check_verification(p, 5, ctap2::kPermissionGetAssertion, *rp_id->text(), *cdh, verified)) return status_only(*error);
  last_needed_touch = up;

  std::uint8_t flags = up ? webauthn::kFlagUserPresent : 0;
  if (verified) flags |= webauthn::kFlagUserVerified;
  Bytes extensions;
  // If presence is off or the credential was made without hmac-secret, the extension is ignored
  // and the assertion goes ahead without its output.
  if (const cbor::Value* ext = p.find(4); ext && ext->map() && up)
    if (const cbor::Value* h = ext->map()->find("hmac-secret"); h && h->map() && found->hmac) {
      const cbor::Map& in = *h->map();
      const cbor::Value* platform = in.find(1);
      const Bytes* salt_enc = bytes_at(in, 2);
      const Bytes* salt_auth = bytes_at(in, 3);
      const PinUvProtocol protocol = protocol_at(in, 4).value_or(PinUvProtocol::one);
      if (!platform || !platform->map() || !salt_enc || !salt_auth) return status_only(0x14);
      // hmac-secret runs its own key agreement, separate from the one that encrypted the PIN
      // token, and takes protocol one when the platform names none.
      auto shared = ctap2::pin_protocol_key_agreement(protocol, agreement_.private_key.view(), *platform->map());
      if (!shared) return status_only(0x02);
      if (!crypto::constant_time_equal(*salt_auth, ctap2::pin_protocol_authenticate(protocol, shared->shared_secret.view(), *salt_enc)))
        return status_only(0x2A);  // extension first
      auto salt = ctap2::pin_protocol_decrypt(*shared, *salt_enc);
      if (!salt || (salt->size() != 32 && salt->size() != 64)) return status_only(0x02);
      // Each 32-byte salt gives a 32-byte output keyed by cred_random, so the same credential and
      // salt give the same secret again. Two salts give 64 bytes in the order they were sent.
      Bytes output = crypto::hmac_sha256(found->cred_random, ByteView(*salt).first(32));
      if (salt->size() == 64) {
        const Bytes second = crypto::hmac_sha256(found->cred_random, ByteView(*salt).subspan(32));
        output.insert(output.end(), second.begin(), second.end());
      }
      flags |= webauthn::kFlagExtensions;
      extensions = cbor::encode(cbor::Value(cbor::Map{{"hmac-secret", ctap2::pin_protocol_encrypt(*shared, output).value()}}));
    }
  // Assertions carry no attested credential data, hence the empty argument. The counter rises here
  // too, even for a silent probe.
  const Bytes auth_data = webauthn::authenticator_data(*rp_id->text(), flags, ++counter_, {}, extensions);
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh->begin(), cdh->end());
  cbor::Map answer{{2, auth_data}, {3, found->key.sign(signed_data).value()}, {4, cbor::Map{{"id", found->user_id}}}};
  if (!omit_assertion_credential) answer.set(1, cbor::Map{{"id", found_id}, {"type", "public-key"}});
  return ok(answer);
}

}  // namespace vor::testing
