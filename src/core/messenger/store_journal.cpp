#include "core/messenger/store_journal.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/byte_order.h"
#include "base/file_io.h"
#include "base/log_file.h"
#include "core/messenger/store_file.h"
#include "profile/profile.h"

namespace vor::core {
namespace {

constexpr std::size_t kLengthBytes = 4;

// The conversation's record without its messages, which are moved out and
// back rather than copied.
LocalConversation header_of(LocalConversation& conversation) {
  std::vector<ChatMessage> messages = std::move(conversation.messages);
  LocalConversation header = conversation;
  conversation.messages = std::move(messages);
  return header;
}

Result<void> apply_record(LocalStore& store, StoreJournalRecord record) {
  // Checked first, so that a bad record changes nothing.
  for (const auto& [id, entry] : record.conversations) {
    auto it = store.conversations.find(id);
    std::size_t count = it == store.conversations.end() ? 0 : it->second.messages.size();
    for (const auto& [position, message] : entry.messages) {
      if (position > count) return fail("a message position past the end of its conversation");
      if (position == count) ++count;
    }
  }
  store.owner = std::move(record.owner);
  store.version = record.version;
  for (auto& [id, entry] : record.conversations) {
    LocalConversation& conversation = store.conversations[id];
    std::vector<ChatMessage> messages = std::move(conversation.messages);
    conversation = std::move(entry.header);
    conversation.messages = std::move(messages);
    for (auto& [position, message] : entry.messages) {
      if (position == conversation.messages.size()) {
        conversation.messages.push_back(std::move(message));
      } else {
        conversation.messages[position] = std::move(message);
      }
    }
  }
  return {};
}

struct JournalContent {
  std::vector<StoreJournalRecord> records;
  bool torn = false;             // the last record was cut short
  std::optional<Error> damage;   // a record before the last can't be read
};

// The journal's records in order, up to a cut-off last record or the first
// one that can't be read.
Result<JournalContent> read_journal(ByteView journal, platform::MasterKeyStore& keys) {
  JournalContent content;
  std::size_t offset = 0;
  while (offset < journal.size()) {
    const std::size_t left = journal.size() - offset;
    if (left < kLengthBytes || load_le32(journal.data() + offset) > left - kLengthBytes) {
      content.torn = true;
      break;
    }
    const std::size_t length = load_le32(journal.data() + offset);
    const bool last = length == left - kLengthBytes;
    auto plain = platform::unprotect_data(keys, journal.subspan(offset + kLengthBytes, length));
    if (!plain) {
      if (plain.error().code() == platform::kMasterKeyUnavailable) return fail(std::move(plain.error()));
      // A last record that doesn't open is one whose write was cut short.
      if (last) {
        content.torn = true;
      } else {
        content.damage = std::move(plain.error());
      }
      break;
    }
    auto record = store_journal_record_from_json(as_text(plain->view()));
    if (!record) {
      content.damage = std::move(record.error());
      break;
    }
    const std::uint64_t expected = content.records.size() + 1;
    if (record->seq != expected) {
      content.damage = Error("record " + std::to_string(expected) + " is numbered " + std::to_string(record->seq));
      break;
    }
    content.records.push_back(std::move(*record));
    offset += kLengthBytes + length;
  }
  return content;
}

// Whether the journal was already folded into the file with this digest: a
// fold names the file before writing it, and removes the journal after.
bool folded_into(const std::vector<StoreJournalRecord>& records, const std::string& digest) {
  return !digest.empty() && std::any_of(records.begin(), records.end(),
                                        [&](const StoreJournalRecord& r) { return r.folded_into == digest; });
}

void log_line(const std::string& text) { std::fprintf(stderr, "%s\n", escape_log_text(text).c_str()); }

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

Result<OpenedStore> open_store_files(const std::filesystem::path& profile_dir,
                                     std::shared_ptr<platform::MasterKeyStore> keys, std::size_t fold_bytes) {
  StoreFiles files(profile_dir, std::move(keys), fold_bytes);
  auto loaded = load_local_store_file(files.store_path_, *files.keys_);
  if (!loaded) return fail(std::move(loaded.error()));
  LocalStore& store = loaded->store;
  files.store_digest_ = loaded->digest;
  files.store_bytes_ = size_or_zero(files.store_path_);

  const std::filesystem::path& path = files.journal_path_;
  auto journal = read_file(path);
  if (!journal) return fail(std::move(journal.error()).context("reading " + path.string()));
  if (*journal) {
    auto content = read_journal(**journal, *files.keys_);
    if (!content) return fail(std::move(content.error()).context("decrypting " + path.string()));
    std::optional<Error> damage;
    bool stale = false;
    if (!content->records.empty() && content->records.front().base != files.store_digest_) {
      stale = folded_into(content->records, files.store_digest_);
      if (!stale) damage = Error("it extends another messages.secret");
      content->records.clear();
    }
    for (auto& record : content->records) {
      if (damage) break;
      if (!record.folded_into.empty()) continue;
      if (auto applied = apply_record(store, std::move(record)); !applied) damage = std::move(applied.error());
    }
    if (!damage && !stale) damage = std::move(content->damage);
    if (stale) {
      if (auto removed = remove_file(path); !removed) return fail(std::move(removed.error()));
      log_line(path.string() + ": removed, as its fold had finished writing messages.secret");
    }
    if (damage) {
      auto moved = move_damaged_aside(path, *damage, "keeping the saves before the damage");
      if (!moved) return fail(std::move(moved.error()));
    } else if (!stale) {
      files.journal_bytes_ = (*journal)->size();
      files.next_seq_ = content->records.size() + 1;
      if (content->torn) log_line(path.string() + ": dropped its last record, cut short by a save that did not finish");
    }
    // What the journal gave goes into messages.secret with the next save,
    // which so never appends after a cut-off record.
    files.fold_needed_ = (content->torn && !stale) || damage.has_value();
  }
  files.remember(store);
  return OpenedStore{std::move(files), std::move(store)};
}

StoreFiles::StoreFiles(std::filesystem::path profile_dir, std::shared_ptr<platform::MasterKeyStore> keys,
                       std::size_t fold_bytes)
    : store_path_(profile_dir / profile::kLocalStoreFile),
      journal_path_(profile_dir / profile::kLocalStoreJournalFile),
      keys_(std::move(keys)),
      fold_bytes_(fold_bytes) {}

StoreFiles::~StoreFiles() { secure_wipe(text_); }

void StoreFiles::note_changed_in_place(const std::string& conversation, std::size_t position) {
  changed_[conversation].insert(position);
}

bool StoreFiles::journal_full() const { return journal_bytes_ > std::max<std::uint64_t>(fold_bytes_, store_bytes_ / 4); }

void StoreFiles::remember(LocalStore& store) {
  owner_ = store.owner;
  version_ = store.version;
  shapes_.clear();
  for (auto& [id, conversation] : store.conversations)
    shapes_.emplace(id, Shape{header_of(conversation), conversation.messages.size()});
  changed_.clear();
}

// The journal only means something beside the file it extends; a file gone,
// replaced or changed behind our back makes the next save write it whole.
bool StoreFiles::base_in_place() const {
  struct stat status {};
  if (::lstat(store_path_.c_str(), &status) != 0) return errno == ENOENT && store_bytes_ == 0;
  return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == store_bytes_;
}

Result<void> StoreFiles::save(LocalStore& store) {
  if (fold_needed_ || journal_full() || !base_in_place()) return fold(store);
  StoreJournalRecord record;
  record.owner = store.owner;
  record.version = store.version;
  std::size_t still_there = 0;
  for (auto& [id, conversation] : store.conversations) {
    auto shape = shapes_.find(id);
    const bool known = shape != shapes_.end();
    const std::size_t from = known ? shape->second.count : 0;
    if (known) ++still_there;
    if (conversation.messages.size() < from) return fold(store);
    LocalConversation header = header_of(conversation);
    auto changed = changed_.find(id);
    if (known && header == shape->second.header && from == conversation.messages.size() && changed == changed_.end())
      continue;
    StoreJournalConversation& entry = record.conversations[id];
    entry.header = std::move(header);
    if (changed != changed_.end()) {
      for (std::size_t position : changed->second)
        if (position < from) entry.messages.emplace_back(position, conversation.messages[position]);
    }
    for (std::size_t position = from; position < conversation.messages.size(); ++position)
      entry.messages.emplace_back(position, conversation.messages[position]);
  }
  if (still_there < shapes_.size()) return fold(store);  // a conversation went
  if (record.conversations.empty() && store.owner == owner_ && store.version == version_) return {};

  if (auto appended = append(record); !appended) {
    fold_needed_ = true;
    return fail(std::move(appended.error()));
  }
  owner_ = store.owner;
  version_ = store.version;
  for (auto& [id, entry] : record.conversations)
    shapes_[id] = Shape{std::move(entry.header), store.conversations.at(id).messages.size()};
  changed_.clear();
  return {};
}

Result<void> StoreFiles::append(StoreJournalRecord& record) {
  if (journal_unwritable_) return fail("the journal is unwritable after a failed write");
  record.seq = next_seq_;
  if (journal_bytes_ == 0) record.base = store_digest_;
  store_journal_record_to_json_into(record, text_);
  Bytes sealed;
  auto protected_text = platform::protect_data_into(*keys_, as_bytes(text_), sealed);
  secure_wipe(text_);
  text_.clear();
  if (!protected_text) return fail(std::move(protected_text.error()));
  if (sealed.size() > UINT32_MAX) return fail("a save too large for the journal");
  Bytes frame(kLengthBytes);
  store_le32(frame.data(), static_cast<std::uint32_t>(sealed.size()));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  if (auto appended = append_file(journal_path_, frame); !appended) {
    // Part of the record may be at the journal's end now: nothing may follow it.
    journal_unwritable_ = true;
    return fail(std::move(appended.error()).context("writing " + journal_path_.string()));
  }
  journal_bytes_ += frame.size();
  ++next_seq_;
  return {};
}

Result<void> StoreFiles::fold(LocalStore& store) {
  fold_needed_ = true;  // until the journal is gone
  // The whole store's text and its sealed form live only for the fold: kept
  // between folds they would hold twice the store's size for good. Room for
  // the text is made once, as large as what is on disk now.
  std::string text;
  text.reserve(store_bytes_ + journal_bytes_);
  local_store_to_json_into(store, text);
  Bytes sealed;
  auto protected_text = platform::protect_data_into(*keys_, as_bytes(text), sealed);
  secure_wipe(text);
  if (!protected_text) return fail(std::move(protected_text.error()));
  const std::string digest = store_file_digest(sealed);
  // Named first, so that a journal left behind by a fold cut short after the
  // write is known to be in the file already.
  if (journal_bytes_ > 0 && !journal_unwritable_) {
    StoreJournalRecord marker;
    marker.folded_into = digest;
    if (auto appended = append(marker); !appended) return fail(std::move(appended.error()));
  }
  if (auto written = write_file(store_path_, sealed, FileAccess::Private); !written)
    return fail(std::move(written.error()).context("writing " + store_path_.string()));
  store_bytes_ = sealed.size();
  store_digest_ = digest;
  remember(store);
  if (auto removed = remove_file(journal_path_); !removed) return fail(std::move(removed.error()));
  journal_bytes_ = 0;
  next_seq_ = 1;
  journal_unwritable_ = false;
  fold_needed_ = false;
  return {};
}

}  // namespace vor::core
