// The master key kept by a real Secret Service (run by with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/data_protection/data_protection.h"

namespace vor::platform {
namespace {

TEST(Keyring, MasterKeyRoundTrip) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a session bus with a keyring";
  char pattern[] = "/tmp/vor-keyring-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  auto store = master_key_store_for(dir);
  EXPECT_TRUE(std::filesystem::exists(dir / "master.keyring"));
  auto blob = protect_data(*store, as_bytes("kept in the keyring"));
  ASSERT_TRUE(blob) << blob.error().to_string();
  // A later run finds the same key through the marker.
  auto plain = unprotect_data(*master_key_store_for(dir), *blob);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(to_text(plain->view()), "kept in the keyring");
  EXPECT_FALSE(std::filesystem::exists(dir / "master.key"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vor::platform
