/*
 * Pulls out of WebAuthn options and credential JSON the values a ceremony needs, and writes the
 * client data text. Shapes and types are checked before a value is read, so unsuitable input gives
 * nullopt, a null pointer, a default or an error instead of a library exception.
 * credential_algorithms walks its list by repeated calls to pick_credential_alg, and
 * ceremony_target builds on rp_id_of_options and json_text. prf_result alone changes the JSON it
 * is given.
 */
#include "identity/webauthn/options.h"

#include <algorithm>
#include <limits>

#include "base/base64.h"

namespace vor::webauthn {

Result<Bytes> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return with_context(vor::decode_base64url_strict(text), "invalid base64url");
}

Bytes client_data_json(std::string_view type, std::string_view challenge, std::string_view rp_id) {
  Json data = Json::object();
  data["type"] = std::string(type);
  data["challenge"] = std::string(challenge);
  data["origin"] = "https://" + std::string(rp_id);
  data["crossOrigin"] = false;
  // The object sorts its members by name, so the order of the assignments above doesn't show.
  // Indent -1 gives text without whitespace, and the replace handler turns invalid UTF-8 into
  // U+FFFD where the default one would throw.
  return to_bytes(data.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<std::pair<std::int32_t, std::size_t>> pick_credential_alg(const Json& params, std::size_t index,
                                                                         std::span<const std::int32_t> supported) {
  if (!params.is_array()) return std::nullopt;
  for (; index < params.size(); ++index) {
    const Json& entry = params[index];
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    // An entry passes with no type, or with one that isn't text; cose_algorithm is stricter.
    if (type != entry.end() && type->is_string() && type->get_ref<const std::string&>() != "public-key") continue;
    auto alg = entry.find("alg");
    if (alg == entry.end() || !(alg->is_number_integer())) continue;
    std::int64_t n;
    if (alg->is_number_unsigned()) {
      const auto u = alg->get<std::uint64_t>();
      // Has to come before the narrowing: 4294967289 cast to 32 bits would come out as -7 and
      // could match a supported algorithm.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) continue;
      n = static_cast<std::int64_t>(u);
    } else {
      n = alg->get<std::int64_t>();
      if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) continue;
    }
    const auto a = static_cast<std::int32_t>(n);
    if (std::find(supported.begin(), supported.end(), a) == supported.end()) continue;
    return std::pair{a, index + 1};
  }
  return std::nullopt;
}

std::vector<std::int32_t> credential_algorithms(const Json& options, std::span<const std::int32_t> supported) {
  std::vector<std::int32_t> out;
  auto params = options.is_object() ? options.find("pubKeyCredParams") : options.end();
  if (options.is_object() && params != options.end()) {
    std::size_t index = 0;
    while (auto next = pick_credential_alg(*params, index, supported)) {
      // Compares with the last one kept, so -7, -7 becomes -7 but -7, -35, -7 stays whole.
      // Unusable entries in between are already skipped and don't keep equals apart.
      if (out.empty() || out.back() != next->first) out.push_back(next->first);
      index = next->second;
    }
  }
  if (out.empty()) out = {-7, -257};
  return out;
}

std::optional<std::int64_t> cose_algorithm(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "public-key") return std::nullopt;
  auto alg = entry.find("alg");
  if (alg == entry.end() || !alg->is_number_integer()) return std::nullopt;
  // Larger unsigned values would wrap to negative ones in the conversion below.
  if (alg->is_number_unsigned() && alg->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return alg->get<std::int64_t>();
}

// The result points into `options`, so it must be copied to outlive that document or a change to
// it.
const std::string* json_text(const Json& options, std::string_view name) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(name);
  if (it == options.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<std::string> rp_id_of_options(const Json& options, std::optional<std::string_view> container) {
  const std::string* id = nullptr;
  if (container) {
    if (options.is_object()) {
      auto it = options.find(*container);
      if (it != options.end()) id = json_text(*it, "id");
    }
  } else {
    id = json_text(options, "rpId");
  }
  if (!id) return fail("options without RP ID");
  return *id;
}

Result<CeremonyTarget> ceremony_target(const Json& options, Ceremony ceremony) {
  auto rp_id = rp_id_of_options(options, ceremony == Ceremony::create ? std::optional<std::string_view>("rp") : std::nullopt);
  if (!rp_id) return fail("no RP ID");
  const std::string* challenge = json_text(options, "challenge");
  if (!challenge) return fail("no challenge");
  return CeremonyTarget{std::move(*rp_id), *challenge};
}

std::uint64_t ceremony_millis(const Json& options) {
  if (options.is_object()) {
    auto it = options.find("timeout");
    // Parsed values of -1, 60000.5 or "60000" aren't unsigned and give 120000, while 5000 is
    // raised to 30000. A timeout assigned from a C++ int is stored as signed, so it gets the
    // default too.
    if (it != options.end() && it->is_number_unsigned())
      return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 30000, 300000);
  }
  return 120000;
}

PrfResult prf_result(Json& credential) {
  PrfResult result;
  if (!credential.is_object()) return result;
  if (auto it = credential.find("vorPrf"); it != credential.end()) {
    if (it->is_string()) {
      std::string text = it->get<std::string>();
      if (auto bytes = decode_base64url(text)) result.prf = SecretBytes(std::move(*bytes));
      // Wipes the copy and the credential's own string before they are released, since freeing
      // memory doesn't clear it. This happens after a failed decoding as well.
      secure_wipe(text);
      secure_wipe(it->get_ref<std::string&>());
    }
    // Removed whatever its type, so a malformed value doesn't stay in the credential either.
    credential.erase(it);
  }
  if (auto it = credential.find("vorPrfEnabled"); it != credential.end()) {
    if (it->is_boolean()) result.enabled = it->get<bool>();
    credential.erase(it);
  }
  return result;
}

std::optional<std::pair<std::string, std::string>> read_key_wrap(const Json& value) {
  const std::string* id = json_text(value, "credential_id");
  const std::string* wrapped = json_text(value, "wrapped");
  if (!id || !wrapped) return std::nullopt;
  return std::pair{*id, *wrapped};
}

}  // namespace vor::webauthn
