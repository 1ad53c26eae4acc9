// Staging, sending, previewing and saving files through the real dispatcher,
// with the dialogs answered by a stub zenity (no session bus, so no portal).
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/files_commands.h"
#include "core/attachments/attachments.h"
#include "signed_in_driver.h"
#include "stub_zenity.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises staging, sending, previewing and saving by calling commands and comparing their
// replies, the "transfer" events and the count of running transfers. Staging yields an id that
// send() consumes, and the message a send returns supplies the id for previews and saves. The
// fixture points the session bus at a dead address, so file dialogs fall to the stub, whose answer
// has to be set before the command that opens one. Server faults and session members outlive the
// call that sets them up, so SetUp clears both before each test.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // The second term shifts each 4096-byte block by one, so neighbouring blocks differ: byte 0 is 0
  // while byte 4096 is 1. A shorter pattern is a prefix of a longer one.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  return bytes;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  // Replaces any earlier content. The temporary stream is destroyed at the end of this statement,
  // so the bytes are flushed before the caller reads or stages the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so comparing it with non-empty content fails the
// test.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class FilesCommands : public SignedInCommandsTest {
 protected:
  void SetUp() override {
    SignedInCommandsTest::SetUp();
    dir_ = driver().folders().root() / "files";
    fs::create_directories(dir_);
    // Copied into a string before setenv below, which may invalidate the pointer getenv returned.
    // Unset is stored as empty.
    saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    zenity_ = std::make_unique<StubZenity>(dir_ / "zenity");
    server_->control("DELETE", "/faults");
    server_->control("DELETE", "/session-members");
  }
  // Undoes SetUp in reverse order, leaving the base class for last because the stub was set up
  // inside a folder of its driver.
  void TearDown() override {
    zenity_.reset();
    // Empty means the variable was not set, so it is removed again; setting it to an empty text
    // would leave it defined.
    if (saved_bus_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
    SignedInCommandsTest::TearDown();
  }

  // The name travels as the percent-encoded header text, not as a finished file name:
  // "photo%20one.png" is staged as "photo one.png".
  json stage(Bytes bytes, std::string_view name) { return answer(driver().call_raw("stage_clipboard", std::move(bytes), name)); }
  // Returns the whole reply, not parsed JSON, because many callers expect an error. The
  // conversation is the fixture's own and no expiry is set.
  test::Reply send(const std::string& id, std::string_view caption = "") {
    return driver().call("send_file", args({{"conversation", *conversation_}, {"id", id}, {"caption", caption}, {"expiresIn", nullptr}}));
  }
  // Above zero while a send is under way, which lets a test wait for one to start. It has to be
  // back at zero after success and failure alike.
  std::uint64_t transfers() { return driver().core().transfers_running.load(); }
  // Holds the events of the whole test so far, not just those of the last send. Callers note the
  // size beforehand and look only at what was added.
  std::vector<json> transfer_events() {
    std::vector<json> out;
    for (const auto& e : driver().events_named("transfer")) out.push_back(json::parse(e.payload));
    return out;
  }
  // A file message from Alice, as Bob's next round brings it.
  json sent_file(const Bytes& content, std::string_view name) {
    json staged = stage(content, name);
    auto reply = send(staged["id"]);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns json.
    EXPECT_TRUE(reply.ok) << reply.error();
    return json::parse(reply.json());
  }

  fs::path dir_;
  std::string saved_bus_;
  std::unique_ptr<StubZenity> zenity_;
};

// Decoding comes first so that an encoded slash or control character is caught by the cleaning:
// "..%2F..%2Fnotes.txt" becomes "../../notes.txt" and then "notes.txt". The media type follows the
// cleaned name's extension, with application/octet-stream where there is none.
TEST_F(FilesCommands, ClipboardNamesAreDecodedThenMadeSafe) {
  struct Case {
    const char* header;
    std::string name;
    std::string mime;
  };
  // A broken escape such as "%zz" or a cut-off "%4" stays as written. An escape that decodes to
  // incomplete UTF-8, "%C3" alone, turns into U+FFFD, while NUL and newline become underscores.
  const Case cases[] = {
      {"photo%20one.png", "photo one.png", "image/png"},
      {"a%zz.txt", "a%zz.txt", "text/plain"},
      {"x%4", "x%4", "application/octet-stream"},
      {"", "file", "application/octet-stream"},
      {"..%2F..%2Fnotes.txt", "notes.txt", "text/plain"},
      {"a%00b", "a_b", "application/octet-stream"},
      {"line%0Abreak", "line_break", "application/octet-stream"},
      {"half%C3", "half\uFFFD", "application/octet-stream"},
      {"caf\xC3\xA9", "file", "application/octet-stream"},  // raw non-ASCII: no name
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    json staged = stage(Bytes{1, 2}, c.header);
    EXPECT_EQ(staged["name"], c.name);
    EXPECT_EQ(staged["mime"], c.mime);
    EXPECT_EQ(staged["size"], 2);
    EXPECT_EQ(staged["id"].get<std::string>().size(), 16u);
    ids.insert(staged["id"]);
  }
  // The bytes are the same in each case, so distinct ids show that an id belongs to one staging
  // and not to the content.
  EXPECT_EQ(ids.size(), std::size(cases));
  // Empty content can be staged too; only the name is cut here, from 300 characters to 200.
  json long_name = stage(Bytes{}, std::string(300, 'n'));
  EXPECT_EQ(long_name["name"].get<std::string>().size(), 200u);

  EXPECT_EQ(driver().call_route("stage_clipboard", "{}").error(), "bad_request");
  // One byte over 16 MiB, that is 16777217 bytes.
  EXPECT_EQ(driver().call_raw("stage_clipboard", Bytes((16u << 20) + 1), "big").error(), "file_too_large");
  // Removing an id that is not staged is no error, so a caller may unstage without checking first.
  EXPECT_EQ(driver().call("unstage", R"({"id":"unknown"})").json(), "null");
}

TEST_F(FilesCommands, OnlyRegularFilesAreStagedByPath) {
  write_bytes(dir_ / "real.txt", Bytes{7});
  fs::create_directory(dir_ / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, so staging one by mistake
  // could hang and not merely fail.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "sock").string();
  // The structure was zeroed, and copying at most its size less one keeps the terminating NUL.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
  app::Core& core = driver().core();
  // Links are followed and judged by their target, so a link to a folder is refused like the
  // folder. "gone" was never created: it is both the dangling link's target and a plain missing
  // path.
  for (const char* name : {"folder", "fifo", "sock", "dangling", "to-folder", "gone"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(app::stage_file_path(core, dir_ / name));
  }
  auto linked = app::stage_file_path(core, dir_ / "link.txt");
  ASSERT_TRUE(linked);
  // The name comes from the link, the size from the one-byte file it points to.
  EXPECT_EQ(linked->name, "link.txt");
  EXPECT_EQ(linked->size, 1u);
  ::close(sock);

  // Through the dialog: missing pieces are left out, the order kept.
  zenity_->answer((dir_ / "real.txt").string() + "\x1e" + (dir_ / "folder").string() + "\x1e" +
                      (dir_ / "link.txt").string() + "\n", 0);
  json picked = answer(driver().call("pick_files"));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0]["name"], "real.txt");
  EXPECT_EQ(picked[1]["name"], "link.txt");
  // A dialog closed without a choice gives an empty list, not null or an error.
  zenity_->answer("", 1);
  EXPECT_EQ(answer(driver().call("pick_files")), json::array());
}

TEST_F(FilesCommands, SendsWithProgressPerChunkAndTheCounterComesBack) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> done;
  };
  // Progress is cumulative, one event per 4 MiB chunk and one for the rest: 9 MiB is 9437184
  // bytes, so two full chunks end at 4194304 and 8388608 and the last adds 1 MiB. An empty file
  // still reports once, with 0.
  const Case cases[] = {{0, {0}}, {1, {1}}, {9u << 20, {4194304, 8388608, 9437184}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_bytes(dir_ / "upload.bin", pattern(c.size));
    auto staged = app::stage_file_path(driver().core(), dir_ / "upload.bin");
    ASSERT_TRUE(staged);
    // Events of the earlier cases are still in the list, so the comparison starts from here.
    const std::size_t before = transfer_events().size();
    auto reply = send(staged->id, "  here it is  ");
    ASSERT_TRUE(reply.ok) << reply.error();
    json message = json::parse(reply.json());
    // The caption becomes the message body with the spaces around it trimmed.
    EXPECT_EQ(message["body"], "here it is");
    EXPECT_EQ(message["file"]["size"], c.size);
    auto events = transfer_events();
    std::vector<std::uint64_t> done;
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["id"], staged->id);
      EXPECT_EQ(events[i]["total"], c.size);
      done.push_back(events[i]["done"]);
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(transfers(), 0u);
    // A successful send uses up the staged entry, so the same id cannot be sent twice.
    EXPECT_EQ(send(staged->id).error(), "file_gone");
  }
}

// A send takes the entry out of the staged set while it runs and returns it if it fails. The
// single id staged here goes through all the failures below before it is finally sent.
TEST_F(FilesCommands, AFailedSendPutsTheEntryBackUnlessItWasUnstaged) {
  const std::string caption_too_long(20001, 'c');
  write_bytes(dir_ / "a.bin", pattern(100));
  auto staged = app::stage_file_path(driver().core(), dir_ / "a.bin");
  ASSERT_TRUE(staged);
  EXPECT_EQ(send(staged->id, caption_too_long).error(), "invalid_message");

  // Changed on disk after staging: each fails, the entry stays, the count returns.
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // Staged at 100 bytes, so 99 and 101 are the nearest sizes that no longer match. The FIFO case
  // also shows that the kind of file is checked again at sending, not only at staging.
  const Change changes[] = {
      {"shrunk", [&] { write_bytes(dir_ / "a.bin", pattern(99)); }},
      {"grown", [&] { write_bytes(dir_ / "a.bin", pattern(101)); }},
      {"deleted", [&] { fs::remove(dir_ / "a.bin"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir_ / "a.bin").c_str(), 0600), 0); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    auto reply = send(staged->id);
    EXPECT_FALSE(reply.ok);
    // The exact error is fixed only for a path with no readable regular file; for a changed size
    // the test asks only that the send fails.
    if (std::string_view(change.name) == "deleted" || std::string_view(change.name) == "a FIFO") {
      EXPECT_EQ(reply.error(), "file_unreadable");
    }
    EXPECT_EQ(transfers(), 0u);
    // Clears the path for the next change, since mkfifo fails on an existing name. Removing a file
    // that is already gone is not an error.
    fs::remove(dir_ / "a.bin");
  }
  write_bytes(dir_ / "a.bin", pattern(100));
  // With the original size back, the same id sends, which proves that each failure above had kept
  // the entry.
  ASSERT_TRUE(send(staged->id).ok);

  // A send held up by the server: a second send of the id finds nothing, and
  // an unstage meanwhile means the failed send must not put it back.
  json slow = stage(pattern(10), "slow.bin");
  // The delay holds the first send open for 1.5 seconds, leaving time for the second send and the
  // unstage before the 500 arrives.
  server_->fault({{"method", "PUT"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"},
                  {"delay_ms", 1500}, {"status", 500}, {"json", {{"error", "internal"}}}});
  std::optional<test::Reply> first;
  std::thread sender([&] { first = send(slow["id"]); });
  while (transfers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(send(slow["id"]).error(), "file_gone");
  EXPECT_EQ(driver().call("unstage", args({{"id", slow["id"]}})).json(), "null");
  // The reply is written by the other thread, so it may be read only after the join.
  sender.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(transfers(), 0u);
  EXPECT_EQ(send(slow["id"]).error(), "file_gone");

  // Without the unstage, the failed entry is back and sends again.
  json retried = stage(pattern(10), "retry.bin");
  server_->fault({{"method", "PUT"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"},
                  {"status", 500}, {"json", {{"error", "internal"}}}});
  EXPECT_EQ(send(retried["id"]).error(), "internal");
  // The fault is spent on the first attempt, so this one reaches the server normally.
  EXPECT_TRUE(send(retried["id"]).ok);
}

TEST_F(FilesCommands, NoTransferStartsWhileAnUpdateInstalls) {
  json staged = stage(pattern(3), "x.bin");
  ASSERT_TRUE(app::begin_install(driver().core()));
  EXPECT_EQ(send(staged["id"]).error(), "update_busy");
  app::end_install(driver().core());
  // The refused send must not leave the count raised, and its entry stays staged for the send that
  // follows the install.
  EXPECT_EQ(transfers(), 0u);
  EXPECT_TRUE(send(staged["id"]).ok);
}

TEST_F(FilesCommands, PreviewsOnlySmallImagesWithoutProgress) {
  // These bytes are no real PNG: the preview goes by the message's media type and returns the
  // content unchanged.
  const Bytes png = pattern(5000);
  json message = sent_file(png, "p.png");
  // Taken after sending, because the upload emits progress events of its own.
  const std::size_t events_before = transfer_events().size();
  auto preview = driver().call_route("file_preview", args({{"conversation", *conversation_}, {"message", message["id"]}}));
  ASSERT_TRUE(preview.ok) << preview.error();
  EXPECT_TRUE(preview.is_bytes);
  EXPECT_EQ(preview.bytes, png);
  EXPECT_EQ(transfer_events().size(), events_before);

  json pdf = sent_file(pattern(10), "d.pdf");
  EXPECT_EQ(driver().call_route("file_preview", args({{"conversation", *conversation_}, {"message", pdf["id"]}})).error(),
            "no_preview");
  // Media types and sizes as a peer could have written them.
  struct Case {
    const char* mime;
    std::uint64_t size;
  };
  // The type is matched exactly, so upper case is refused, and SVG is not accepted although it is
  // an image. The last size is one byte over 25 MiB, 26214400 + 1.
  for (const Case& c : {Case{"IMAGE/PNG", 10}, Case{"image/svg+xml", 10}, Case{"image/png", 26214401}}) {
    SCOPED_TRACE(c.mime);
    // Edits the stored message directly. Type and size are both set each time, so no case inherits
    // a value from the one before.
    ASSERT_TRUE(alice_->messenger->change_store([&](LocalStore& store) -> std::uint64_t {
      for (auto& m : store.conversations[*conversation_].messages)
        if (m.id == message["id"] && m.file) {
          m.file->mime = c.mime;
          m.file->size = c.size;
        }
      return 1;
    }));
    server_->clear_requests();
    EXPECT_EQ(driver().call_route("file_preview", args({{"conversation", *conversation_}, {"message", message["id"]}})).error(),
              "no_preview");
    // No request at all: the refusal rests on the stored type and size, before anything is
    // downloaded.
    EXPECT_EQ(server_->requests().size(), 0u);
  }
  EXPECT_EQ(driver().call_route("file_preview", args({{"conversation", *conversation_}, {"message", "none"}})).error(),
            "not_found");
}

TEST_F(FilesCommands, SavesThroughTheDialogAndLeavesOldFilesOnFailure) {
  const Bytes content = pattern(3u << 20);
  json message = sent_file(content, "report.pdf");
  const std::string target = (dir_ / "saved.pdf").string();
  const std::string request = args({{"conversation", *conversation_}, {"message", message["id"]}});

  zenity_->answer(target + "\n", 0);
  // A neighbour with the obvious temporary name must survive, so the save may not use that name
  // for its own unfinished data.
  std::ofstream(target + ".part") << "another download";
  EXPECT_EQ(answer(driver().call("save_file", request)), target);
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_EQ(read_bytes(target + ".part"), Bytes({'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'd', 'o', 'w', 'n', 'l', 'o', 'a', 'd'}));
  EXPECT_EQ(zenity_->arguments().back(), "--filename=report.pdf");
  auto events = transfer_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["id"], message["id"]);
  EXPECT_EQ(events.back()["done"], content.size());
  EXPECT_EQ(transfers(), 0u);

  zenity_->answer("", 1);
  // Closing the dialog is a normal outcome, answered with null and no error.
  EXPECT_EQ(driver().call("save_file", request).json(), "null");

  // Onto a folder: the local failure has its own text, the folder stays.
  fs::create_directory(dir_ / "a-folder");
  zenity_->answer((dir_ / "a-folder").string() + "\n", 0);
  EXPECT_EQ(driver().call("save_file", request).error(), "file_unwritable");
  EXPECT_TRUE(fs::is_directory(dir_ / "a-folder"));
  // A failed download: the old file stays as it was.
  server_->fault({{"method", "GET"}, {"path", "/conversations/" + *conversation_ + "/attachments/*"},
                  {"status", 404}, {"json", {{"error", "not_found"}}}});
  zenity_->answer(target + "\n", 0);
  // The server's error reaches the caller as it is, unlike a local write failure, which is
  // reported as file_unwritable.
  EXPECT_EQ(driver().call("save_file", request).error(), "not_found");
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_EQ(transfers(), 0u);

  server_->control("POST", "/session-members", {{"policies", {{"allow_downloads", false}}}});
  zenity_->answer(target + "\n", 0);
  // Earlier saves left their recorded arguments behind; without this, was_called() would report
  // one of those dialogs.
  fs::remove(dir_ / "zenity" / "stub-args");
  // The policy is checked before the dialog opens, so the user is not asked for a place that could
  // not be used.
  EXPECT_EQ(driver().call("save_file", request).error(), "downloads_disabled");
  EXPECT_FALSE(zenity_->was_called());
}

// A small tmpfs in this program's own mount namespace (it runs under
// unshare -m): full, then read-only. The old file stays each time, and no
// partial download is left beside it.
TEST_F(FilesCommands, SavingIntoAFullOrReadOnlyFolderKeepsTheOldFile) {
  // 256 KiB cannot fit in the 128 KiB file system mounted below, whereas the 1000-byte old file
  // does.
  json message = sent_file(pattern(256u << 10), "big.bin");
  const std::string request = args({{"conversation", *conversation_}, {"message", message["id"]}});
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k"), 0) << std::strerror(errno);
  const fs::path target = small / "saved.bin";
  const Bytes old = pattern(1000);
  write_bytes(target, old);
  // Compares the complete folder listing, so a leftover under any name is noticed, not just one
  // with an expected suffix.
  auto only_the_old_file = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"saved.bin"});
    EXPECT_EQ(read_bytes(target), old);
    EXPECT_EQ(transfers(), 0u);
  };

  zenity_->answer(target.string() + "\n", 0);
  EXPECT_EQ(driver().call("save_file", request).error(), "file_unwritable");
  only_the_old_file();

  // Remounting keeps the old file readable but stops new ones from being created, so this save
  // cannot even begin writing.
  ASSERT_EQ(::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  zenity_->answer(target.string() + "\n", 0);
  EXPECT_EQ(driver().call("save_file", request).error(), "file_unwritable");
  only_the_old_file();
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST_F(FilesCommands, FilePolicyReadsItsMembersWithDefaults) {
  struct Case {
    const char* name;
    json members;
    json expected;
  };
  // Each member falls back separately: with the text "false" and the number 20, the limit of 20 is
  // kept and only allow_downloads returns to true. A limit that is negative or fractional counts
  // as absent and gives 512.
  const Case cases[] = {
      {"no policies", {{"policies", nullptr}}, {{"max_upload_mb", 512}, {"allow_downloads", true}}},
      {"no upload limit", {{"policies", {{"allow_downloads", false}}}}, {{"max_upload_mb", 512}, {"allow_downloads", false}}},
      {"a text", {{"policies", {{"allow_downloads", "false"}, {"max_upload_mb", 20}}}},
       {{"max_upload_mb", 20}, {"allow_downloads", true}}},
      {"negative and fractional", {{"policies", {{"max_upload_mb", -5}}}}, {{"max_upload_mb", 512}, {"allow_downloads", true}}},
      {"fractional", {{"policies", {{"max_upload_mb", 2.5}}}}, {{"max_upload_mb", 512}, {"allow_downloads", true}}},
      {"policies false", {{"policies", "false"}}, {{"max_upload_mb", 512}, {"allow_downloads", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->control("POST", "/session-members", c.members);
    EXPECT_EQ(answer(driver().call("file_policy")), c.expected);
  }
  // A second driver that never signed in. The made-up ids below do not matter, as the missing
  // connection is reported first.
  test::CommandDriver offline;
  EXPECT_EQ(offline.call("file_policy").error(), "not_connected");
  EXPECT_EQ(offline.call("save_file", R"({"conversation":"c","message":"m"})").error(), "not_connected");
}

}  // namespace
}  // namespace vor::testing
