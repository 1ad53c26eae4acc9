// The signed-in user's profile and the users' pictures. A cached picture is
// answered even without a connection; nothing else here keeps state.
#include "app/profile_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/shared_commands.h"
#include "base/file_io.h"
#include "core/connection/connection.h"
#include "core/session/session.h"
#include "platform/file_dialogs/file_dialogs.h"

namespace vor::app {

// Returns a copy made under the lock, so the caller's picture stays valid when another thread
// drops the entry.
std::optional<Bytes> AvatarCache::find(const std::string& user, const std::string& at) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(Key(user, at));
  if (found == index_.end()) return std::nullopt;
  // Moves the node to the front without copying the picture. List iterators survive a splice, so
  // the one stored in index_ stays right.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->picture;
}

// Removes an entry under the same key first, so its bytes no longer count when room is made. This
// also happens when the new picture turns out to be too large to keep.
void AvatarCache::insert(const std::string& user, const std::string& at, Bytes picture) {
  std::lock_guard lock(mutex_);
  Key key(user, at);
  if (auto found = index_.find(key); found != index_.end()) erase_locked(found->second);
  // Has to come before the loop, which would otherwise empty the list and then step back from its
  // end. With a budget of 10, pictures of 4 (oldest) and 5 held and 6 to add, 15 and then 11 are
  // too many, so both go and 6 fits.
  if (picture.size() > budget_) return;
  while (held_ + picture.size() > budget_) erase_locked(std::prev(order_.end()));
  // The size is counted before the picture is moved into the entry, after which it can't be relied
  // on.
  held_ += picture.size();
  // The entry keeps its own copy of the key, because erase_locked starts from the list and needs
  // the key to find the index entry.
  order_.push_front(Entry{key, std::move(picture)});
  index_.emplace(std::move(key), order_.begin());
}

void AvatarCache::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  held_ = 0;
}

std::size_t AvatarCache::bytes_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// The caller must hold mutex_, which can't be locked twice by one thread. The list node goes last,
// since the size and the key are read from it. The three steps keep held_, index_ and order_ in
// agreement.
void AvatarCache::erase_locked(std::list<Entry>::iterator at) {
  held_ -= at->picture.size();
  index_.erase(at->key);
  order_.erase(at);
}

namespace {

// 15 MiB, that is 15 × 1,048,576 bytes; exactly this size is still accepted.
constexpr std::size_t kMaxAvatarBytes = 15'728'640;
const platform::FileFilter kPictureFilter{"PNG, JPEG", {"*.png", "*.jpg", "*.jpeg"}};

// errno is overwritten by later calls, so this has to be called straight after the one that
// failed.
std::string system_error_text() { return std::strerror(errno); }

// The picked picture: one open without waiting for a writer, a regular file
// only, and never more than the limit and one byte read, so a FIFO,
// /dev/zero or a growing file can't make it read without end.
Result<Bytes> read_picture(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail(system_error_text());
  const int fd = file.get();
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file that is checked is the one that is
  // read even if the path is replaced in between.
  if (::fstat(fd, &info) != 0) return fail(system_error_text());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAvatarBytes) return fail("avatar_too_large");
  // The extra byte tells a file of exactly the limit from one that grew after fstat: 15,728,640
  // bytes read are fine, 15,728,641 are refused below.
  Bytes picture(kMaxAvatarBytes + 1);
  std::size_t got = 0;
  while (got < picture.size()) {
    const ssize_t n = ::read(fd, picture.data() + got, picture.size() - got);
    // A read interrupted by a signal is repeated at the same place. Short reads just go round
    // again until the end of the file or a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxAvatarBytes) return fail("avatar_too_large");
  picture.resize(got);
  return picture;
}

Result<Answer> uploaded(const core::Connection& connection, ByteView picture) {
  auto at = session::upload_avatar(connection, picture);
  if (!at) return fail(std::move(at.error()));
  return Answer::of(*at);
}

Result<BlockingWork> profile(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [connection = *connection]() -> Result<Answer> {
    auto document = session::fetch_session(*connection);
    if (!document) return fail(std::move(document.error()));
    const json::Document& d = *document;
    // A missing id or name becomes an empty text, a missing avatar_at stays absent, and a missing
    // can_admin counts as false.
    return Answer::of(ProfileInfo{text_member(d, "user", "id").value_or(""),
                                  text_member(d, "user", "display_name").value_or(""),
                                  text_member(d, "user", "avatar_at"), boolean_member_or(d, "user", "can_admin", false)});
  };
}

// Looks in the cache before asking for a connection, which is why a cached picture needs none. The
// time stamp serves only as part of the key: the fetch is by user alone, and a new stamp misses
// the old entry and so leads to a new fetch.
Result<BlockingWork> avatar(CommandContext& c) {
  Core& core = c.app.core;
  std::string user = c.args.text("user"), at = c.args.text("at");
  if (auto cached = core.avatar_cache.find(user, at)) {
    return [picture = std::move(*cached)]() -> Result<Answer> { return Answer::bytes(picture); };
  }
  auto connection = core_connection(core);
  if (!connection) return fail(std::move(connection.error()));
  return [&core, connection = *connection, user, at]() -> Result<Answer> {
    auto picture = session::fetch_user_avatar(*connection, user);
    if (!picture) return fail(std::move(picture.error()));
    // The fetch succeeded but there is no picture. Nothing is cached for this, so the next call
    // asks again.
    if (!*picture) return fail("not_found");
    // The cache gets a copy first; only then may the picture be moved into the answer.
    core.avatar_cache.insert(user, at, **picture);
    return Answer::bytes(std::move(**picture));
  };
}

// The connection is looked up before the dialog opens, so the user isn't asked for a file that
// couldn't be uploaded. The dialog belongs to the blocking part because it waits for the user.
Result<BlockingWork> pick_avatar(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [connection = *connection]() -> Result<Answer> {
    auto chosen = platform::choose_files_to_open({.multiple = false, .filter = kPictureFilter});
    if (!chosen) return fail(std::move(chosen.error()));
    // A dialog closed without a choice is no error: the answer is null and nothing is uploaded.
    if (!*chosen || (*chosen)->empty()) return Answer::null();
    auto picture = read_picture((*chosen)->front());
    if (!picture) return fail(std::move(picture.error()));
    return uploaded(*connection, *picture);
  };
}

Result<BlockingWork> set_avatar_image(CommandContext& c) {
  // Checked ahead of the connection, so an oversized picture is refused before it is copied into
  // the work.
  if (c.args.body().size() > kMaxAvatarBytes) return fail("avatar_too_large");
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [connection = *connection, picture = c.args.body()]() { return uploaded(*connection, picture); };
}

Result<BlockingWork> remove_avatar(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [connection = *connection]() -> Result<Answer> {
    if (auto removed = session::delete_avatar(*connection); !removed) return fail(std::move(removed.error()));
    return Answer::null();
  };
}

}  // namespace

// All five are async: each handler checks and copies on the spot and leaves the network or the
// dialog to the work it returns.
void register_profile_commands(Dispatcher& d) {
  d.handle_async("profile", profile);
  d.handle_async("avatar", avatar);
  d.handle_async("pick_avatar", pick_avatar);
  d.handle_async("set_avatar_image", set_avatar_image);
  d.handle_async("remove_avatar", remove_avatar);
}

}  // namespace vor::app
