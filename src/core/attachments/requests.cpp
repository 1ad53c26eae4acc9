// The attachment requests and the messenger operations built on them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/checked.h"
#include "base/file_io.h"
#include "base/log_file.h"
#include "base/random.h"
#include "base/base64.h"
#include "core/attachments/attachments.h"
#include "core/messenger/text/text.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// A server that answers a range with more or less than was asked would do
// so again: such answers are not retried.
constexpr std::string_view kRangeIgnored = "the server ignored the requested byte range";
constexpr std::string_view kTruncatedChunk = "the server sent a truncated chunk";

// Errors with an api_error() are final as well, so what remains is mostly failure in transport.
// The two constants are compared as error codes, so whoever raises these failures must use the
// same text.
bool is_retried(const Error& error) {
  return !error.api_error() && error.code() != kRangeIgnored && error.code() != kTruncatedChunk;
}

// Tries of a random partial name after "{target}.part" was taken.
constexpr int kPartialNameAttempts = 8;

// A failure of the local file, told apart from the download's by its code.
std::unexpected<Error> local_failure(std::string_view doing, const fs::path& path) {
  // Reads errno, so it has to be called straight after the failed system call, before another call
  // can overwrite it.
  return fail(Error(std::string(kLocalFileFailed), std::string(doing) + " " + path.string() + ": " +
                                                        std::strerror(errno)));
}

// An empty `sleep` blocks the calling thread; a caller can pass its own function to wait
// differently.
void sleep_for(const RetrySleep& sleep, std::chrono::seconds delay) {
  if (sleep)
    sleep(delay);
  else
    std::this_thread::sleep_for(delay);
}

// Runs `attempt` once and again after each retry delay while it fails on
// the way; `on_retry` (when set) hears of each failure that is retried.
template <class T>
Result<T> with_retries(const std::function<Result<T>()>& attempt, const RetrySleep& sleep,
                       const std::function<void(const Error&)>& on_retry) {
  // Runs at most once more than there are delays: three delays allow four attempts. `attempt` must
  // therefore be repeatable as a whole.
  auto result = attempt();
  for (auto delay : kChunkRetryDelays) {
    if (result || !is_retried(result.error())) return result;
    if (on_retry) on_retry(result.error());
    sleep_for(sleep, delay);
    result = attempt();
  }
  // The outcome of the last attempt is returned as it is; a failure here is not reported to
  // `on_retry`, since no retry follows.
  return result;
}

// The option can only tighten the fixed limit, never raise it. A size equal to the limit is
// accepted.
Result<void> check_upload_size(std::uint64_t size, const TransferOptions& options) {
  if (size > kMaxAttachmentSize || (options.max_upload_bytes && size > *options.max_upload_bytes))
    return fail("the file is too large");
  return {};
}

// A file written through "{target}.part", or "{target}.{8 hex}.part" when
// that name is taken (another program's download, say: it is never
// truncated or followed); removed unless it is committed.
class PartialFile {
 public:
  static Result<PartialFile> create(const fs::path& target) {
    fs::path partial = target;
    partial += kPartialSuffix;
    for (int attempt = 0;; ++attempt) {
      // O_EXCL makes the open fail when the name exists, even as a dangling symbolic link, so a
      // file opened here is one this call created. Mode 0600 keeps it readable by the owner alone.
      FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd) return PartialFile(std::move(fd), std::move(partial), target);
      // Attempt 0 tries the plain name and attempts 1 to 8 a random one, so nine opens can happen
      // before giving up. Errors other than a taken name end the loop at once, as another name
      // would not help.
      if (errno != EEXIST || attempt == kPartialNameAttempts) return local_failure("creating", partial);
      auto random = random_bytes(4);
      if (!random) return fail(std::move(random.error()));
      std::string suffix = to_hex(*random);
      suffix.insert(suffix.begin(), '.');
      suffix.append(kPartialSuffix);
      partial = target;
      partial += suffix;
    }
  }
  PartialFile(PartialFile&& other) noexcept
      : fd_(std::move(other.fd_)), partial_(std::move(other.partial_)), target_(std::move(other.target_)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  PartialFile& operator=(PartialFile&&) = delete;
  // Covers the ways out that never reached the rename, such as a failed download. The descriptor
  // is still open at this point, which unlink allows.
  ~PartialFile() {
    if (!partial_.empty()) ::unlink(partial_.c_str());
  }

  Result<void> write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than offered, so the loop goes on from `done` until all are
      // out; an interrupted call is simply repeated.
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return local_failure("writing", partial_);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Flushes, closes and renames over the target, then flushes the folder.
  Result<void> commit() {
    // The data must reach the disk before the rename: otherwise a crash could leave the target
    // name on an empty or partly written file.
    if (::fsync(fd_.get()) != 0) return local_failure("flushing", partial_);
    // Closing can report a write error that was held back, so it is checked while the target is
    // still untouched.
    if (fd_.close() != 0) return local_failure("flushing", partial_);
    if (::rename(partial_.c_str(), target_.c_str()) != 0) return local_failure("renaming", partial_);
    // The partial name is no longer ours after the rename; without this the destructor would
    // unlink whatever has that name by then.
    partial_.clear();
    fs::path folder = target_.parent_path();
    // A bare file name has an empty parent path, which cannot be opened; it means the current
    // folder.
    if (folder.empty()) folder = ".";
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the file already stands complete under its final name.
    if (dir) ::fsync(dir.get());
    return {};
  }

 private:
  PartialFile(FileDescriptor fd, fs::path partial, fs::path target)
      : fd_(std::move(fd)), partial_(std::move(partial)), target_(std::move(target)) {}
  FileDescriptor fd_;
  fs::path partial_;  // empty once renamed
  fs::path target_;
};

// The file of a stored message, checked before anything is asked of the
// server: a peer's FileRef may hold anything.
Result<FileRef> checked_message_file(Messenger& messenger, const std::string& conversation,
                                     const std::string& message) {
  auto file = messenger.find_message_file(conversation, message);
  if (!file) return fail("no such file");
  // The id becomes part of a request path in download_attachment, so it is checked before that
  // path is built.
  if (!is_valid_file_id(file->id)) return fail("invalid file id");
  if (file->size > kMaxAttachmentSize) return fail("the file is too large");
  return std::move(*file);
}

}  // namespace

// Fetches exactly `length` bytes or fails. HTTP ranges include both ends, so start 100 and length
// 50 ask for "bytes=100-149", with a body limit of 51. That one spare byte lets an answer longer
// than the range be noticed as such.
Result<Bytes> fetch_attachment_range(const net::ServerLink& link, std::string_view path, std::uint64_t start,
                                     std::uint64_t length) {
  // An inclusive range cannot express zero bytes, and `length - 1` would wrap.
  if (length == 0) return Bytes();
  auto last = checked_add(start, length - 1);
  auto cap = checked_add<std::uint64_t>(length, 1);
  if (!last || !cap || *cap > net::kMaxBytesAnswer) return fail("invalid byte range");
  net::ApiCall call;
  call.method = "GET";
  call.path = std::string(path);
  call.timeout = kChunkTimeout;
  call.max_body = static_cast<std::size_t>(*cap);
  call.headers = {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(*last)}};
  auto answer = net::send_call(link, call);
  if (!answer) {
    // An answer beyond the body limit means the same as one caught by the length test below, so
    // both get the same code and neither is retried.
    if (answer.error().code() == net::kAnswerTooLarge) return fail(std::string(kRangeIgnored));
    return fail(std::move(answer.error()));
  }
  // Comes before the length tests, so that a server's error answer is reported as that error and
  // not as a chunk of the wrong length.
  if (auto ok = net::expect_success(*answer); !ok) return fail(std::move(ok.error()));
  if (answer->body.size() > length) return fail(std::string(kRangeIgnored));
  if (answer->body.size() < length) return fail(std::string(kTruncatedChunk));
  // A plain 200 is accepted too, because the body is known by now to have the requested length, as
  // when the range spans the whole file.
  if (answer->status != 206 && answer->status != 200) return fail(net::unexpected_answer_error());
  return std::move(answer->body);
}

// Retries without reporting: the null `on_retry` leaves the failures in between unseen, and the
// caller gets just the final result.
Result<Bytes> fetch_chunk_retrying(const net::ServerLink& link, std::string_view path, std::uint64_t offset,
                                   std::uint64_t length, const RetrySleep& sleep) {
  return with_retries<Bytes>([&] { return fetch_attachment_range(link, path, offset, length); }, sleep, nullptr);
}

// Checks everything local first, then registers the attachment, uploads its chunks and sends the
// message last. A failure before that last step therefore leaves no message that points to an
// incomplete file.
Result<ChatMessage> send_file_message(Messenger& messenger, const std::string& conversation, std::string_view name,
                                      std::uint64_t size, const FileReader& read, const TransferProgress& progress,
                                      const std::string& caption, std::optional<std::uint32_t> expiry,
                                      const TransferOptions& options) {
  if (auto ok = check_upload_size(size, options); !ok) return fail(std::move(ok.error()));
  auto checked = checked_expiry(expiry);
  if (!checked) return fail(std::move(checked.error()));
  auto encrypted_size = sealed_size(size);
  if (!encrypted_size) return fail(std::move(encrypted_size.error()));
  const std::string file_name = safe_file_name(name);
  auto key = new_file_key();
  if (!key) return fail(std::move(key.error()));
  const net::ServerLink& link = *messenger.link();

  // The server is told the sealed size, tags included, because that is what the chunk uploads add
  // up to. No expiry is sent as 0.
  json::Document body = {{"expires_in", checked->value_or(0)}, {"size", *encrypted_size}};
  auto created = net::api_post(link, net::api_path({"conversations", conversation, "attachments"}), body);
  if (!created) return fail(std::move(created.error()));
  auto id_member = created->find("id");
  if (!created->is_object() || id_member == created->end() || !id_member->is_string()) return fail("no attachment id");
  const std::string id = id_member->get<std::string>();

  std::uint64_t done = 0;
  auto upload_chunk = [&](std::uint64_t index, ByteView sealed) -> Result<void> {
    const std::string path = net::api_path({"conversations", conversation, "attachments", id, "chunks",
                                            std::to_string(index)});
    // A retry sends the same sealed bytes to the same indexed path. The chunk is not sealed again,
    // so its nonce is used for one plaintext only.
    auto put = with_retries<json::Document>(
        [&] { return net::api_put_bytes(link, path, sealed); }, options.sleep, [&](const Error& error) {
          std::string line = "attachment " + id + ", chunk " + std::to_string(index) + ": " + error.to_string() +
                             "; retrying";
          // The id came from the server and the error may quote outside text, so the line is
          // escaped as a whole before it is printed.
          std::fprintf(stderr, "%s\n", escape_log_text(line).c_str());
        });
    if (!put) return fail(std::move(put.error()));
    // Counts plain bytes, so that progress ends exactly at `size`. An empty file sends one chunk
    // that is only a tag and reports 0 of 0.
    done += sealed.size() - kChunkTagSize;
    if (progress) progress(done, size);
    return {};
  };
  auto digest = encrypt_and_upload(*key, size, read, upload_chunk);
  if (!digest) return fail(std::move(digest.error()).context("uploading the file"));

  // The key and the fingerprint of the plaintext travel in the message; the request that created
  // the attachment carried neither. The size here is the plain one, from which the receiver works
  // out the chunks.
  FileRef file{id, file_name, size, mime_type_for_name(file_name), key->to_base64(), *digest};
  return messenger.send_chat_message(conversation, caption, std::move(file), *checked);
}

// Hands plaintext to `write` chunk by chunk, before the fingerprint of the whole file is known. On
// failure the caller must discard what was written, as save_attachment_as does with its partial
// file.
Result<FileRef> download_attachment(Messenger& messenger, const std::string& conversation, const std::string& message,
                                    const FileWriter& write, const TransferProgress& progress,
                                    const TransferOptions& options) {
  auto file = checked_message_file(messenger, conversation, message);
  if (!file) return fail(std::move(file.error()));
  const std::string path = net::api_path({"conversations", conversation, "attachments", file->id});
  const net::ServerLink& link = *messenger.link();
  // The chunk index is not needed here, as the offset and length already name the range.
  auto fetch = [&](std::uint64_t, std::uint64_t offset, std::uint64_t length) {
    return fetch_chunk_retrying(link, path, offset, length, options.sleep);
  };
  if (auto done = download_and_decrypt(*file, fetch, write, progress); !done) return fail(std::move(done.error()));
  // The caller gets the file's description without its key.
  file->key.clear();
  return std::move(*file);
}

fs::path attachment_file_path(const fs::path& folder, const FileRef& file) {
  // The name comes from a message, and joining an absolute path would replace `folder` altogether,
  // so it goes through safe_file_name first.
  return folder / safe_file_name(file.name);
}

Result<FileRef> save_attachment_as(Messenger& messenger, const std::string& conversation, const std::string& message,
                                   const fs::path& target, const TransferProgress& progress,
                                   const TransferOptions& options) {
  // Checked first, so a refused file leaves nothing behind.
  if (auto file = checked_message_file(messenger, conversation, message); !file) return fail(std::move(file.error()));
  // From here each early return destroys `partial` and so removes the file.
  auto partial = PartialFile::create(target);
  if (!partial) return fail(std::move(partial.error()));
  auto file = download_attachment(
      messenger, conversation, message, [&](ByteView bytes) { return partial->write(bytes); }, progress, options);
  if (!file) return fail(std::move(file.error()));
  // Reached only once all chunks have opened and the fingerprint matched, so an existing target is
  // not replaced by a failed download.
  if (auto committed = partial->commit(); !committed) return fail(std::move(committed.error()));
  return file;
}

}  // namespace vor::core
