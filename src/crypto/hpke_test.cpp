/*
 * Checks the HPKE code against published vectors and against altered input. The first test
 * rebuilds both sides of an exchange from seeds and compares keys, ciphertexts and exported
 * secrets with a JSON file. The second seals one message and expects opening to fail once the
 * ciphertext, key pair, info or additional data differs.
 */
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace vor::crypto::hpke {
namespace {

Bytes hex(const nlohmann::json& text) { return from_hex(text.get<std::string>()).value(); }

nlohmann::json load_vectors() {
  std::ifstream in(std::string(VOR_TEST_DATA) + "/hpke/hpke-test-vectors.json");
  return nlohmann::json::parse(in);
}

// The published base-mode vectors for our suite: key derivation, setup on both
// sides, every sealed message in sequence and the exporter.
TEST(Hpke, PublishedVectors) {
  auto vectors = load_vectors();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    auto ephemeral = derive_key_pair(hex(v["ikmE"]));
    auto recipient = derive_key_pair(hex(v["ikmR"]));
    // ASSERT rather than EXPECT, since the results are dereferenced next.
    ASSERT_TRUE(ephemeral && recipient);
    EXPECT_EQ(ephemeral->public_key, hex(v["pkEm"]));
    EXPECT_EQ(recipient->private_key.bytes(), hex(v["skRm"]));
    EXPECT_EQ(recipient->public_key, hex(v["pkRm"]));

    Bytes info = hex(v["info"]);
    auto sender = setup_sender(recipient->public_key, info, *ephemeral);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->enc, hex(v["enc"]));
    auto receiver = setup_recipient(sender->enc, recipient->private_key.view(), recipient->public_key, info);
    ASSERT_TRUE(receiver);
    for (const auto& e : v["encryptions"]) {
      // Both contexts advance by one per round, so the order of the entries fixes the nonces:
      // skipping one would make the later ones fail.
      auto sealed = sender->context.seal(hex(e["aad"]), hex(e["pt"]));
      ASSERT_TRUE(sealed);
      EXPECT_EQ(*sealed, hex(e["ct"]));
      auto opened = receiver->open(hex(e["aad"]), hex(e["ct"]));
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, hex(e["pt"]));
    }
    for (const auto& x : v["exports"]) {
      // Exporting neither reads nor moves the sequence number, so it gives the same secret after
      // the messages as before them.
      auto secret = receiver->export_secret(hex(x["exporter_context"]), x["L"].get<std::size_t>());
      ASSERT_TRUE(secret);
      EXPECT_EQ(*secret, hex(x["exported_value"]));
    }
  }
}

TEST(Hpke, RefusesTamperingAndWrongKeys) {
  auto recipient = derive_key_pair(to_bytes("recipient seed"));
  auto other = derive_key_pair(to_bytes("other seed"));
  ASSERT_TRUE(recipient && other);
  auto sender = setup_sender(recipient->public_key, to_bytes("info"));
  ASSERT_TRUE(sender);
  auto sealed = sender->context.seal(to_bytes("aad"), to_bytes("hello"));
  ASSERT_TRUE(sealed);

  Bytes flipped = *sealed;
  flipped[0] ^= 1;
  // Each case changes one thing from what the sender used. The views point into recipient and
  // other, which outlive the loop.
  struct Case {
    const char* name;
    ByteView private_key;
    ByteView public_key;
    std::string info;
    std::string aad;
    Bytes ciphertext;
  } cases[] = {
      {"flipped ciphertext", recipient->private_key.view(), recipient->public_key, "info", "aad", flipped},
      {"other recipient", other->private_key.view(), other->public_key, "info", "aad", *sealed},
      {"other info", recipient->private_key.view(), recipient->public_key, "inf0", "aad", *sealed},
      {"other aad", recipient->private_key.view(), recipient->public_key, "info", "aaD", *sealed},
  };
  for (const auto& c : cases) {
    // A fresh context starts at sequence 0, the number the message was sealed under, so a refusal
    // can't come from a wrong count. Setup succeeds even with the wrong key pair or info; the
    // mismatch shows only when opening.
    auto receiver = setup_recipient(sender->enc, c.private_key, c.public_key, to_bytes(c.info));
    ASSERT_TRUE(receiver) << c.name;
    EXPECT_FALSE(receiver->open(to_bytes(c.aad), c.ciphertext)) << c.name;
  }
  // A low-order point as encapsulated key must not set up a context.
  EXPECT_FALSE(setup_recipient(Bytes(32, 0), recipient->private_key.view(), recipient->public_key, {}));
}

}  // namespace
}  // namespace vor::crypto::hpke
