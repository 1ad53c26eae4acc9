// The secret tree of an epoch and its per-member hash ratchets. Secrets are
// derived on demand and each one is dropped once its children or its key are
// taken, so that a key can't be derived again after its use.
#pragma once

#include <deque>
#include <map>

#include "mls/tree_math.h"
#include "mls/suite.h"

namespace vor::mls {

enum class RatchetKind : std::uint8_t { handshake = 0, application = 1 };

// How far a receiver follows a sender's ratchet.
constexpr std::uint32_t kOutOfOrderTolerance = 5;
constexpr std::uint32_t kMaximumForwardDistance = 1000;

struct KeyAndNonce {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
  MLS_FIELDS(generation, key, nonce)
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(LeafCount leaves, ByteView encryption_secret);
  SecretTree(const SecretTree&) = default;
  SecretTree(SecretTree&&) = default;
  SecretTree& operator=(const SecretTree&) = default;
  SecretTree& operator=(SecretTree&&) = default;
  ~SecretTree() { wipe(); }

  // The key for the sender's next message: a reserved one first.
  Result<KeyAndNonce> next(LeafIndex sender, RatchetKind kind);
  // Moves the sender's application ratchet `count` generations on at once and
  // holds their keys here, outside the stored state: a state saved from then
  // on stands past them, so no restart can hand one of them out again.
  Result<void> reserve(LeafIndex sender, std::uint32_t count);
  std::size_t reserved() const { return reserved_.size(); }
  void drop_reserved();
  // The key of a received generation; each generation opens only once.
  Result<KeyAndNonce> get(LeafIndex sender, RatchetKind kind, std::uint32_t generation);

  void write(Writer& w) const;
  void read(Reader& r);

 private:
  struct Ratchet {
    std::uint32_t next_generation = 0;
    Bytes secret;
    std::vector<KeyAndNonce> kept;  // skipped generations, kept for late messages
    MLS_FIELDS(next_generation, secret, kept)
  };
  struct NodeSecret {
    std::uint32_t node = 0;
    Bytes secret;
    MLS_FIELDS(node, secret)
  };
  struct StoredRatchet {
    std::uint32_t leaf = 0;
    std::uint8_t kind = 0;
    Ratchet ratchet;
    MLS_FIELDS(leaf, kind, ratchet)
  };

  Result<Ratchet*> ratchet(LeafIndex leaf, RatchetKind kind);
  void wipe();
  static KeyAndNonce advance(Ratchet& r);

  LeafCount leaves_{0};
  std::map<std::uint32_t, Bytes> nodes_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, Ratchet> ratchets_;
  LeafIndex reserved_sender_{0};
  std::deque<KeyAndNonce> reserved_;  // never stored
};

}  // namespace vor::mls
