#include "identity/device_key/tpm_key.h"

#include "base/file_io.h"
#include "identity/tpm/tpm.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

fs::path public_path(const fs::path& folder, const std::string& name) { return folder / (name + ".pub"); }
fs::path private_path(const fs::path& folder, const std::string& name) { return folder / (name + ".priv"); }

Result<Bytes> read_blob(const fs::path& path) {
  Result<std::optional<Bytes>> data = read_file(path);
  if (!data) return fail(std::move(data.error()));
  if (!*data) return fail("reading " + path.string() + ": No such file or directory");
  return std::move(**data);
}

// The public area must be a P-256 signing key bound to the TPM.
Result<Bytes> device_point(ByteView public_area) {
  Result<tpm::TpmPublicArea> area = tpm::parse_tpmt_public(public_area);
  if (!area) return fail(std::move(area.error()));
  if (area->type != tpm::TPM_ALG_ECC || (area->attributes & tpm::kBoundKeyMask) != tpm::kBoundKeyMask ||
      (area->attributes & tpm::kRestricted))
    return fail("not a TPM-bound signing key");
  return std::move(area->ecc_point);
}

// Loads the key's blobs under a fresh storage root key (flushed at once:
// the loaded key does not need its parent to stay).
Result<std::shared_ptr<TpmKey>> load(std::shared_ptr<platform::TpmTransport> transport, ByteView private_blob,
                                     ByteView public_area) {
  Result<Bytes> point = device_point(public_area);
  if (!point) return fail(std::move(point.error().context("invalid device key blob")));
  Result<tpm::LoadedObject> srk = tpm::create_primary(*transport, tpm::TPM_RH_OWNER, tpm::srk_template());
  if (!srk) return fail(std::move(srk.error().context("creating the storage root key")));
  Result<std::uint32_t> handle = tpm::load_key(*transport, srk->handle, private_blob, public_area);
  tpm::flush_context(*transport, srk->handle);
  if (!handle) return fail(std::move(handle.error().context("loading the device key")));
  return std::make_shared<TpmKey>(std::move(transport), *handle, Bytes(public_area.begin(), public_area.end()),
                                  std::move(*point));
}

}  // namespace

TpmKey::~TpmKey() { tpm::flush_context(*tpm_, handle_); }

Result<Bytes> TpmKey::sign_digest(ByteView digest) const {
  Result<Bytes> raw = tpm::sign_digest(*tpm_, handle_, digest);
  if (!raw) return fail(std::move(raw.error().context("signing with the device key")));
  return ecdsa_signature_to_der(*raw);
}

Result<tpm::TpmProof> TpmKey::attest(tpm::AttestationRelay& relay, const tpm::LogLine& log) const {
  return tpm::attest_device_key(*tpm_, {handle_, public_area_, point_}, relay, log);
}

bool valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::shared_ptr<TpmKey>> create_tpm_key(const DeviceKeyOptions& settings, const fs::path& folder,
                                               const std::string& name) {
  if (!valid_key_name(name)) return fail("invalid device key name");
  Result<std::shared_ptr<platform::TpmTransport>> transport = platform::open_tpm(settings.tcti);
  if (!transport) return fail(std::move(transport.error()));
  Result<tpm::LoadedObject> srk = tpm::create_primary(**transport, tpm::TPM_RH_OWNER, tpm::srk_template());
  if (!srk) return fail(std::move(srk.error().context("creating the storage root key")));
  Result<tpm::CreatedKey> created = tpm::create_key(**transport, srk->handle, tpm::device_key_template());
  tpm::flush_context(**transport, srk->handle);
  if (!created) return fail(std::move(created.error().context("creating the key")));

  if (Result<void> w = write_file(public_path(folder, name), created->public_area); !w) return fail(std::move(w.error()));
  if (Result<void> w = write_file(private_path(folder, name), created->private_blob); !w) {
    delete_tpm_key(folder, name);
    return fail(std::move(w.error()));
  }
  Result<std::shared_ptr<TpmKey>> key = load(std::move(*transport), created->private_blob, created->public_area);
  if (!key) delete_tpm_key(folder, name);
  return key;
}

Result<std::shared_ptr<TpmKey>> open_tpm_key(const DeviceKeyOptions& settings, const fs::path& folder,
                                             const std::string& name) {
  if (!valid_key_name(name)) return fail("invalid device key name");
  Result<Bytes> public_area = read_blob(public_path(folder, name));
  if (!public_area) return fail(std::move(public_area.error().context("opening the device key")));
  Result<Bytes> private_blob = read_blob(private_path(folder, name));
  if (!private_blob) return fail(std::move(private_blob.error().context("opening the device key")));
  Result<std::shared_ptr<platform::TpmTransport>> transport = platform::open_tpm(settings.tcti);
  if (!transport) return fail(std::move(transport.error().context("opening the device key")));
  return with_context(load(std::move(*transport), *private_blob, *public_area), "opening the device key");
}

void delete_tpm_key(const fs::path& folder, const std::string& name) {
  if (!valid_key_name(name)) return;
  std::error_code ignored;
  fs::remove(private_path(folder, name), ignored);
  fs::remove(public_path(folder, name), ignored);
}

}  // namespace vor::identity
