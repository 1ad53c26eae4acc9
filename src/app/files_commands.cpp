// Staging, sending, previewing and saving files. A staged path is opened
// only when it is sent, without blocking (a FIFO put in its place would
// otherwise hang the send and hold the transfer count, and with it updates,
// for ever), must then still be a regular file, and is streamed; it is never
// read whole.
#include "app/files_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/shared_commands.h"
#include "base/base64.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "core/attachments/attachments.h"
#include "core/messenger/messenger.h"
#include "core/messenger/text/text.h"
#include "core/session/session.h"
#include "identity/device_key/device_key.h"
#include "platform/file_dialogs/file_dialogs.h"

namespace vor::app {
namespace {

namespace fs = std::filesystem;

// 25 MiB (25 × 1024 × 1024). A preview is collected whole in memory, so file_preview refuses a
// larger file before it downloads anything.
constexpr std::uint64_t kMaxPreviewBytes = 26'214'400;
// Stands in where the session answer gives no max_upload_mb, so the interface gets a number either
// way.
constexpr std::uint64_t kDefaultMaxUploadMb = 512;
// As much as the byte route carries; a pasted file of more is refused.
constexpr std::size_t kMaxClipboardBytes = 16u << 20;

// The "x-name" header: printable ASCII and tab only, else no name; then
// "%XX" decoded wherever two hex digits follow, everything else kept.
std::string decoded_name_header(std::string_view header) {
  // The check runs on the header as sent, before decoding, so a byte above 0x7E can only come in
  // as "%XX": "%C3%A9" passes here and decodes to the two bytes of one accented letter.
  for (char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7E) && byte != '\t') return {};
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The bound keeps both digits inside the header: "a%20b" becomes "a b", while "100%", "%4" and
    // "%zz" stay as written. Together with the loop's own step, the extra two skip the whole
    // "%XX", so "%2541" gives "%41" and is not decoded twice.
    if (header[i] == '%' && i + 2 < header.size() && hex(header[i + 1]) >= 0 && hex(header[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(header[i + 1]) * 16 + hex(header[i + 2])));
      i += 2;
    } else {
      bytes.push_back(header[i]);
    }
  }
  // Decoding can yield any byte, "%FF" for one, so the result is made valid UTF-8 before it
  // becomes a file name.
  return to_valid_utf8(bytes);
}

// The staged path opened for streaming: without waiting for a writer, and
// only while it is still a regular file.
Result<std::shared_ptr<FileDescriptor>> open_staged_path(const fs::path& path) {
  auto file = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The type is read from the open descriptor, not from the path again, so the file checked is the
  // very one that will be streamed, even if the path is replaced in between.
  if (!*file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("file_unreadable");
  // Not blocking was needed only for the open. That one flag is cleared and the others are kept,
  // so the reads that follow wait for data in the ordinary way.
  const int flags = ::fcntl(file->get(), F_GETFL);
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("file_unreadable");
  return file;
}

// The callback owns its copy of the id but only refers to the event sink, so the sink must live
// until the transfer ends.
core::TransferProgress transfer_progress(EventSink& events, std::string id) {
  return [&events, id = std::move(id)](std::uint64_t done, std::uint64_t total) {
    emit_value(events, Event::transfer, TransferProgress{id, done, total});
  };
}

// Takes the entry out for a send, remembering that it is being sent.
std::optional<StagedEntry> take_for_sending(Core& core, const std::string& id) {
  // Lookup, removal and the "sending" mark happen under one lock. A second send of the same id
  // therefore finds no entry and ends with "file_gone", and an unstage sees the file either staged
  // or being sent, not in between.
  return core.staged_files.with([&](StagedFiles& staged) -> std::optional<StagedEntry> {
    auto found = staged.entries.find(id);
    if (found == staged.entries.end()) return std::nullopt;
    StagedEntry entry = std::move(found->second);
    staged.entries.erase(found);
    staged.sending.insert(id);
    return entry;
  });
}

// Ends a send: a failed one puts the entry back, unless it was unstaged
// meanwhile (its bytes would then stay in memory with no one to free them).
void end_sending(Core& core, const std::string& id, std::optional<StagedEntry> put_back) {
  core.staged_files.with([&](StagedFiles& staged) {
    // The erase counts 1 while the send's mark is still there and 0 once unstage has removed it;
    // only in the first case may the entry return to the list.
    const bool still_wanted = staged.sending.erase(id) > 0;
    if (put_back && still_wanted) staged.entries.insert_or_assign(id, std::move(*put_back));
  });
}

// Stages the request body under the name from its header. The body is copied into the entry, since
// the arguments only lend it.
Result<Answer> stage_clipboard(CommandContext& c) {
  const Bytes& body = c.args.body();
  if (body.size() > kMaxClipboardBytes) return fail("file_too_large");
  return Answer::of(
      stage_bytes(c.app.core, core::safe_file_name(decoded_name_header(c.args.name_header())), body.size(), body));
}

// An id that is neither staged nor being sent is no error: both erases then do nothing and the
// answer is the same null.
Result<Answer> unstage(CommandContext& c) {
  const std::string& id = c.args.text("id");
  c.app.core.staged_files.with([&](StagedFiles& staged) {
    staged.entries.erase(id);
    // A send under way must not put it back.
    staged.sending.erase(id);
  });
  return Answer::null();
}

// The dialog waits for the user, so it runs inside the returned work and not in the command
// handler itself.
Result<BlockingWork> pick_files(CommandContext& c) {
  return [&core = c.app.core]() -> Result<Answer> {
    auto chosen = platform::choose_files_to_open({.multiple = true, .filter = std::nullopt});
    if (!chosen) return fail(std::move(chosen.error()));
    std::vector<StagedFile> staged;
    // Two layers: an error has already returned above, and an empty choice means that no files
    // were picked, which gives an empty list and not a failure.
    if (*chosen) {
      for (const auto& path : **chosen) {
        // A path that can't be staged, such as a directory, is left out without failing the
        // others.
        if (auto file = stage_file_path(core, path)) staged.push_back(std::move(*file));
      }
    }
    return Answer::of(staged);
  };
}

// Checks everything that can fail cheaply first and takes the staged entry last, so a bad caption,
// a bad id or a missing session leaves the file staged. From then on each failure path must go
// through end_sending, or the entry would be lost.
Result<BlockingWork> send_file(CommandContext& c) {
  auto caption = checked_message_text(c.args.text("caption"), true);
  if (!caption) return fail(std::move(caption.error()));
  std::string conversation = c.args.text("conversation");
  if (auto ok = require_id(conversation); !ok) return fail(std::move(ok.error()));
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  Core& core = c.app.core;
  std::string id = c.args.text("id");
  auto entry = take_for_sending(core, id);
  if (!entry) return fail("file_gone");
  auto guard = TransferGuard::start(core);
  if (!guard) {
    end_sending(core, id, std::move(entry));
    return fail(std::move(guard.error()));
  }
  // Guard and entry sit behind shared pointers, so copies of the work share one transfer count and
  // one set of bytes.
  auto held = std::make_shared<TransferGuard>(std::move(*guard));
  auto shared_entry = std::make_shared<StagedEntry>(std::move(*entry));
  return [&core, &events = c.app.events, messenger = *messenger, conversation, id, caption = std::move(*caption),
          expiry = c.args.optional_number("expiresIn"), held, shared_entry]() mutable -> Result<Answer> {
    const StagedEntry& staged = *shared_entry;
    auto sent = [&]() -> Result<ChatMessage> {
      // Pasted content is read from memory, while a picked file is opened only now. Both are sent
      // with the size recorded at staging.
      if (const Bytes* bytes = std::get_if<Bytes>(&staged.source)) {
        return core::send_file_message(*messenger, conversation, staged.name, staged.size, core::bytes_reader(*bytes),
                                       transfer_progress(events, id), caption, expiry);
      }
      auto file = open_staged_path(std::get<fs::path>(staged.source));
      // Returns from the inner lambda only, so a file that can't be opened still passes through
      // end_sending below and stays staged for another try.
      if (!file) return fail(std::move(file.error()));
      return core::send_file_message(*messenger, conversation, staged.name, staged.size,
                                     core::descriptor_reader((*file)->get()), transfer_progress(events, id), caption,
                                     expiry);
    }();
    // Success drops the entry for good; a failure hands back a copy under the same id, so the user
    // can send it again.
    end_sending(core, id, sent ? std::nullopt : std::optional<StagedEntry>(staged));
    // The count comes back before the answer: the work itself may outlive it.
    held.reset();
    if (!sent) return fail(std::move(sent.error()));
    return Answer::json(interface_json(*sent));
  };
}

// Downloads an image into memory for display. Type and size are judged from the message's file
// reference, so an unsuitable file costs no download.
Result<BlockingWork> file_preview(CommandContext& c) {
  std::string conversation = c.args.text("conversation"), message = c.args.text("message");
  if (auto ok = require_ids(conversation, message); !ok)
    return fail(std::move(ok.error()));
  auto messenger = core_session(c.app.core);
  if (!messenger) return fail(std::move(messenger.error()));
  return [messenger = *messenger, conversation, message]() -> Result<Answer> {
    auto file = messenger->message_file_ref(conversation, message);
    if (!file) return fail("not_found");
    if (!core::is_previewable_image(*file) || file->size > kMaxPreviewBytes) return fail("no_preview");
    Bytes content;
    // Reserved after the size check, which keeps this allocation within kMaxPreviewBytes.
    content.reserve(static_cast<std::size_t>(file->size));
    auto downloaded = core::download_attachment(
        *messenger, conversation, message,
        [&](ByteView bytes) -> Result<void> {
          content.insert(content.end(), bytes.begin(), bytes.end());
          return {};
        },
        nullptr);
    if (!downloaded) return fail(std::move(downloaded.error()));
    return Answer::bytes(std::move(content), file->mime);
  };
}

struct FileLimits {
  std::uint64_t max_upload_mb = kDefaultMaxUploadMb;
  bool allow_downloads = true;
};

// Asks the server for the session afresh on each call, so a policy changed during the session
// takes effect at the next save or query. Members missing from the answer fall back to 512 and to
// downloads allowed.
Result<FileLimits> fetch_file_policy(core::Connection& connection) {
  auto document = session::fetch_session(connection);
  if (!document) return fail(std::move(document.error()));
  return FileLimits{unsigned_member_or(*document, "policies", "max_upload_mb", kDefaultMaxUploadMb),
                    boolean_member_or(*document, "policies", "allow_downloads", true)};
}

// Runs policy, file lookup, dialog and download in that order, so the user is not asked for a
// place to save something that is forbidden or gone.
Result<BlockingWork> save_file(CommandContext& c) {
  std::string conversation = c.args.text("conversation"), message = c.args.text("message");
  if (auto ok = require_ids(conversation, message); !ok)
    return fail(std::move(ok.error()));
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [&core = c.app.core, &events = c.app.events, connection = *connection, conversation,
          message]() -> Result<Answer> {
    auto limits = fetch_file_policy(*connection);
    if (!limits) return fail(std::move(limits.error()));
    if (!limits->allow_downloads) return fail("downloads_disabled");
    // Looked up only after the policy request, which may take a while: a session that ended
    // meanwhile is noticed here.
    auto messenger = core_session(core);
    if (!messenger) return fail(std::move(messenger.error()));
    auto file = (*messenger)->message_file_ref(conversation, message);
    if (!file) return fail("not_found");
    auto target = platform::choose_file_to_save(core::safe_file_name(file->name));
    if (!target) return fail(std::move(target.error()));
    // The user closed the dialog without choosing: a null answer, not an error.
    if (!*target) return Answer::null();
    // Taken after the dialog, so a dialog left open does not count as a transfer under way.
    auto guard = TransferGuard::start(core);
    if (!guard) return fail(std::move(guard.error()));
    // The core renames over an existing target only once the download is
    // whole and flushed, so a failure leaves the old file as it was.
    auto saved = core::save_attachment_as(**messenger, conversation, message, **target,
                                          transfer_progress(events, message));
    if (!saved) {
      // A failure to write locally gets its own code, apart from the errors of the download, which
      // pass through unchanged.
      if (saved.error().code() == core::kLocalFileFailed) return fail("file_unwritable");
      return fail(std::move(saved.error()));
    }
    return Answer::of(to_valid_utf8((*target)->string()));
  };
}

Result<BlockingWork> file_policy(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [connection = *connection]() -> Result<Answer> {
    auto limits = fetch_file_policy(*connection);
    if (!limits) return fail(std::move(limits.error()));
    return Answer::of(FilePolicy{limits->max_upload_mb, limits->allow_downloads});
  };
}

}  // namespace

// The description is built from copies before name and source are moved into the entry, so nothing
// is read after its move. The returned id is what send_file and unstage later look up.
StagedFile stage_bytes(Core& core, std::string name, std::uint64_t size,
                               std::variant<Bytes, std::filesystem::path> source) {
  std::string id = identity::random_hex_id();
  std::string mime = core::mime_type_for_name(name);
  StagedFile described{id, name, size, std::move(mime)};
  core.staged_files.with([&](StagedFiles& staged) {
    staged.entries.insert_or_assign(id, StagedEntry{std::move(name), size, std::move(source)});
  });
  return described;
}

std::optional<StagedFile> stage_file_path(Core& core, const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted while a directory or FIFO is not.
  // This check covers the moment of staging only; open_staged_path repeats it when the file is
  // sent.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  return stage_bytes(core, to_valid_utf8(name), static_cast<std::uint64_t>(info.st_size), path);
}

// Commands that wait for a dialog, the network or a transfer are registered as async and return
// their work; the two that only touch the staging list answer directly.
void register_files_commands(Dispatcher& d) {
  d.handle("stage_clipboard", stage_clipboard);
  d.handle("unstage", unstage);
  d.handle_async("pick_files", pick_files);
  d.handle_async("send_file", send_file);
  d.handle_async("file_preview", file_preview);
  d.handle_async("save_file", save_file);
  d.handle_async("file_policy", file_policy);
}

}  // namespace vor::app
