// zenity, for desktops without a portal. It is started with an argument list
// only (no shell), its standard output read to the end, and its exit status
// read as the answer: 0 chosen, 1 cancelled.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_dialogs/dialog.h"
#include "platform/process/process.h"

namespace vor::platform {
namespace {

// Several chosen paths come separated by U+001E, which no sane name holds.
constexpr char kSeparator = '\x1e';
// More than any list of chosen paths needs; the rest is not read.
constexpr std::size_t kMaxOutput = 1 << 20;

// Takes the first regular, executable file in the order of PATH. Nothing is found when PATH is set
// but empty, while an unset PATH falls back to two usual folders.
std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the current folder to a shell; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> zenity_arguments(const DialogRequest& request) {
  std::vector<std::string> args = {"--file-selection"};
  if (request.save) {
    // The name is joined to its option, so one that starts with a dash is not read as an option
    // itself.
    args.insert(args.end(), {"--save", "--confirm-overwrite", "--filename=" + request.proposed_name});
    return args;
  }
  if (request.open.multiple) args.insert(args.end(), {"--multiple", std::string("--separator=") + kSeparator});
  if (const auto& filter = request.open.filter) {
    std::string patterns;
    // The patterns "*.png" and "*.jpg" under the name "Images" give --file-filter=Images | *.png
    // *.jpg.
    for (const auto& pattern : filter->patterns) patterns += (patterns.empty() ? "" : " ") + pattern;
    args.push_back("--file-filter=" + filter->name + " | " + patterns);
  }
  return args;
}

Result<std::pair<ChildExit, std::string>> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments) {
  SpawnOptions options;
  options.group = SpawnOptions::Group::NewGroup;
  options.capture_output = true;
  auto child = ChildProcess::start(program, arguments, options);
  if (!child) return fail("file dialog failed", child.error().to_string());
  // Reading comes before waiting, since a child blocked on a full pipe would never exit. The wait
  // comes before either result is checked, so the child is also waited for when reading failed.
  auto output = child->read_output(kMaxOutput);
  auto exit = child->wait();
  if (!output) return fail("file dialog failed", output.error().to_string());
  if (!exit) return fail("file dialog failed", exit.error().to_string());
  return std::pair{*exit, std::move(*output)};
}

// lstat does not follow links, so a chosen link whose target is gone still counts.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<Result<DialogAnswer>> run_zenity_dialog(const DialogRequest& request) {
  auto program = find_on_path("zenity");
  if (!program) return std::nullopt;
  auto run = run_program(*program, zenity_arguments(request));
  if (!run) return Result<DialogAnswer>(fail(std::move(run.error())));
  const auto& [exit, output_text] = *run;
  if (exit.signal)
    return Result<DialogAnswer>(fail("file dialog failed", "zenity ended by signal " + std::to_string(*exit.signal)));
  const int code = exit.code.value_or(0);
  if (code == 1) return Result<DialogAnswer>(std::nullopt);
  if (code != 0) return Result<DialogAnswer>(fail("file dialog failed", "zenity exited with " + std::to_string(code)));

  std::string_view output = output_text;
  // Only the one newline that zenity adds goes; a name that ends in a newline keeps its own.
  if (output.ends_with('\n')) output.remove_suffix(1);
  std::vector<std::filesystem::path> paths;
  if (request.save) {
    // The target may not exist yet, so only an absolute path is asked for. Anything else leaves
    // the list empty, which choose_file_to_save turns into none.
    if (output.starts_with('/')) paths.emplace_back(std::string(output));
    return Result<DialogAnswer>(std::move(paths));
  }
  while (!output.empty()) {
    // Without multiple choice the output is one path and is not split, even if the name holds the
    // separator.
    const std::size_t end = request.open.multiple ? output.find(kSeparator) : std::string_view::npos;
    std::string piece(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // A name holding the separator splits into pieces that are no files.
    if (piece.starts_with('/') && exists(piece)) paths.emplace_back(std::move(piece));
  }
  return Result<DialogAnswer>(std::move(paths));
}

}  // namespace vor::platform
