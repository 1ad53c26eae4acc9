// The operations of cipher suite 0x0001 (X25519, AES-128-GCM, SHA-256,
// Ed25519) in the labelled forms MLS builds on.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ec.h"
#include "mls/messages.h"

namespace vor::mls {

// The SHA-256 output size, also used as the length of tree, ratchet and path secrets.
constexpr std::size_t kHashSize = 32;
// AES-128 takes 16-byte keys and GCM's usual nonce has 12 bytes; SecretTree derives both at these
// sizes.
constexpr std::size_t kAeadKeySize = 16;
constexpr std::size_t kAeadNonceSize = 12;

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
// Compare MACs with this rather than ==, which may stop at the first difference.
bool mac_equal(ByteView a, ByteView b);
Bytes extract(ByteView salt, ByteView ikm);
// Fails for lengths above 0xffff.
Result<Bytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
// A Hash-sized expansion; it can't fail.
Bytes derive_secret(ByteView secret, std::string_view label);
// derive_secret() is this with an empty context.
Bytes expand_secret(ByteView secret, std::string_view label, ByteView context);
Result<Bytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                 std::size_t length);
// The label is taken as it stands, without the prefix the other labelled functions add.
Bytes ref_hash(std::string_view label, ByteView value);

Result<Bytes> sign_with_label(const crypto::Ed25519PrivateKey& key, std::string_view label, ByteView content);
// Needs the same label and content as sign_with_label().
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext);
// Takes both halves of the recipient's key pair, and the two parts of the HpkeCiphertext
// separately.
Result<Bytes> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label, ByteView context,
                                 ByteView kem_output, ByteView ciphertext);

// The HPKE key pair a node secret or external secret determines.
Result<crypto::KeyPair> derive_key_pair(ByteView secret);
crypto::KeyPair generate_signature_key();
// Aborts the process if the random source fails, so callers have no error to handle.
Bytes random_bytes(std::size_t n);

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace vor::mls
