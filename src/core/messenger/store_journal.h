// The local store on disk: messages.secret, written whole, and beside it
// messages.journal, the saves made since. Internal to the messenger.
//
// Rewriting messages.secret costs in proportion to the store (25 MB at
// 100,000 messages), so a save appends only what changed to the journal, one
// record per save, each protected on its own under the master key:
//
//   [length of the protected record: 4 bytes, little-endian][protected record]
//
// The record (StoreJournalRecord) carries its number in the journal, counted
// from 1; the first also names the messages.secret the journal extends (the
// SHA-256 of its bytes). A save finds appended messages and changed
// conversation records by itself; a message changed in place must be noted.
// Only appends and changes in place are journaled: a save that would remove
// anything folds instead, as does a save once the journal has grown past a
// quarter of messages.secret (at least past `fold_bytes`). A fold names the
// file it is about to write in a last record, writes it whole, then removes
// the journal.
//
// On open, a last record that was cut short (its save never returned) is
// dropped. A journal that doesn't extend the messages.secret beside it is
// removed when it names that file (its fold was cut short after the write),
// and otherwise moved aside under a dated name, as is one with a record that
// can't be read before the last (keeping what the records before it gave).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/data_protection/data_protection.h"
#include "records/records.h"

namespace vor::core {

inline constexpr std::size_t kJournalFoldBytes = 1u << 20;

class StoreFiles;
struct OpenedStore;

// Reads messages.secret as load_local_store_file does, and replays the
// journal onto it.
Result<OpenedStore> open_store_files(const std::filesystem::path& profile_dir,
                                     std::shared_ptr<platform::MasterKeyStore> keys,
                                     std::size_t fold_bytes = kJournalFoldBytes);

class StoreFiles {
 public:
  StoreFiles(StoreFiles&&) = default;
  StoreFiles& operator=(StoreFiles&&) = default;
  ~StoreFiles();

  void note_changed_in_place(const std::string& conversation, std::size_t position);
  // After a change the journal doesn't follow: the next save folds.
  void note_fold_needed() { fold_needed_ = true; }

  // Writes what changed since the last save: a journal record, or a fold.
  // The store is given back as it was (messages are moved out and back while
  // conversation records are compared). After a failure the next save folds,
  // as a cut-off record may have been left at the journal's end.
  Result<void> save(LocalStore& store);
  Result<void> fold(LocalStore& store);

  std::uint64_t journal_bytes() const { return journal_bytes_; }

 private:
  friend Result<OpenedStore> open_store_files(const std::filesystem::path&, std::shared_ptr<platform::MasterKeyStore>,
                                              std::size_t);
  StoreFiles(std::filesystem::path profile_dir, std::shared_ptr<platform::MasterKeyStore> keys,
             std::size_t fold_bytes);

  // What is on disk, messages.secret and the journal together, as far as a
  // save compares it: each conversation's record without messages, and how
  // many messages it has.
  struct Shape {
    LocalConversation header;
    std::size_t count = 0;
  };
  void remember(LocalStore& store);
  bool journal_full() const;
  bool base_in_place() const;
  // Numbers the record, and names the journal's base in its first.
  Result<void> append(StoreJournalRecord& record);

  std::filesystem::path store_path_;
  std::filesystem::path journal_path_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
  std::size_t fold_bytes_;
  std::uint64_t store_bytes_ = 0;  // messages.secret as last written or read
  std::string store_digest_;       // of the same, naming the base of the journal
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  bool fold_needed_ = false;
  bool journal_unwritable_ = false;  // a write failed: only a fold may follow
  std::string owner_;
  std::int64_t version_ = 0;
  std::map<std::string, Shape> shapes_;
  std::map<std::string, std::set<std::size_t>> changed_;
  // A journal record's text, kept from save to save; wiped after every use.
  std::string text_;
};

struct OpenedStore {
  StoreFiles files;
  LocalStore store;
};

}  // namespace vor::core
