// The store's files on disk: saves appended to the journal, folds into
// messages.secret, and what opening makes of journals that a crash or
// damage left behind.
#include "core/messenger/store_journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/file_io.h"
#include "profile/profile.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// The sender and kind are fixed, so messages made here differ only by id, seq and body.
ChatMessage text(std::string id, std::int64_t seq, std::string body) {
  ChatMessage m;
  m.id = std::move(id);
  m.seq = seq;
  m.sender_user = "u2";
  m.sender_name = "Bob";
  m.body = std::move(body);
  m.kind = "text";
  return m;
}

class StoreJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files;
    // remove_all clears what an earlier run with the same id may have left.
    dir = fs::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    keys = platform::key_file_store(dir / "master.key");
    ASSERT_TRUE(keys->master_key(true));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds a new StoreFiles from what is on disk, as a restart would, so tests can compare it with
  // the store in memory while the first StoreFiles is still in use.
  OpenedStore open(std::size_t fold_bytes = kJournalFoldBytes) {
    auto opened = open_store_files(dir / "profile", keys, fold_bytes);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
  }
  fs::path store_file() const { return dir / "profile" / profile::kLocalStoreFile; }
  fs::path journal_file() const { return dir / "profile" / profile::kLocalStoreJournalFile; }
  // A missing journal reads as empty bytes, the same as one of no length; tests that care about
  // the difference ask fs::exists.
  Bytes journal() const { return read_file(journal_file()).value().value_or(Bytes{}); }
  void write_journal(const Bytes& bytes) const { ASSERT_TRUE(write_file(journal_file(), bytes)); }
  std::vector<std::string> files_aside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "profile"))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) names.push_back(e.path().filename());
    return names;
  }

  // A store of two conversations saved whole, then three saves journaled:
  // an append, a change in place with a new conversation, and a header.
  LocalStore store_with_three_saves(StoreFiles& files, LocalStore store) {
    store.owner = "u1:d1";
    store.conversations["a"].messages = {text("a1", 1, "one"), text("a2", 2, "two")};
    store.conversations["b"].processed_seq = 4;
    // Nothing has been journaled yet, so this fold appends no marker and the next save becomes
    // record 1, naming this file's digest as its base.
    EXPECT_TRUE(files.fold(store));
    // The remembered count for "a" is 2, so the save journals position 2 alone, along with the
    // changed header.
    store.conversations["a"].messages.push_back(text("a3", 3, "three"));
    store.conversations["a"].processed_seq = 3;
    EXPECT_TRUE(files.save(store));
    store.conversations["a"].messages[0].body = "one, edited";
    store.conversations["a"].messages[0].edited = true;
    // A save compares only headers and message counts, and both still match for "a". Without this
    // note the edit of message 0 would be left out of the record.
    files.note_changed_in_place("a", 0);
    store.conversations["c"].messages = {text("c1", 1, "new")};
    EXPECT_TRUE(files.save(store));
    // This record carries the new version and the header of "b" with no messages, as neither its
    // count nor a noted position changed.
    store.version = 7;
    store.conversations["b"].joined_seq = 2;
    EXPECT_TRUE(files.save(store));
    return store;
  }

  fs::path dir;
  std::shared_ptr<platform::MasterKeyStore> keys;
};

TEST_F(StoreJournal, SavesAppendToTheJournalAndReplayOnOpen) {
  auto opened = open();
  const LocalStore expected = store_with_three_saves(opened.files, std::move(opened.store));
  const auto whole = read_file(store_file()).value();
  EXPECT_GT(opened.files.journal_bytes(), 0u);
  EXPECT_EQ(journal().size(), opened.files.journal_bytes());

  // A save with nothing new writes nothing.
  LocalStore same = expected;
  // No conversation differs and owner and version match those remembered, so save returns before
  // it reaches append.
  ASSERT_TRUE(opened.files.save(same));
  EXPECT_EQ(journal().size(), opened.files.journal_bytes());

  EXPECT_EQ(open().store, expected);
  EXPECT_EQ(read_file(store_file()).value(), whole);  // the saves left messages.secret alone

  // Folded, the store is in messages.secret alone.
  LocalStore folded = expected;
  // The fold first appends a marker with the new file's digest to the journal, then writes
  // messages.secret and removes the journal.
  ASSERT_TRUE(opened.files.fold(folded));
  EXPECT_FALSE(fs::exists(journal_file()));
  auto reread = profile::read_secret_file(store_file(), *keys);
  ASSERT_TRUE(reread);
  EXPECT_EQ(local_store_from_json(as_text(reread->view())).value(), expected);
}

TEST_F(StoreJournal, RemovalsAndAFullJournalFold) {
  auto opened = open(/*fold_bytes=*/4096);
  LocalStore store = store_with_three_saves(opened.files, std::move(opened.store));
  // A save moves the messages out of this vector and back into the same object, so the reference
  // stays good through all the cases.
  auto& a = store.conversations["a"].messages;
  const struct {
    const char* name;
    std::size_t journaled_body;  // of the save before the change, which goes to the journal
    std::function<void(StoreFiles&)> change;
  } cases[] = {
      {"a message removed", 10, [&](StoreFiles&) { a.erase(a.begin()); }},
      {"a conversation removed", 10, [&](StoreFiles&) { store.conversations.erase("c"); }},
      // One removed and one appended: the count alone would not tell.
      {"a removal noted", 10,
       [&](StoreFiles& files) {
         // The save before this left 5 messages in "a"; one erased and one added make 5 again,
         // with an unchanged header. Only the note makes the next save fold.
         a.erase(a.begin());
         a.push_back(text("a9", 9, "nine"));
         files.note_fold_needed();
       }},
      {"the journal past its size", 5000, [&](StoreFiles&) { a.push_back(text("a10", 10, "small")); }},
  };
  for (const auto& c : cases) {
    // Starts each case with no journal and nothing pending, so the journal checked below comes
    // from the one save that follows. That save is appended even with the 5000-byte body, because
    // the size is tested before a record is written: the save after it is the one that folds.
    ASSERT_TRUE(opened.files.fold(store));
    a.push_back(text(c.name, 8, std::string(c.journaled_body, 'x')));
    ASSERT_TRUE(opened.files.save(store));
    ASSERT_TRUE(fs::exists(journal_file())) << c.name;
    c.change(opened.files);
    ASSERT_TRUE(opened.files.save(store)) << c.name;
    EXPECT_FALSE(fs::exists(journal_file())) << c.name;
    EXPECT_EQ(open().store, store) << c.name;
  }
}

TEST_F(StoreJournal, ACutOffLastRecordIsDroppedAtEveryLength) {
  auto opened = open();
  LocalStore store = store_with_three_saves(opened.files, std::move(opened.store));
  const Bytes saved = journal();
  LocalStore before_last = store;
  store.conversations["a"].messages.push_back(text("a4", 4, "cut off"));
  ASSERT_TRUE(opened.files.save(store));
  const Bytes full = journal();
  ASSERT_GT(full.size(), saved.size());

  const Bytes base = read_file(store_file()).value().value();
  std::vector<std::size_t> cuts;
  // Cuts at 1 to 9 bytes past the last whole record, then at 22, 35 and so on. The first three
  // fall inside the 4-byte length, the fourth leaves a length with no record behind it, and the
  // rest end within the protected bytes.
  for (std::size_t length = saved.size() + 1; length < full.size(); length += length < saved.size() + 9 ? 1 : 13)
    cuts.push_back(length);
  cuts.push_back(full.size() - 1);
  for (std::size_t length : cuts) {
    // The save at the end of each round folds and so replaces messages.secret. The original is put
    // back, or the journal's base would no longer match and it would be moved aside instead of
    // replayed.
    ASSERT_TRUE(write_file(store_file(), base));
    write_journal(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
    auto reopened = open();
    ASSERT_EQ(reopened.store, before_last) << "cut at " << length;
    // The next save folds, so nothing is ever appended after the cut.
    ASSERT_TRUE(reopened.files.save(reopened.store));
    EXPECT_FALSE(fs::exists(journal_file()));
    EXPECT_EQ(open().store, before_last);
  }
  // A cut-off record counts as an unfinished save rather than damage, so no round may leave a
  // dated file.
  EXPECT_TRUE(files_aside().empty());
}

TEST_F(StoreJournal, AJournalOfAnotherMessagesSecretIsMovedAside) {
  auto opened = open();
  LocalStore store = store_with_three_saves(opened.files, std::move(opened.store));
  // Taken before the second fold, so its first record names the file that fold replaces, and it
  // holds no marker for the new one.
  const Bytes earlier = journal();
  store.conversations["a"].messages.push_back(text("a4", 4, "folded"));
  ASSERT_TRUE(opened.files.fold(store));
  // A journal that names neither this file as its base nor as its fold's.
  write_journal(earlier);
  auto reopened = open();
  // None of the old records is replayed, since their base doesn't match; "a4" is there because the
  // fold wrote it to messages.secret.
  EXPECT_EQ(reopened.store, store);
  EXPECT_EQ(files_aside().size(), 1u);
  EXPECT_FALSE(fs::exists(journal_file()));
  // and saves go on in a new journal
  reopened.store.conversations["a"].messages.push_back(text("a5", 5, "after"));
  // Moving the journal aside leaves fold_needed_ set, so this save writes messages.secret whole,
  // "a5" included, rather than appending.
  ASSERT_TRUE(reopened.files.save(reopened.store));
  EXPECT_EQ(open().store, reopened.store);
}

TEST_F(StoreJournal, AnUnreadableRecordMovesTheJournalAsideKeepingWhatCameBefore) {
  auto opened = open();
  LocalStore base = opened.store;
  base.owner = "u1:d1";
  ASSERT_TRUE(opened.files.fold(base));
  LocalStore first = base;
  first.conversations["a"].messages = {text("a1", 1, "one")};
  ASSERT_TRUE(opened.files.save(first));
  // The journal's size after each save is where that record ends, which lets the cases below cut
  // out or alter one record exactly.
  const std::size_t first_end = journal().size();
  LocalStore second = first;
  second.conversations["a"].messages.push_back(text("a2", 2, "two"));
  ASSERT_TRUE(opened.files.save(second));
  const std::size_t second_end = journal().size();
  LocalStore third = second;
  third.conversations["a"].messages.push_back(text("a3", 3, "three"));
  ASSERT_TRUE(opened.files.save(third));
  const Bytes good = journal();
  const Bytes first_record(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(first_end));
  const Bytes second_record(good.begin() + static_cast<std::ptrdiff_t>(first_end),
                            good.begin() + static_cast<std::ptrdiff_t>(second_end));

  // At first_end this changes the low byte of the second record's length, making it 64 more or 64
  // less; at first_end + 30 it lands past the 4 length bytes, in the protected record itself.
  auto flipped = [&](std::size_t at) {
    Bytes bytes = good;
    bytes[at] ^= 0x40;
    return bytes;
  };
  auto concatenated = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // What is kept is the store as of the last record before the bad one. The repeated and swapped
  // records open properly and are caught by number: the second copy says 1 where 2 is expected,
  // and the swapped journal starts with 2 instead of 1.
  const struct {
    const char* name;
    Bytes journal;
    LocalStore kept;
  } cases[] = {
      {"a changed byte in the second record", flipped(first_end + 30), first},
      {"a changed byte in the first record", flipped(20), base},
      {"a length that runs into the next record", flipped(first_end), first},
      {"a record given twice", concatenated({first_record, first_record, second_record}), first},
      {"the records swapped", concatenated({second_record, first_record}), base},
  };
  for (const auto& c : cases) {
    write_journal(c.journal);
    // Files from earlier cases stay in the directory, so only the increase is checked. Cases that
    // fall within the same second get numbered names from move_aside.
    const auto aside = files_aside().size();
    EXPECT_EQ(open().store, c.kept) << c.name;
    EXPECT_EQ(files_aside().size(), aside + 1) << c.name;
    EXPECT_FALSE(fs::exists(journal_file())) << c.name;
  }
}

TEST_F(StoreJournal, AMissingMasterKeyIsAnErrorAndMovesNothing) {
  auto opened = open();
  LocalStore store = store_with_three_saves(opened.files, std::move(opened.store));
  // A missing messages.secret loads as an empty store without using the key, so the error has to
  // come from read_journal.
  fs::remove(store_file());  // so that the journal is the first to need the key
  fs::remove(dir / "master.key");
  auto refused = open_store_files(dir / "profile", platform::key_file_store(dir / "master.key"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), platform::kMasterKeyUnavailable);
  // Had the lack of a key been taken for damage, the journal would have been renamed and its saves
  // left out of later starts that do have the key.
  EXPECT_TRUE(fs::exists(journal_file()));
  EXPECT_TRUE(files_aside().empty());
}

}  // namespace
}  // namespace vor::core
