/*
 * Implements X25519, Ed25519 and P-256 over OpenSSL, with keys and signatures passed as byte
 * strings. X25519 and Ed25519 keys go to OpenSSL as raw 32-byte strings, while P-256 scalars and
 * points are first checked for range and for lying on the curve. Signing, verifying and key
 * agreement then run on the resulting key object. The free functions for these rebuild that object
 * on each call; Ed25519PrivateKey keeps it, which suits repeated signing. The last two functions
 * convert ECDSA signatures between DER and fixed-width r and s.
 */
#include "crypto/ec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace vor::crypto {
namespace {

// Also the size of X25519 and Ed25519 public keys, of the agreed secrets, and of r and s in a
// P-256 signature.
constexpr std::size_t kScalarSize = 32;
// An uncompressed point: the byte 0x04, then x and y at 32 bytes each, 1 + 32 + 32 = 65.
constexpr std::size_t kPointSize = 65;

// Deleters that let unique_ptr own OpenSSL objects, so the early returns below free them too.
struct GroupFree { void operator()(EC_GROUP* group) const { EC_GROUP_free(group); } };
struct PointFree { void operator()(EC_POINT* point) const { EC_POINT_free(point); } };
struct SigFree { void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); } };

std::unique_ptr<EC_GROUP, GroupFree> p256_group() {
  return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// Makes a pair for X25519 when `type` says so and for Ed25519 with any other value.
KeyPair raw_generate(int type) {
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, type == EVP_PKEY_X25519 ? "X25519" : "ED25519"));
  KeyPair pair;
  Bytes priv(kScalarSize), pub(kScalarSize);
  // Goes in as the buffer's capacity and comes out as the bytes written, so it is set again before
  // the second call.
  size_t length = priv.size();
  EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &length);
  length = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length);
  pair.private_key = SecretBytes(std::move(priv));
  pair.public_key = std::move(pub);
  return pair;
}

// OpenSSL derives the public half while loading the private one, which is why raw_public_of can
// read it from this object.
Result<EvpPkey> raw_private(int type, ByteView private_key) {
  if (private_key.size() != kScalarSize) return fail("invalid private key length");
  EvpPkey key(EVP_PKEY_new_raw_private_key(type, nullptr, private_key.data(), private_key.size()));
  if (!key) return fail("invalid private key", openssl_error_text());
  return key;
}

Result<Bytes> raw_public_of(const EvpPkey& key) {
  Bytes pub(kScalarSize);
  size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1) return fail("invalid key");
  return pub;
}

// Fails on a low-order peer key: OpenSSL refuses an all-zero result itself.
Result<SecretBytes> x25519_agree(const EvpPkey& key, ByteView peer_public) {
  if (peer_public.size() != kScalarSize) return fail("invalid public key length");
  EvpPkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes shared(kScalarSize);
  size_t length = shared.size();
  // The order matters: the context must be initialised for derivation before it takes a peer, and
  // needs the peer before it derives. A peer key that failed to load stops the chain first.
  if (!peer || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) {
    return fail("X25519 key agreement failed");
  }
  return SecretBytes(std::move(shared));
}

// Reads a big-endian private key and accepts 1 up to the group order minus 1. Zero would give the
// point at infinity, and 32 bytes of 0xff exceed the order, so both are refused.
Result<Bn> scalar(ByteView private_key) {
  if (private_key.size() != kScalarSize) return fail("invalid private key length");
  Bn bn(BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr));
  Bn order(BN_new());
  // The temporary group lives until the end of this statement; the order is copied into `order`,
  // so nothing refers to the group afterwards.
  EC_GROUP_get_order(p256_group().get(), order.get(), nullptr);
  if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), order.get()) >= 0) return fail("invalid private key");
  return bn;
}

// Multiplies the curve's generator by `bn` and writes the uncompressed point. Expects a scalar in
// range, as scalar() returns.
Result<Bytes> point_of_scalar(const BIGNUM* bn) {
  auto group = p256_group();
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  if (EC_POINT_mul(group.get(), point.get(), bn, nullptr, nullptr, nullptr) != 1) return fail("invalid private key");
  Bytes out(kPointSize);
  // The point at infinity encodes as a single byte, so comparing with 65 refuses it as well.
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      kPointSize) {
    return fail("invalid private key");
  }
  return out;
}

Result<void> check_point(ByteView public_key) {
  // The size test comes first, so an empty key is never indexed. The 0x04 test also keeps out the
  // hybrid forms 0x06 and 0x07, which have the same length and which OpenSSL would parse.
  if (public_key.size() != kPointSize || public_key[0] != 0x04) return fail("invalid P-256 public key");
  auto group = p256_group();
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  // Parsing fails when x and y don't satisfy the curve equation. P-256 has cofactor 1, so a point
  // on the curve is also in the right group.
  if (EC_POINT_oct2point(group.get(), point.get(), public_key.data(), public_key.size(), nullptr) != 1) {
    return fail("invalid P-256 public key");
  }
  return {};
}

// Builds a key pair, or a public key alone when `private_scalar` is null. The point must belong to
// the scalar, as it does when it comes from point_of_scalar.
Result<EvpPkey> p256_from_params(ByteView public_key, const BIGNUM* private_scalar) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size());
  if (private_scalar) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar);
  // The builder only refers to the pushed values until this call copies them, so they must stay
  // alive up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail("invalid P-256 key", openssl_error_text());
  }
  return EvpPkey(raw);
}

// Hashes the message with SHA-256 and signs the hash. The first call, without an output buffer,
// only asks for the largest possible size; the second signs.
Result<Bytes> evp_sign(EVP_PKEY* key, ByteView message) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return fail("signing failed", openssl_error_text());
  }
  Bytes out(length);
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) {
    return fail("signing failed", openssl_error_text());
  }
  // A DER signature varies in length with the values of r and s. For P-256 the bound is 72 bytes
  // and the result often 70 or 71, so the unused end is cut off.
  out.resize(length);
  return out;
}

}  // namespace

KeyPair x25519_generate() { return raw_generate(EVP_PKEY_X25519); }

Result<Bytes> x25519_public(ByteView private_key) {
  auto key = raw_private(EVP_PKEY_X25519, private_key);
  if (!key) return fail(key.error());
  return raw_public_of(*key);
}

Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public) {
  auto key = raw_private(EVP_PKEY_X25519, private_key);
  if (!key) return fail(key.error());
  return x25519_agree(*key, peer_public);
}

// Having the public half given saves OpenSSL the multiplication that would derive it. The secret
// itself depends on `private_key` and `peer_public`.
Result<SecretBytes> x25519(ByteView private_key, ByteView own_public, ByteView peer_public) {
  if (private_key.size() != kScalarSize || own_public.size() != kScalarSize) return fail("invalid key length");
  // OpenSSL's parameters are not const, but it only reads them.
  auto* priv = const_cast<std::uint8_t*>(private_key.data());
  auto* pub = const_cast<std::uint8_t*>(own_public.data());
  // These entries point at the caller's bytes without copying them. The end entry is needed
  // because the array is passed without a length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv, private_key.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, own_public.size()),
                         OSSL_PARAM_construct_end()};
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1) {
    return fail("invalid private key", openssl_error_text());
  }
  // The temporary key object owns `raw` and lasts until the agreement returns.
  return x25519_agree(EvpPkey(raw), peer_public);
}

KeyPair ed25519_generate() { return raw_generate(EVP_PKEY_ED25519); }

Result<Bytes> ed25519_public(ByteView private_key) {
  auto key = raw_private(EVP_PKEY_ED25519, private_key);
  if (!key) return fail(key.error());
  return raw_public_of(*key);
}

Result<Bytes> ed25519_sign(ByteView private_key, ByteView message) {
  auto key = Ed25519PrivateKey::import(private_key);
  if (!key) return fail(key.error());
  return key->sign(message);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::import(ByteView seed) {
  auto key = raw_private(EVP_PKEY_ED25519, seed);
  if (!key) return fail(key.error());
  return Ed25519PrivateKey(std::move(*key));
}

Result<Bytes> Ed25519PrivateKey::sign(ByteView message) const {
  // Without a key this gives an error, so OpenSSL is not called with a null one.
  if (!key_) return fail("no signing key");
  EvpMdCtx ctx(EVP_MD_CTX_new());
  Bytes out(64);
  size_t length = out.size();
  // The digest stays null because Ed25519 does its own hashing and refuses one. It also needs the
  // whole message in a single call. The signature has a fixed 64 bytes, so no sizing call comes
  // first.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) {
    return fail("signing failed", openssl_error_text());
  }
  return out;
}

Result<Bytes> Ed25519PrivateKey::public_key() const {
  if (!key_) return fail("no signing key");
  return raw_public_of(key_);
}

// A wrong length or an unusable key counts as a failed check, so callers get false and no separate
// error.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kScalarSize || signature.size() != 64) return false;
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  // Compared with 1 because OpenSSL may report errors as negative numbers, which would pass as
  // true.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

KeyPair p256_generate() {
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw);
  // The parameter call allocated the number, and this takes ownership of it.
  Bn bn(raw);
  Bytes priv(kScalarSize);
  // Pads with zeros on the left to 32 bytes. About one scalar in 256 starts with a zero byte and
  // would otherwise come out shorter, which scalar() refuses.
  BN_bn2binpad(bn.get(), priv.data(), static_cast<int>(priv.size()));
  KeyPair pair;
  pair.public_key = *point_of_scalar(bn.get());
  pair.private_key = SecretBytes(std::move(priv));
  return pair;
}

Result<Bytes> p256_public(ByteView private_key) {
  auto bn = scalar(private_key);
  if (!bn) return fail(bn.error());
  return point_of_scalar(bn->get());
}

Result<EvpPkey> p256_public_key_object(ByteView public_key) {
  if (auto ok = check_point(public_key); !ok) return fail(ok.error());
  return p256_from_params(public_key, nullptr);
}

Result<EvpPkey> p256_private_key_object(ByteView private_key) {
  auto bn = scalar(private_key);
  if (!bn) return fail(bn.error());
  auto pub = point_of_scalar(bn->get());
  if (!pub) return fail(pub.error());
  return p256_from_params(*pub, bn->get());
}

// Reads the public point from a key object made elsewhere. A compressed point or a key of another
// type may fit the buffer, but check_point then refuses it by its length, first byte or curve
// equation.
Result<Bytes> p256_public_of(EVP_PKEY* key) {
  Bytes out(kPointSize);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) != 1) {
    return fail("not a P-256 key");
  }
  out.resize(length);
  if (auto ok = check_point(out); !ok) return fail(ok.error());
  return out;
}

Result<Bytes> p256_sign(ByteView private_key, ByteView message) {
  auto key = p256_private_key_object(private_key);
  if (!key) return fail(key.error());
  return evp_sign(key->get(), message);
}

// Signs the 32 bytes as they are, without hashing again. p256_verify accepts the result when the
// digest is the SHA-256 of its message.
Result<Bytes> p256_sign_digest(ByteView private_key, ByteView digest) {
  if (digest.size() != 32) return fail("invalid digest length");
  auto key = p256_private_key_object(private_key);
  if (!key) return fail(key.error());
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  size_t length = 0;
  if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return fail("signing failed", openssl_error_text());
  }
  Bytes out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) != 1) {
    return fail("signing failed", openssl_error_text());
  }
  out.resize(length);
  return out;
}

// A bad key, malformed DER and a mismatch all come back as false.
bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature) {
  auto key = p256_public_key_object(public_key);
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
}

bool p256_verify_digest(ByteView public_key, ByteView digest, ByteView der_signature) {
  auto key = p256_public_key_object(public_key);
  if (!key || digest.size() != 32) return false;
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(), digest.data(), digest.size()) == 1;
}

// The secret is the x coordinate of the shared point, 32 bytes. The peer's point goes through
// check_point first, so one off the curve never meets the private key.
Result<SecretBytes> p256_ecdh(ByteView private_key, ByteView peer_public) {
  auto key = p256_private_key_object(private_key);
  if (!key) return fail(key.error());
  auto peer = p256_public_key_object(peer_public);
  if (!peer) return fail(peer.error());
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  Bytes shared(kScalarSize);
  size_t length = shared.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) {
    return fail("P-256 key agreement failed", openssl_error_text());
  }
  return SecretBytes(std::move(shared));
}

// Takes r and s big-endian with 1 to 32 bytes each, leading zeros optional: {0x01} means the same
// as 31 zeros and 0x01.
Result<Bytes> ecdsa_der_from_rs(ByteView r, ByteView s) {
  if (r.empty() || s.empty() || r.size() > kScalarSize || s.size() > kScalarSize) {
    return fail("invalid ECDSA signature");
  }
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r_bn = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* s_bn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // The signature object takes ownership of both numbers here, so they are not freed separately.
  ECDSA_SIG_set0(sig.get(), r_bn, s_bn);
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return fail("invalid ECDSA signature");
  Bytes out(static_cast<std::size_t>(length));
  // i2d_ECDSA_SIG advances the pointer it is given, so it gets a copy and not the buffer's own.
  std::uint8_t* cursor = out.data();
  i2d_ECDSA_SIG(sig.get(), &cursor);
  return out;
}

Result<Bytes> ecdsa_rs_from_der(ByteView der) {
  const std::uint8_t* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // Parsing moves `cursor` past what it read. Unless it stops exactly at the end, bytes follow the
  // signature and the input is refused.
  if (!sig || cursor != der.data() + der.size()) return fail("invalid ECDSA signature");
  Bytes out(2 * kScalarSize);
  // Each number is padded on the left to 32 bytes, r in the first half and s in the second. One
  // that needs more than 32 bytes makes the call return -1, which ends in the error.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kScalarSize) != kScalarSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kScalarSize, kScalarSize) != kScalarSize) {
    return fail("invalid ECDSA signature");
  }
  return out;
}

}  // namespace vor::crypto
