// History data that comes from the server: the first byte picks what the
// rest is.
//   0: a backup blob, opened with this device's history key;
//   1: a wrapped history key, opened with a security key's output;
//   2: a decrypted backup, merged into a store of one conversation. Only an
//      authentic blob reaches the merge, so the text is sealed and opened
//      first, as the backup step does.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "profile/profile.h"
#include "core/history/history.h"
#include "core/messenger/messenger.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUser = "u1";
constexpr std::string_view kCredential = "cred";

void check(bool condition) {
  if (!condition) std::abort();
}

ChatMessage stored_message(std::int64_t seq) {
  ChatMessage m;
  m.id = "m" + std::to_string(seq);
  m.seq = seq;
  m.sender_user = "u2";
  m.sender_name = "Bob";
  m.body = "stored " + std::to_string(seq);
  m.kind = "text";
  m.sent_at = 1'700'000'000'000 + seq;
  return m;
}

LocalStore base_store() {
  // The merge looks only at which conversations the store holds and at
  // their messages.
  LocalStore store{"u1:d1", 1, {}};
  auto& c = store.conversations["c"];
  c.info = ConversationInfo{};
  c.info->id = "c";
  for (std::int64_t seq = 1; seq <= 3; ++seq) c.messages.push_back(stored_message(seq));
  return store;
}

// A signed-in messenger over a profile folder in a temporary directory that
// is removed at exit; it never reaches a server.
struct World {
  fs::path dir;
  std::shared_ptr<platform::MasterKeyStore> keys;
  std::shared_ptr<Messenger> messenger;
  HistoryKey key = history_key_id(Bytes(kHistoryKeySize, 7));
  Bytes prf = Bytes(32, 9);

  World() {
    std::string pattern = (fs::temp_directory_path() / "history-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    fs::create_directories(dir / "profile");
    keys = platform::key_file_store(dir / "master.key");
    check(profile::write_secret_file(dir / "profile" / profile::kLocalStoreFile, as_bytes(local_store_to_json(base_store())), *keys)
              .has_value());
    DeviceState state;
    state.device_id = "d1";
    auto connection = std::make_shared<Connection>(state, nullptr, "https://vor.test:1/v1", nullptr, nullptr);
    check(connection
              ->establish({{"session_token", "t"},
                           {"user", {{"id", "u1"}, {"username", "u1"}, {"display_name", "u1"}}}})
              .has_value());
    auto opened = open_messenger(connection, dir / "profile", {keys});
    check(opened.has_value());
    messenger = *opened;
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] { fs::remove_all(world().dir); });
    return made;
  }();
  return *w;
}

void merge(World& w, ByteView text) {
  const LocalStore before = base_store();
  (void)w.messenger->change_store([&](LocalStore& store) -> std::uint64_t {
    store.conversations = before.conversations;
    return 0;
  });
  auto blob = seal_history_blob(w.key, kUser, text);
  check(blob.has_value());
  auto plain = open_history_blob(w.key, kUser, *blob);
  check(plain.has_value());
  auto merged = merge_history_backup(*w.messenger, plain->view());
  if (!merged) return;
  // The merge adds or amends messages of held conversations, never drops
  // one and never makes a conversation appear.
  const LocalStore after = w.messenger->store_snapshot();
  check(after.conversations.size() == 1);
  const auto& messages = after.conversations.at("c").messages;
  check(messages.size() >= before.conversations.at("c").messages.size());
  check(messages.size() - before.conversations.at("c").messages.size() <= merged->changed);
}

}  // namespace
}  // namespace vor::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vor::core;
  if (size == 0) return 0;
  World& w = world();
  const vor::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto opened = open_history_blob(w.key, kUser, rest);
      (void)opened;
      break;
    }
    case 1: {
      auto key = unwrap_history_key(rest, w.prf, kUser, kCredential);
      if (key) check(key->key.size() == kHistoryKeySize);
      break;
    }
    default:
      merge(w, rest);
  }
  return 0;
}
