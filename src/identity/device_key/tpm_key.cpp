#include "identity/device_key/tpm_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "identity/tpm/tpm.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

fs::path public_path(const fs::path& folder, const std::string& name) { return folder / (name + ".pub"); }
fs::path private_path(const fs::path& folder, const std::string& name) { return folder / (name + ".priv"); }

std::string os_error(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Temporary sibling, fsync, rename, fsync of the folder: a crash leaves the
// old file or the new one, never a part.
Result<void> write_whole(const fs::path& path, ByteView data) {
  fs::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("creating", temporary));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error(os_error("writing", temporary));
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(std::move(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error error(os_error("writing", temporary));
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error(os_error("renaming", temporary));
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  }
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<Bytes> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error("reading", path));
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(os_error("reading", path));
  return data;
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

Result<std::shared_ptr<TpmKey>> create_tpm_key(const TpmSettings& settings, const fs::path& folder,
                                               const std::string& name) {
  if (!valid_key_name(name)) return fail("invalid device key name");
  Result<std::shared_ptr<platform::TpmTransport>> transport = platform::open_tpm(settings.tcti);
  if (!transport) return fail(std::move(transport.error()));
  Result<tpm::LoadedObject> srk = tpm::create_primary(**transport, tpm::TPM_RH_OWNER, tpm::srk_template());
  if (!srk) return fail(std::move(srk.error().context("creating the storage root key")));
  Result<tpm::CreatedKey> created = tpm::create_key(**transport, srk->handle, tpm::device_key_template());
  tpm::flush_context(**transport, srk->handle);
  if (!created) return fail(std::move(created.error().context("creating the key")));

  if (Result<void> w = write_whole(public_path(folder, name), created->public_area); !w) return fail(std::move(w.error()));
  if (Result<void> w = write_whole(private_path(folder, name), created->private_blob); !w) {
    delete_tpm_key(folder, name);
    return fail(std::move(w.error()));
  }
  Result<std::shared_ptr<TpmKey>> key = load(std::move(*transport), created->private_blob, created->public_area);
  if (!key) delete_tpm_key(folder, name);
  return key;
}

Result<std::shared_ptr<TpmKey>> open_tpm_key(const TpmSettings& settings, const fs::path& folder,
                                             const std::string& name) {
  if (!valid_key_name(name)) return fail("invalid device key name");
  Result<Bytes> public_area = read_whole(public_path(folder, name));
  if (!public_area) return fail(std::move(public_area.error().context("opening the device key")));
  Result<Bytes> private_blob = read_whole(private_path(folder, name));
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
