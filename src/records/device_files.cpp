/*
 * Reads and writes the records a device keeps about itself, on top of the generic JSON code, and
 * wipes key texts when their records are released. Plain records go straight through that code;
 * IPv4 addresses and the key storage variant have forms of their own here. Key storage is read in
 * two steps: the kind is found first, in an object or an array, and then the remaining data is
 * read into the record for that kind. Errors from these steps have no position until
 * `KeyStorageCodec::read` adds it.
 */
#include "records/device_files.h"

#include <limits>

#include "records/json_forms.h"

namespace vor {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address address;
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps `value` at 999 or less, so it can't overflow. In
    // "1.2.3.1000" the last 0 stays unread and is caught by the check at the end.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // Refuses an empty part as in "1..3.4", a part above 255, and leading zeros such as "01" or
    // "00"; a single "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address.octets[part] = static_cast<std::uint8_t>(value);
  }
  // Text after the fourth part, be it a space or a fifth part, makes the whole address invalid.
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

Result<Ipv4Address> Ipv4Form::parse(std::string_view text) {
  auto address = Ipv4Address::parse(text);
  if (!address) return fail("invalid IPv4 address syntax");
  return *address;
}

namespace {

enum class KeyKind { File, Ncrypt, SecureEnclave, AndroidKeystore };

// The unnamed pointer only selects this overload by its type. The names must match those that
// `KeyStorageCodec::write` puts out, or a stored file would no longer read back.
constexpr auto json_enum(const KeyKind*) {
  return json::enumeration<KeyKind>("variant identifier", {{KeyKind::File, "file"},
                                                            {KeyKind::Ncrypt, "ncrypt"},
                                                            {KeyKind::SecureEnclave, "secure-enclave"},
                                                            {KeyKind::AndroidKeystore, "android-keystore"}});
}

// The variant that `kind` names, its fields read by `read_fields` into the
// variant's record.
template <class ReadFields>
Result<KeyStorage> key_storage_of(KeyKind kind, ReadFields&& read_fields) {
  // Kinds without fields never call `read_fields`, so other members beside them are ignored:
  // `{"kind":"file","name":5}` reads as file storage.
  switch (kind) {
    case KeyKind::File: return FileKeyStorage{};
    case KeyKind::SecureEnclave: return SecureEnclaveKeyStorage{};
    case KeyKind::Ncrypt: {
      NcryptKeyStorage ncrypt;
      if (auto ok = read_fields(ncrypt); !ok) return std::unexpected(std::move(ok.error()));
      return ncrypt;
    }
    case KeyKind::AndroidKeystore: {
      AndroidKeystoreKeyStorage android;
      if (auto ok = read_fields(android); !ok) return std::unexpected(std::move(ok.error()));
      return android;
    }
  }
  return fail("unknown key storage kind");
}

// Object form: every member is read first, so "kind" may stand anywhere.
Result<KeyStorage> key_storage_from_members(std::span<const std::pair<std::string, json::Document>> members) {
  const json::Document* kind_value = nullptr;
  for (const auto& [key, value] : members) {
    if (key != "kind") continue;
    // The members come as a list and not a map, so a second "kind" is still visible and can be
    // refused.
    if (kind_value) return std::unexpected(json::duplicate_field("kind"));
    kind_value = &value;
  }
  if (!kind_value) return std::unexpected(json::missing_field("kind"));
  KeyKind kind{};
  if (auto ok = json::Codec<KeyKind>::read(*kind_value, kind); !ok) return std::unexpected(std::move(ok.error()));
  // The full list is passed on, "kind" included; the record reader passes over keys it doesn't
  // know.
  return key_storage_of(kind, [&](auto& variant) { return json::record_from_members(members, variant); });
}

// Array form: the kind, then the variant's fields in declaration order.
Result<KeyStorage> key_storage_from_elements(const json::Document& elements) {
  if (elements.empty()) return std::unexpected(json::missing_field("kind"));
  KeyKind kind{};
  if (auto ok = json::Codec<KeyKind>::read(elements[0], kind); !ok) return std::unexpected(std::move(ok.error()));
  // The variant's reader expects its own fields from index 0, so the kind is left out. Lengths in
  // its errors therefore don't count the kind: `["ncrypt","tpm"]` is reported as length 1 of 2.
  json::Document rest = json::Document::array();
  for (std::size_t i = 1; i < elements.size(); ++i) rest.push_back(elements[i]);
  // Needed because these two kinds never look at `rest`, so extra elements would pass unnoticed.
  // The length reported here does count the kind: `["file",1]` gives 2.
  if ((kind == KeyKind::File || kind == KeyKind::SecureEnclave) && !rest.empty()) {
    return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
  }
  return key_storage_of(kind, [&](auto& variant) {
    using Variant = std::decay_t<decltype(variant)>;
    auto read = json::from_document<Variant>(rest);
    if (!read) return Result<void>(std::unexpected(std::move(read.error())));
    variant = std::move(*read);
    return Result<void>();
  });
}

}  // namespace

Result<void> KeyStorageCodec::read(json::TextReader& reader, KeyStorage& out) {
  // Looks ahead without consuming, so that the branch chosen below still reads the value from its
  // start.
  auto next = reader.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  Result<KeyStorage> storage;
  if (*next == json::TextReader::Next::Object) {
    auto members = reader.read_members(expected);
    if (!members) return std::unexpected(std::move(members.error()));
    storage = key_storage_from_members(*members);
  } else if (*next == json::TextReader::Next::Array) {
    auto elements = reader.read_document();
    if (!elements) return std::unexpected(std::move(elements.error()));
    storage = key_storage_from_elements(*elements);
  } else {
    return std::unexpected(reader.unexpected(expected));
  }
  // The whole value has been consumed by now, so the position added is its end: for
  // `{"kind":"hsm"}` starting at column 18, that is column 31.
  if (!storage) return std::unexpected(reader.locate(std::move(storage.error())));
  // Assigned only on success; on any error the caller's value stays as it was.
  out = std::move(*storage);
  return {};
}

void KeyStorageCodec::write(json::Writer& writer, const KeyStorage& storage) {
  writer.begin_object();
  writer.key("kind");
  // The kind is written first and then the fields in declaration order, which the array form also
  // follows. The final branch takes whatever type is left, so a new variant would fail to compile
  // there unless it had `alias` and `strongbox`.
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, FileKeyStorage>) {
          writer.string("file");
        } else if constexpr (std::is_same_v<Variant, SecureEnclaveKeyStorage>) {
          writer.string("secure-enclave");
        } else if constexpr (std::is_same_v<Variant, NcryptKeyStorage>) {
          writer.string("ncrypt");
          writer.key("provider");
          json::write_value(writer, variant.provider);
          writer.key("name");
          writer.string(variant.name);
        } else {
          writer.string("android-keystore");
          writer.key("alias");
          writer.string(variant.alias);
          writer.key("strongbox");
          writer.boolean(variant.strongbox);
        }
      },
      storage);
  writer.end_object();
}

// A declared destructor suppresses the implicit move operations, so moving such a record copies
// its texts, and each copy wipes its own when it ends.
WgSecrets::~WgSecrets() {
  secure_wipe(private_key);
  secure_wipe(psk);
}

Stored::~Stored() { secure_wipe(key); }

// Wipes the second text of each pair.
Persisted::~Persisted() {
  for (auto& [key, value] : values) secure_wipe(value);
}

SoftState::~SoftState() {
  for (auto& [id, key] : credentials) secure_wipe(key);
  for (auto& [id, secret] : hmac) secure_wipe(secret);
}

Result<std::uint32_t> advance_signature_counter(SoftState& state) {
  // Checked before the increment, so a refusal leaves the state unchanged. The value 4294967295
  // itself can still be handed out, once.
  if (state.counter == std::numeric_limits<std::uint32_t>::max()) return fail("the signature counter is exhausted");
  return ++state.counter;
}

// Only the device state is indented; the records below are written compact.
std::string device_state_to_json(const DeviceState& state) { return json::to_indented_text(state); }
Result<DeviceState> device_state_from_json(std::string_view text) { return json::from_text<DeviceState>(text); }
std::string wg_secrets_to_json(const WgSecrets& secrets) { return json::to_text(secrets); }
Result<WgSecrets> wg_secrets_from_json(std::string_view text) { return json::from_text<WgSecrets>(text); }
std::string persisted_to_json(const Persisted& state) { return json::to_text(state); }
Result<Persisted> persisted_from_json(std::string_view text) { return json::from_text<Persisted>(text); }
std::string stored_key_to_json(const Stored& key) { return json::to_text(key); }
Result<Stored> stored_key_from_json(std::string_view text) { return json::from_text<Stored>(text); }
std::string soft_state_to_json(const SoftState& state) { return json::to_text(state); }
Result<SoftState> soft_state_from_json(std::string_view text) { return json::from_text<SoftState>(text); }

Result<SoftState> soft_state_from_file(const Result<std::optional<Bytes>>& file) {
  // Three outcomes are kept apart: a failed read is passed on as its error, a read that found no
  // file gives the empty state, and content must parse. An empty file is content, so it goes to
  // the parser.
  if (!file) return std::unexpected(file.error());
  if (!*file) return SoftState{};
  return json::from_bytes<SoftState>(**file);
}

}  // namespace vor
