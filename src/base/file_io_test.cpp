/*
 * Runs the file functions against a real temporary folder, made afresh for each test that needs
 * one. Crashes are real as well: a forked child is killed by the kernel in the middle of a write,
 * and the parent then inspects what is left. Other tests cover descriptor ownership, file modes,
 * planted links, concurrent writers and the choice of leftovers to remove.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vor {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vor-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Folds the three outcomes of read_file into one string, so that a single comparison tells
  // content, "missing" and an error apart.
  std::string read_text(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return "error: " + content.error().to_string();
    return *content ? to_text(**content) : "missing";
  }
  // The temporary siblings left in the folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (is_temporary_sibling_name(entry.path().filename().string())) names.push_back(entry.path().filename());
    return names;
  }
  // Gives 0 when stat fails, which matches none of the modes expected here.
  static mode_t mode_of(const fs::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }

  fs::path folder_;
};

// F_GETFD changes nothing and fails for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsOnceAndKeepsWhatItGaveUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    FileDescriptor moved = std::move(read_end);
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), ends[0]);
    // Taking another's descriptor closes the one held before.
    moved = std::move(write_end);
    EXPECT_FALSE(is_open(ends[0]));
    // After the release the destructor at the end of this block has nothing to close, so the write
    // end must still be open below.
    EXPECT_EQ(moved.release(), ends[1]);
  }
  EXPECT_TRUE(is_open(ends[1]));
  FileDescriptor last(ends[1]);
  EXPECT_EQ(last.close(), 0);
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_FALSE(last);
}

// Only the last extension goes, and the leading dot of a hidden name doesn't start one: "a.tar.gz"
// gives "a.tar.tmp", ".hidden" gives ".hidden.tmp".
TEST(TemporarySibling, ReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/device.json", "/p/device.tmp"}, {"/p/messages.secret", "/p/messages.tmp"}, {"/p/name", "/p/name.tmp"},
      {"/p/.hidden", "/p/.hidden.tmp"},    {"/p/a.tar.gz", "/p/a.tar.tmp"},           {"/p/.cfg.json", "/p/.cfg.tmp"},
      {"relative", "relative.tmp"},
  };
  for (const auto& [path, sibling] : cases) EXPECT_EQ(temporary_sibling(path), fs::path(sibling)) << path;
}

TEST_F(TempFolder, WritesWholeFilesWithTheirModes) {
  const fs::path secret = folder_ / "wireguard.secret";
  const fs::path plain = folder_ / "device.json";
  // With an empty umask a mode that is too wide would show. The mask belongs to the whole process,
  // so it is put back before the checks.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_file(secret, "one"));
  ASSERT_TRUE(write_file(plain, "{}", FileAccess::Public));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(plain), 0644u);
  ASSERT_TRUE(write_file(secret, "two"));
  EXPECT_EQ(read_text(secret), "two");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(read_text(folder_ / "absent.json"), "missing");
}

TEST_F(TempFolder, UnreadableIsNotMissing) {
  fs::create_directory(folder_ / "folder.json");
  ASSERT_TRUE(write_file(folder_ / "file", "x"));
  EXPECT_EQ(read_text(folder_ / "folder.json"), "error: cannot read " + (folder_ / "folder.json").string() + ": Is a directory");
  // The parent here is a regular file, which must be reported and not pass for a missing file.
  EXPECT_EQ(read_text(folder_ / "file" / "below"),
            "error: cannot read " + (folder_ / "file" / "below").string() + ": Not a directory");
}

TEST_F(TempFolder, InterruptedWriteLeavesTheOldFile) {
  const fs::path path = folder_ / "messages.secret";
  ASSERT_TRUE(write_file(path, "old content"));
  // At 1 MiB it is far above the 4096-byte limit set in the children, so the write is cut off part
  // way.
  const std::string large(1 << 20, 'n');
  // A child that the kernel kills for exceeding its file size limit while
  // it writes the temporary file: a real crash before the rename.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    // The signal should end the child inside this call. If it doesn't, the child exits normally
    // and the WIFSIGNALED check fails.
    static_cast<void>(write_file(path, large));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_text(path), "old content");
  // The partial leftover of the dead writer, which the next open removes.
  ASSERT_EQ(temporaries().size(), 1u);
  EXPECT_TRUE(temporaries().front().starts_with("messages.tmp-" + std::to_string(child) + "-"));
  // The cleanup sees the child as gone only because waitpid has already collected it; an
  // uncollected child still answers to signal 0.
  EXPECT_EQ(remove_stale_temporaries(folder_), 1u);
  EXPECT_TRUE(temporaries().empty());

  // The same failure reported as an error instead: nothing replaced, no leftover.
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, write returns an error and the function cleans up by itself. The
    // verdict travels in the exit status, because a failed expectation in the child would not
    // reach the parent's test run.
    const bool failed = !write_file(path, large);
    ::_exit(failed && temporaries().empty() ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(path), "old content");

  // Without the limit the same write goes through, so the failures above came from the limit.
  ASSERT_TRUE(write_file(path, large));
  EXPECT_EQ(read_text(path), large);
}

TEST_F(TempFolder, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path path = folder_ / "device.json";
  const fs::path victim = folder_ / "victim";
  ASSERT_TRUE(write_file(victim, "precious"));
  // The link sits at the bare name "device.tmp". The write adds pid and random digits to that
  // name, so it neither opens the link nor trips over it.
  fs::create_symlink(victim, temporary_sibling(path));
  ASSERT_TRUE(write_file(path, "new"));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(read_text(path), "new");
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(TempFolder, OnlyLeftoversOfDeadWritersAreRemoved) {
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // Collecting the child frees its pid, which gives the test the number of a process that has
  // ended.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string live = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  // Names the cleanup must leave alone. Pid 1 also covers the EPERM case when the test runs
  // without root rights. The name ending in g has the right length but isn't hexadecimal.
  const std::vector<std::string> kept = {
      "mls.tmp-" + live + "-0123456789abcdef",  // a write of this process under way
      "mls.tmp-1-0123456789abcdef",             // a running process's
      "mls.tmp-" + gone + "-0123456789abcde",   // not our pattern: one digit short
      "mls.tmp-" + gone + "-0123456789abcdeg",
      "mls.tmp-" + gone,
      "mls.tmp",
      "mls.secret",
  };
  for (const auto& name : kept) ASSERT_TRUE(write_file(folder_ / name, "x"));
  ASSERT_TRUE(write_file(folder_ / ("mls.tmp-" + gone + "-0123456789abcdef"), "x"));
  // The stem may contain further dots: the mark is looked for from the end.
  ASSERT_TRUE(write_file(folder_ / ("prefs.json.tmp-" + gone + "-fedcba9876543210"), "x"));
  EXPECT_EQ(remove_stale_temporaries(folder_), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename());
  // A folder is listed in no particular order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_FALSE(remove_stale_temporaries(folder_ / "absent"));
}

TEST_F(TempFolder, FilesSharingATemporaryNameKeepTheirOwnContent) {
  const fs::path state = folder_ / "device.json";
  const fs::path key = folder_ / "device.key";
  // Both names shorten to "device.tmp"; without the unique suffix the two writers would share one
  // temporary file.
  ASSERT_EQ(temporary_sibling(state), temporary_sibling(key));
  const auto keep_writing = [](const fs::path& path, const std::string& content) {
    // A failed assertion leaves only this function, not the test; the content checks after the
    // joins still run.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(write_file(path, content));
  };
  std::thread first(keep_writing, state, std::string(4096, 's'));
  std::thread second(keep_writing, key, std::string(4096, 'k'));
  first.join();
  second.join();
  // Equal content of full length shows that neither writer's bytes reached the other's file.
  EXPECT_EQ(read_text(state), std::string(4096, 's'));
  EXPECT_EQ(read_text(key), std::string(4096, 'k'));
}

TEST_F(TempFolder, PrivateFolders) {
  const fs::path nested = folder_ / "a" / "b";
  ASSERT_TRUE(create_private_folder(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(folder_ / "a"), 0700u);
  fs::create_directory(folder_ / "open");
  // Starts from a folder others can read, to show that an existing folder is narrowed to 0700 as
  // well.
  fs::permissions(folder_ / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_folder(folder_ / "open"));
  EXPECT_EQ(mode_of(folder_ / "open"), 0700u);
  ASSERT_TRUE(write_file(folder_ / "plain", "x"));
  // mkdir reports EEXIST for the regular file, so it is the later check of the kind that refuses
  // it.
  EXPECT_FALSE(create_private_folder(folder_ / "plain"));
  EXPECT_TRUE(remove_file(folder_ / "plain"));
  // The second removal finds nothing and must still succeed.
  EXPECT_TRUE(remove_file(folder_ / "plain"));
}

}  // namespace
}  // namespace vor
