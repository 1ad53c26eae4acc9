// Files between two signed-in clients through the test server: round trips
// at the chunk edges and of 50 MiB, damaged objects, a server that ignores
// "Range", the retry rules and the checks made before any request.
#include <gtest/gtest.h>

#include <fstream>

#include "core/attachments/attachments.h"
#include "crypto/crypto.h"
#include "peers.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;
using testing::Peer;
using testing::TestServer;
using testing::value_or_throw;

// Repeatable test content: the same size and seed give the same bytes. The seed changes only the
// low byte of the starting value, so the state is never 0, where the shifts would stay stuck. The
// bytes differ from chunk to chunk, so a misplaced chunk shows up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  std::uint32_t x = 0x9e3779b9u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// A file that can't be opened reads as empty, just like a file of 0 bytes. Tests that care whether
// it exists also look at folder_entries.
Bytes read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The order of a directory_iterator is unspecified, so the names are sorted to compare with a
// fixed list. Subfolders are listed by name but not entered.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps each progress call as a pair of bytes done and total. The callback points back at this
// object, which must therefore outlive the transfer.
struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  TransferProgress callback() {
    return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  }
};

class AttachmentsTest : public testing::PeerPairTest {
 protected:
  // Server settings outlast a test: the one about ignored ranges ends with that switch still on,
  // so both the switch and the faults are put back here.
  void SetUp() override {
    server_->control("POST", "/attachments/ignore-range", {{"on", false}});
    server_->control("DELETE", "/faults");
    // Beside the profiles: it goes with the server.
    downloads_ = bob_->profile().parent_path() / ("downloads-" + std::to_string(counter_++));
    fs::create_directories(downloads_);
  }

  // Starts a new recording, so sleeps_ holds only the waits of the transfer these options are
  // passed to. The first member is the size limit, here none; the waits are noted in seconds and
  // not slept.
  TransferOptions recorded_sleeps() {
    sleeps_.clear();
    return TransferOptions{std::nullopt, [this](std::chrono::seconds s) { sleeps_.push_back(s.count()); }};
  }

  // Alice sends; Bob's next round brings the message.
  // Retries never sleep in these tests; those that count them record them.
  static TransferOptions no_sleep() { return TransferOptions{std::nullopt, [](std::chrono::seconds) {}}; }

  // Failures throw because gtest's ASSERT macros can't be used in a function that returns a value.
  // Bob synchronises before the return, so target_for and save can look the message up on his side
  // at once.
  ChatMessage send(const Bytes& content, const std::string& name, Progress* progress = nullptr,
                   const TransferOptions& options = no_sleep()) {
    auto sent = send_file_message(*alice_->messenger, *conversation_, name, content.size(), bytes_reader(content),
                                  progress ? progress->callback() : nullptr, "", std::nullopt, options);
    if (!sent) throw std::runtime_error(sent.error().to_string());
    value_or_throw(bob_->messenger->sync_conversations(false));
    return *sent;
  }

  // The path comes from Bob's stored reference and not from what Alice sent, so a name altered
  // through change_bob_file changes the target too.
  fs::path target_for(const ChatMessage& sent) {
    auto file = bob_->messenger->message_file_ref(*conversation_, sent.id);
    if (!file) throw std::runtime_error("bob has no file message " + sent.id);
    return attachment_file_path(downloads_, *file);
  }

  Result<FileRef> save(const ChatMessage& sent, Progress* progress = nullptr,
                       const TransferOptions& options = no_sleep()) {
    return save_attachment_as(*bob_->messenger, *conversation_, sent.id, target_for(sent),
                              progress ? progress->callback() : nullptr, options);
  }

  // Changes Bob's stored copy of a file reference, as a peer or a damaged
  // backup could have made it.
  void change_bob_file(const std::string& message, const std::function<void(FileRef&)>& change) {
    // The callback returns 1 when it altered a message and 0 when none has this id and a file.
    // Only Bob's copy changes; Alice's message and the stored object stay as they were.
    value_or_throw(bob_->messenger->change_store([&](LocalStore& store) -> std::uint64_t {
      for (auto& m : store.conversations[*conversation_].messages)
        if (m.id == message && m.file) {
          change(*m.file);
          return 1;
        }
      return 0;
    }));
  }

  // Counts from the last clear_requests, so tests clear just before the step they measure.
  std::size_t request_count() const { return server_->requests().size(); }

  // Static because gtest builds a new fixture object for each test; the count has to go on for
  // every test to get its own folder.
  static int counter_;
  fs::path downloads_;
  std::vector<long> sleeps_;
};
int AttachmentsTest::counter_ = 0;

TEST_F(AttachmentsTest, RoundTripsAtTheChunkEdgesWithProgress) {
  // An empty file, a single byte, exactly one chunk, and one byte over, which needs a second
  // chunk.
  const std::uint64_t sizes[] = {0, 1, kChunkSize, kChunkSize + 1};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
    Progress up, down;
    ChatMessage sent = send(content, "edge.bin", &up);
    ASSERT_TRUE(sent.file);
    EXPECT_EQ(sent.file->size, size);
    // The digest is taken over the plain content, not over the encrypted bytes the server holds.
    EXPECT_EQ(sent.file->sha256, to_hex(crypto::sha256(content)));
    auto saved = save(sent, &down);
    ASSERT_TRUE(saved) << saved.error().to_string();
    // The reference handed back after saving no longer carries the file's key.
    EXPECT_TRUE(saved->key.empty());
    EXPECT_EQ(read_whole(target_for(sent)), content);
    // Shows that no partial file is left, and for size 0 that a file was created at all.
    EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"edge.bin"});

    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    // One call per chunk, with the bytes done so far. An empty file still reports once, as 0 of 0.
    // With 4194305 bytes the calls are 4194304 and then 4194305, both of 4194305.
    if (size <= kChunkSize) expected = {{size, size}};
    else expected = {{kChunkSize, size}, {size, size}};
    EXPECT_EQ(up.calls, expected);
    EXPECT_EQ(down.calls, expected);
    // The next size uses the same name, so the target has to be free again.
    fs::remove(target_for(sent));
  }
  // What the server stored: the encrypted size announced, one chunk more
  // only after 4 MiB.
  auto requests = server_->requests();
  std::vector<std::string> ranges;
  for (const auto& r : requests)
    if (r["method"] == "GET" && r["path"].get<std::string>().find("/attachments/") != std::string::npos)
      ranges.push_back(r["headers"]["range"]);
  // Each chunk grows by 16 bytes when encrypted, and a range includes its last byte. So 0 bytes
  // are fetched as 0-15, 1 byte as 0-16, and a full chunk of 4194304 as 0-4194319. The extra byte
  // of the last file is stored as 17 bytes, 4194320 to 4194336. Four files thus make five
  // requests.
  const std::vector<std::string> expected_ranges = {
      "bytes=0-15", "bytes=0-16", "bytes=0-4194319", "bytes=0-4194319", "bytes=4194320-4194336"};
  EXPECT_EQ(ranges, expected_ranges);
}

TEST_F(AttachmentsTest, FiftyMebibytesBothWays) {
  const Bytes content = pattern(50u << 20, 50);
  Progress up, down;
  ChatMessage sent = send(content, "big.bin", &up);
  // 50 MiB in chunks of 4 MiB is 12.5, so twelve full chunks and one of 2 MiB.
  ASSERT_EQ(up.calls.size(), 13u);
  EXPECT_EQ(up.calls.back(), std::make_pair(std::uint64_t(50u << 20), std::uint64_t(50u << 20)));
  // Bob sends it back to Alice as well: the other direction.
  auto saved = save(sent, &down);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(down.calls, up.calls);
  const Bytes received = read_whole(target_for(sent));
  EXPECT_TRUE(received == content);

  // Sends what Bob received, not the original, so the final comparison with content covers both
  // transfers.
  auto back = send_file_message(*bob_->messenger, *conversation_, "back.bin", received.size(), bytes_reader(received),
                                nullptr, "returned", std::nullopt);
  ASSERT_TRUE(back) << back.error().to_string();
  value_or_throw(alice_->messenger->sync_conversations(false));
  Bytes in_memory;
  // download_attachment hands the decrypted bytes to a callback instead of a file. The callback
  // appends each piece and returns an empty Result to let the transfer go on.
  auto fetched = download_attachment(*alice_->messenger, *conversation_, back->id, [&](ByteView b) {
    in_memory.insert(in_memory.end(), b.begin(), b.end());
    return Result<void>();
  }, nullptr);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_TRUE(in_memory == content);
  EXPECT_EQ(fetched->name, "back.bin");
}

TEST_F(AttachmentsTest, DamagedObjectsLeaveNothingAtTheDestination) {
  struct Case {
    const char* name;
    nlohmann::json damage;  // null: the receiver's key is wrong instead
    std::string error;
  };
  // The first stored chunk ends at byte 4194319, so offset 4194400 is byte 80 of the second: the
  // damage is met only after a good chunk has been received. The swapped chunks are both full and
  // equally long, so their lengths give nothing away and decryption has to notice the wrong
  // position.
  const Case cases[] = {
      {"a flipped byte", {{"flip", 4194400}}, "the file was altered or the key is wrong"},
      {"a truncated chunk", {{"truncate", 1}}, "the server sent a truncated chunk"},
      {"two chunks swapped", {{"swap", {0, 1}}}, "the file was altered or the key is wrong"},
      {"a wrong key", nullptr, "the file was altered or the key is wrong"},
  };
  // Two full chunks and one of 100 bytes.
  const Bytes content = pattern(2 * kChunkSize + 100, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMessage sent = send(content, "report.pdf");
    if (c.damage.is_null()) {
      // The stored object stays intact and only the key differs. The error is the same as for
      // altered bytes, since failed decryption can't tell the two causes apart.
      change_bob_file(sent.id, [](FileRef& f) { f.key = encode_base64(Bytes(32, 9)); });
    } else {
      server_->control("POST", "/attachments/" + sent.file->id + "/damage", c.damage);
    }
    // An earlier copy at the target stays as it was.
    { std::ofstream(target_for(sent)) << "older copy"; }
    auto saved = save(sent, nullptr, recorded_sleeps());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), c.error);
    // Damage is final: fetching the same object again would not help, so no retry is made.
    EXPECT_TRUE(sleeps_.empty());
    // Only the older copy is there, with no partial file beside it.
    EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(to_text(read_whole(target_for(sent))), "older copy");
    fs::remove(target_for(sent));
  }
}

TEST_F(AttachmentsTest, AServerThatIgnoresRangeIsReadNoFurtherThanOneByte) {
  // Longer than one chunk, so the whole object can't pass for the first range.
  const Bytes content = pattern(kChunkSize + 5000, 3);
  ChatMessage sent = send(content, "whole.bin");
  server_->control("POST", "/attachments/ignore-range", {{"on", true}});
  // Drops the upload's requests, so the count below covers the save alone.
  server_->clear_requests();
  auto saved = save(sent, nullptr, recorded_sleeps());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "the server ignored the requested byte range");
  EXPECT_TRUE(sleeps_.empty());
  // One request and no sleep: an ignored range is not treated as a transport failure.
  EXPECT_EQ(request_count(), 1u);
  EXPECT_TRUE(folder_entries(downloads_).empty());

  // A file of one chunk is the whole object: a 200 of exactly that length is fine.
  const Bytes small = pattern(300, 4);
  // The server still ignores ranges here. The 300 bytes are stored as 316, exactly what the first
  // range asks for, so the full answer is accepted.
  ChatMessage one = send(small, "one.bin");
  auto whole = save(one);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(read_whole(target_for(one)), small);
}

TEST_F(AttachmentsTest, TransportFailuresAreRetriedAndServerErrorsAreNot) {
  const Bytes content = pattern(1000, 5);
  // Upload: two answers that break off, then the chunk goes through.
  server_->fault({{"method", "PUT"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"}, {"truncate", true},
                  {"times", 2}});
  ChatMessage sent = send(content, "retry.bin", nullptr, recorded_sleeps());
  // Two failed attempts cost waits of 1 and 2 seconds, and the third succeeds. The message is
  // created although the upload had to be repeated.
  EXPECT_EQ(sleeps_, (std::vector<long>{1, 2}));

  // Download: one answer that breaks off, then the range.
  server_->fault({{"method", "GET"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"}, {"truncate", true}});
  auto saved = save(sent, nullptr, recorded_sleeps());
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(sleeps_, (std::vector<long>{1}));
  // Clears the folder so that the check after the endless failure sees only what that download
  // left.
  fs::remove(target_for(sent));

  // Always broken off: six attempts, five sleeps, then the failure.
  server_->fault({{"method", "GET"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"}, {"truncate", true},
                  {"times", 0}});
  auto gone = save(sent, nullptr, recorded_sleeps());
  ASSERT_FALSE(gone);
  // The wait doubles after each failure, 31 seconds in all, which is why it is recorded and not
  // slept.
  EXPECT_EQ(sleeps_, (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_TRUE(folder_entries(downloads_).empty());
  // This fault has no end of its own and would go on breaking off the downloads that follow.
  server_->control("DELETE", "/faults");

  // A server error is returned at once, upload or download.
  server_->fault({{"method", "PUT"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"}, {"status", 404},
                  {"json", {{"error", "not_found"}}}});
  auto refused = send_file_message(*alice_->messenger, *conversation_, "x.bin", content.size(), bytes_reader(content),
                                   nullptr, "", std::nullopt, recorded_sleeps());
  ASSERT_FALSE(refused);
  // The prefix names the step that failed, and the server's code and status are kept behind it.
  EXPECT_EQ(refused.error().to_string(), "uploading the file: not_found (HTTP 404)");
  EXPECT_TRUE(sleeps_.empty());
  server_->fault({{"method", "GET"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"}, {"status", 403},
                  {"json", {{"error", "forbidden"}}}});
  auto forbidden = save(sent, nullptr, recorded_sleeps());
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(api_error_code(forbidden.error()), "forbidden");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AttachmentsTest, ChecksBeforeAnyRequest) {
  const Bytes content = pattern(10, 6);
  // Everything up to the last backslash is dropped, and ":" and "?" become "_". The content is
  // arbitrary bytes, so the type application/pdf can only come from the ending of the name.
  ChatMessage sent = send(content, "C:\\Users\\a\\re:port?.pdf");
  EXPECT_EQ(sent.file->name, "re_port_.pdf");
  EXPECT_EQ(sent.file->mime, "application/pdf");

  server_->clear_requests();
  // Over the organisation's limit, over 64 GiB, or an expiry over 30 days.
  TransferOptions limited{100, nullptr};
  // One byte over the limit of 100 set in these options.
  auto over_limit = send_file_message(*alice_->messenger, *conversation_, "a.bin", 101, bytes_reader(Bytes(101)),
                                      nullptr, "", std::nullopt, limited);
  // The reader is empty, so the refusal rests on the announced size and comes before any content
  // is read.
  auto huge = send_file_message(*alice_->messenger, *conversation_, "a.bin", kMaxAttachmentSize + 1,
                                bytes_reader(Bytes()), nullptr, "", std::nullopt);
  auto long_expiry = send_file_message(*alice_->messenger, *conversation_, "a.bin", 1, bytes_reader(Bytes(1)), nullptr,
                                       "", kMaxExpirySeconds + 1);
  EXPECT_EQ(over_limit.error().to_string(), "the file is too large");
  EXPECT_EQ(huge.error().to_string(), "the file is too large");
  EXPECT_EQ(long_expiry.error().to_string(), "invalid expiry");
  // All three refusals are made by the client itself.
  EXPECT_EQ(request_count(), 0u);

  // A peer's file reference with a bad id or an impossible size.
  struct Case {
    const char* name;
    std::function<void(FileRef&)> change;
    std::string error;
  };
  // The id becomes part of the request path, where slashes and ".." would lead to another address.
  // std::uint64_t(-1) is the largest value the type holds, so adding anything to it for chunk
  // overhead would wrap around.
  const Case cases[] = {
      {"id with a slash", [](FileRef& f) { f.id = "../../me/history"; }, "invalid file id"},
      {"empty id", [](FileRef& f) { f.id.clear(); }, "invalid file id"},
      {"size over 64 GiB", [](FileRef& f) { f.size = std::uint64_t(-1); }, "the file is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMessage copy = send(content, "peer.bin");
    // Has to come after send, whose upload makes requests of its own.
    server_->clear_requests();
    change_bob_file(copy.id, c.change);
    auto saved = save(copy);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), c.error);
    EXPECT_EQ(request_count(), 0u);
    EXPECT_TRUE(folder_entries(downloads_).empty());
  }
  // An unknown message id fails at the lookup, before the null callback could matter.
  EXPECT_EQ(download_attachment(*bob_->messenger, *conversation_, "no-such-message", nullptr, nullptr)
                .error()
                .to_string(),
            "no such file");

  // A name that would leave the folder stays inside it.
  ChatMessage named = send(content, "n.bin");
  change_bob_file(named.id, [](FileRef& f) { f.name = "../../escape.txt"; });
  // Only the last part of "../../escape.txt" is kept, so the target lies directly in the downloads
  // folder.
  EXPECT_EQ(target_for(named), downloads_ / "escape.txt");
  ASSERT_TRUE(save(named));
  EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"escape.txt"});
}

TEST_F(AttachmentsTest, ATakenPartialNameIsNeverTouched) {
  const Bytes content = pattern(kChunkSize + 3, 11);
  ChatMessage sent = send(content, "notes.txt");
  const fs::path target = target_for(sent);
  // The name a partial download of notes.txt would take by default; here it is occupied before the
  // save starts.
  const fs::path partial = target.string() + ".part";
  const fs::path elsewhere = downloads_.parent_path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "not ours"; }
  // Another program's download in progress, then a link pointing away.
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "a file");
    // Writing through this link would overwrite elsewhere.txt, which lies outside the downloads
    // folder.
    if (as_link) fs::create_symlink(elsewhere, partial);
    else std::ofstream(partial) << "another download";
    auto saved = save(sent);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(read_whole(target), content);
    // The save succeeded under another temporary name and removed it; the ".part" entry is the one
    // put there by the test.
    EXPECT_EQ(folder_entries(downloads_), (std::vector<std::string>{"notes.txt", "notes.txt.part"}));
    EXPECT_EQ(to_text(read_whole(partial)), as_link ? "not ours" : "another download");
    EXPECT_EQ(to_text(read_whole(elsewhere)), "not ours");
    // Removing a link leaves the file it points to. Both names must be free for the next pass,
    // since create_symlink fails if the name exists.
    fs::remove(partial);
    fs::remove(target);
  }
}

TEST_F(AttachmentsTest, LocalFileFailuresHaveTheirOwnCode) {
  ChatMessage sent = send(pattern(10, 12), "x.bin");
  const fs::path folder_target = downloads_ / "a-folder";
  // The inner folder lets the last check show that the contents of the taken target survive.
  fs::create_directories(folder_target / "inside");
  // One target is an existing folder, the other lies in a folder that doesn't exist.
  const fs::path targets[] = {folder_target, downloads_ / "missing" / "x.bin"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    // Called directly because save() works out the target itself.
    auto saved = save_attachment_as(*bob_->messenger, *conversation_, sent.id, target, nullptr, no_sleep());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), kLocalFileFailed) << saved.error().to_string();
  }
  // The folder is as it was and no partial file is left.
  EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"a-folder"});
  EXPECT_EQ(folder_entries(folder_target), std::vector<std::string>{"inside"});
}

TEST_F(AttachmentsTest, AFileThatChangesWhileSentSendsNoMessage) {
  // Other messages may already be in the conversation, so the count is compared with its earlier
  // value and not with 0.
  const auto before = alice_->messenger->conversation_message_list(*conversation_).size();
  const Bytes content = pattern(kChunkSize + 10, 8);
  // The reader runs dry one byte before the announced size; in the next call it still has one byte
  // left when that size is reached. Both have to be caught, or the message would describe content
  // that was not sent.
  auto shorter = send_file_message(*alice_->messenger, *conversation_, "s.bin", content.size() + 1,
                                   bytes_reader(content), nullptr, "", std::nullopt);
  auto longer = send_file_message(*alice_->messenger, *conversation_, "l.bin", content.size() - 1,
                                  bytes_reader(content), nullptr, "", std::nullopt);
  EXPECT_EQ(shorter.error().to_string(), "uploading the file: the file changed while it was being sent");
  EXPECT_EQ(longer.error().to_string(), "uploading the file: the file changed while it was being sent");
  // The message would be created after the upload, so a failed upload leaves nothing in Alice's
  // own list.
  EXPECT_EQ(alice_->messenger->conversation_message_list(*conversation_).size(), before);
}

}  // namespace
}  // namespace vor::core
