/*
 * Reads handles, public areas and NV data from the TPM without changing anything in it.
 * tpm_get_handles pages through a handle range and tpm_nv_read fetches an index piece by piece.
 * read_ek_certificates_nv joins the two, passing what it reads to split_certificates. The
 * low-level readers report errors, while the two listing functions at the top skip what they
 * cannot read and return the rest. Replies are treated as possibly malformed, so counts, sizes and
 * progress are checked before they are used.
 */
#include "identity/tpm/reads.h"

#include <algorithm>

#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

constexpr std::uint32_t kPropertyCount = 64;
// Upper bound on the count accepted from one reply, higher than the 64 asked for so that a more
// generous answer still passes.
constexpr std::uint32_t kMostHandles = 256;

struct HandlePage {
  bool more = false;
  std::vector<std::uint32_t> handles;
};

Result<HandlePage> get_handle_page(TpmTransport& tpm, std::uint32_t first) {
  TpmWriter params;
  params.u32(TPM_CAP_HANDLES).u32(first).u32(kPropertyCount);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_GetCapability, {}, {}, params.bytes());
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  HandlePage page;
  page.more = r.u8() != 0;
  std::uint32_t capability = r.u32();
  std::uint32_t count = r.u32();
  if (!r.ok()) return r.truncated();
  if (capability != TPM_CAP_HANDLES) return fail("unexpected capability");
  // Checked before the loop, so a huge count in the reply cannot make the vector grow without
  // limit.
  if (count > kMostHandles) return fail("too many handles");
  // A count larger than the data shows up in the ok() check after the loop, which discards the
  // page.
  for (std::uint32_t i = 0; i < count; ++i) page.handles.push_back(r.u32());
  if (!r.ok()) return r.truncated();
  return page;
}

}  // namespace

Result<std::vector<std::uint32_t>> tpm_get_handles(TpmTransport& tpm, std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> found;
  std::uint32_t from = first;
  for (;;) {
    Result<HandlePage> page = get_handle_page(tpm, from);
    // A failure on a later page drops the handles already found; the caller gets an error, not a
    // partial list.
    if (!page) return fail(std::move(page.error()));
    std::optional<std::uint32_t> highest;
    for (std::uint32_t handle : page->handles) {
      // Handles come in ascending order, so the first one past the range ends the search, whatever
      // follows it.
      if (handle > last) return found;
      // Taken before the skip below, so that repeated handles still count when deciding whether
      // the page made progress.
      highest = std::max(highest.value_or(handle), handle);
      // A TPM that repeats itself or goes backwards must not make us loop or
      // list a handle twice.
      if (handle < from || (!found.empty() && handle <= found.back())) continue;
      found.push_back(handle);
    }
    if (!page->more || !highest) return found;
    // Only ever ask further up; a page that gives nothing new ends the search.
    if (*highest < from || *highest == 0xFFFFFFFF) return found;
    // This starts strictly higher each round, which guarantees an end. After a page of 64 handles
    // from 0x81010000 the highest is 0x8101003F, so the next request starts at 0x81010040.
    from = *highest + 1;
  }
}

std::optional<PersistentKey> tpm2_read_public_command(TpmTransport& tpm, std::uint32_t handle) {
  const std::uint32_t handles[] = {handle};
  // ReadPublic needs no authorization, hence no sessions.
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_ReadPublic, handles, {}, {});
  if (!reply) return std::nullopt;
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView area = r.tpm2b();
  if (!r.ok()) return std::nullopt;
  return PersistentKey{handle, Bytes(area.begin(), area.end())};
}

std::vector<PersistentKey> list_persistent_ek_handles(TpmTransport& tpm) {
  std::vector<PersistentKey> keys;
  Result<std::vector<std::uint32_t>> handles = tpm_get_handles(tpm, kPersistentEkFirst, kPersistentEkLast);
  // A failed search gives the same empty list as a TPM without such keys.
  if (!handles) return keys;
  for (std::uint32_t handle : *handles) {
    if (std::optional<PersistentKey> key = tpm2_read_public_command(tpm, handle)) keys.push_back(std::move(*key));
  }
  return keys;
}

namespace {

Result<std::uint16_t> nv_data_size(TpmTransport& tpm, std::uint32_t index) {
  const std::uint32_t handles[] = {index};
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_NV_ReadPublic, handles, {}, {});
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  // The fields must lie inside the TPM2B_NV_PUBLIC, not just in the response.
  TpmReader nv(r.tpm2b(), kTruncatedResponse);
  if (!r.ok()) return r.truncated();
  nv.skip(4 + 2 + 4);  // nvIndex, nameAlg, attributes
  // The policy's length varies, so it is read to step over it; the data size comes right after.
  nv.tpm2b();          // authPolicy
  std::uint16_t size = nv.u16();
  if (!nv.ok()) return nv.truncated();
  return size;
}

Result<Bytes> nv_read_piece(TpmTransport& tpm, std::uint32_t auth, std::uint32_t index, std::uint16_t size,
                            std::uint16_t offset) {
  const std::uint32_t handles[] = {auth, index};
  const Bytes sessions[] = {password_session()};
  TpmWriter params;
  params.u16(size).u16(offset);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_NV_Read, handles, sessions, params.bytes());
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView data = r.tpm2b();
  if (!r.ok()) return r.truncated();
  // An empty piece would leave tpm_nv_read at the same offset forever. A short piece is fine,
  // since the next offset follows from the bytes received.
  if (data.empty()) return fail("empty NV read");
  // More than asked for would shift every later piece.
  if (data.size() > size) return fail("NV read returned more than asked");
  return Bytes(data.begin(), data.end());
}

}  // namespace

Result<Bytes> tpm_nv_read(TpmTransport& tpm, std::uint32_t index) {
  Result<std::uint16_t> size = nv_data_size(tpm, index);
  if (!size) return fail(std::move(size.error()));
  Bytes data;
  // The index first authorizes its own reading.
  std::uint32_t auth = index;
  // An index of 1200 bytes is read as 512 at offset 0, 512 at 512 and 176 at 1024. A size of 0
  // returns empty data without any read.
  while (data.size() < *size) {
    auto offset = static_cast<std::uint16_t>(data.size());
    auto want = static_cast<std::uint16_t>(std::min<std::size_t>(kNvPiece, *size - data.size()));
    Result<Bytes> piece = nv_read_piece(tpm, auth, index, want, offset);
    // Any failure of the first piece leads to one try as owner. Once that works, auth stays the
    // owner for the remaining pieces; later failures are final.
    if (!piece && offset == 0 && auth == index) {
      // Indices that only the owner may read.
      auth = TPM_RH_OWNER;
      piece = nv_read_piece(tpm, auth, index, want, offset);
    }
    if (!piece) return fail(std::move(piece.error()));
    data.insert(data.end(), piece->begin(), piece->end());
  }
  return data;
}

std::vector<Bytes> split_certificates(ByteView data) {
  constexpr std::size_t kShortest = 65;
  std::vector<Bytes> certificates;
  std::size_t pos = 0;
  // 0x30 is the DER tag of a SEQUENCE, the outer element of a certificate. Every way out of this
  // loop keeps the certificates already split off.
  while (pos < data.size() && data[pos] == 0x30) {
    std::size_t rest = data.size() - pos;
    if (rest < 2) break;
    std::size_t header = 2;
    std::size_t length = data[pos + 1];
    // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 03
    // 80 the count is 2, the length 896, the header 4 and the whole element 900 bytes.
    if (length & 0x80) {
      std::size_t count = length & 0x7F;
      if (count < 1 || count > 4 || rest < 2 + count) break;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | data[pos + 2 + i];
      header += count;
    }
    // rest is at least header here, so the subtraction cannot wrap, whereas adding header to a
    // large length could where size_t has 32 bits.
    if (length > rest - header) break;
    std::size_t whole = header + length;
    if (whole < kShortest) break;
    certificates.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                              data.begin() + static_cast<std::ptrdiff_t>(pos + whole));
    pos += whole;
  }
  return certificates;
}

std::vector<NvCertificate> read_ek_certificates_nv(TpmTransport& tpm) {
  // Both fixed indices lie below the chain range, so no index is read twice.
  std::vector<std::uint32_t> indices = {kNvRsa2048EkCert, kNvEccP256EkCert};
  if (Result<std::vector<std::uint32_t>> chain = tpm_get_handles(tpm, kNvChainFirst, kNvChainLast))
    indices.insert(indices.end(), chain->begin(), chain->end());
  std::vector<NvCertificate> found;
  for (std::uint32_t index : indices) {
    Result<Bytes> data = tpm_nv_read(tpm, index);
    if (!data) continue;
    // An index holding several certificates gives several entries with the same index number.
    for (Bytes& der : split_certificates(*data)) found.push_back({index, std::move(der)});
  }
  return found;
}

}  // namespace vor::tpm
