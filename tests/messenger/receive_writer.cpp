// The receive kill test's program: opens the messenger of a profile folder
// offline and applies the peer's messages of conversation "c" past the point
// its store has processed, a few at a time as pages of a fetch would come,
// until none are left; then closes it.
//
//   receive_writer PROFILE MASTER_KEY_FILE MESSAGES_FILE
//
// MESSAGES_FILE holds one server message a line: its sequence number and its
// MLS message in Base64.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/messenger/messenger.h"
#include "offline_store.h"
#include "platform/data_protection/data_protection.h"

namespace {

constexpr std::size_t kPageSize = 4;

std::vector<vor::ServerMessage> read_messages(const char* path) {
  std::vector<vor::ServerMessage> messages;
  std::ifstream in(path);
  std::int64_t seq = 0;
  std::string payload;
  while (in >> seq >> payload)
    messages.push_back({seq, "message", "u2", "d2", *vor::decode_base64(payload)});
  return messages;
}

int failed(const char* what, const vor::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.to_string().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::vector<vor::ServerMessage> messages = read_messages(argv[3]);
  auto opened = vor::core::open_messenger(vor::testing::offline_connection(), argv[1],
                                          {vor::platform::key_file_store(argv[2])});
  if (!opened) return failed("opening", opened.error());
  vor::core::Messenger& messenger = **opened;
  for (;;) {
    const std::int64_t processed = messenger.store_snapshot().conversations.at("c").processed_seq;
    std::vector<vor::ServerMessage> page;
    for (const auto& m : messages)
      if (m.seq > processed && page.size() < kPageSize) page.push_back(m);
    if (page.empty()) break;
    if (auto applied = messenger.apply_page("c", page); !applied) return failed("applying", applied.error());
  }
  messenger.close();
  return 0;
}
