/*
 * Runs the installation steps on real files in temporary folders: the processor check against the
 * test program's own ELF header, the staging folder's contents and modes, and the swap with its
 * rollback. The swap tests stage a package first and pass its names on, so they cover the two
 * steps together.
 */
#include "update/install.h"

#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "update/test_folder.h"

namespace vor::update {
namespace {

namespace fs = std::filesystem;

// Without licences the package holds the program alone.
std::vector<PackageEntry> package(std::string program, std::optional<std::string> licences = std::nullopt) {
  std::vector<PackageEntry> entries;
  entries.push_back({"vorlith", *EntryContent::holding(as_bytes(program))});
  if (licences) entries.push_back({"LICENSES.txt", *EntryContent::holding(as_bytes(*licences))});
  return entries;
}

// Keeps the order of the entries, which is the order of the swap. The rollback test relies on the
// program going first.
std::vector<std::string> names_of(const std::vector<PackageEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(InstallProcessor, OnlyThisMachinesPrograms) {
  const Bytes own = **read_file("/proc/self/exe");
  EXPECT_TRUE(check_same_processor(*EntryContent::holding(own)));
  Bytes other_machine = own;
  // Flips the lowest bit of the first e_machine byte, for example 62 to 63, and leaves the rest of
  // the header valid.
  other_machine[EI_NIDENT + 2] ^= 0x01;
  Bytes other_class = own;
  other_class[EI_CLASS] = other_class[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  // The script and the empty file are shorter than the 20 header bytes compared, so they must be
  // refused without reading past their end.
  for (const Bytes& bad : {other_machine, other_class, to_bytes("#!/bin/sh\n"), Bytes{}})
    EXPECT_EQ(check_same_processor(*EntryContent::holding(bad)).error().to_string(), "the update is for another processor");
}

TEST(InstallStaging, WritesEachFileWithItsMode) {
  TestFolder app;
  ASSERT_TRUE(fs::create_directory(app.path() / ".update-0.2.41"));
  ASSERT_TRUE(write_file(app.path() / ".update-0.2.41" / "stale", std::string_view("x")));
  // This mask would cut 0755 to 0700 and 0644 to 0600 if the modes were left to open(). It is
  // restored before the first ASSERT after staging, which could otherwise leave the test with the
  // mask still set.
  const ::mode_t saved_mask = ::umask(077);
  auto staging = stage_package(app.path(), "0.2.41", package("program", "licences"), linux_layout());
  ::umask(saved_mask);
  ASSERT_TRUE(staging) << staging.error().to_string();
  EXPECT_EQ(*staging, app.path() / ".update-0.2.41");
  EXPECT_EQ(fs::status(*staging).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(*staging / "stale"));
  EXPECT_EQ(text_of(*staging / "vorlith"), "program");
  EXPECT_EQ(fs::status(*staging / "vorlith").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(*staging / "LICENSES.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
}

TEST(InstallSwap, KeepsEveryPreviousFile) {
  TestFolder app;
  const fs::path& folder = app.path();
  ASSERT_TRUE(write_file(folder / "vorlith", std::string_view("old program")));
  // Only the stale copy exists, with no current licences file, so nothing in this swap can create
  // a new LICENSES.txt.old.
  ASSERT_TRUE(write_file(folder / "LICENSES.txt.old", std::string_view("an older update's")));
  const auto entries = package("new program", "new licences");
  auto staging = stage_package(folder, "0.2.41", entries, linux_layout());
  ASSERT_TRUE(staging);
  ASSERT_TRUE(swap_into_place(folder, *staging, names_of(entries), linux_layout()));
  EXPECT_EQ(text_of(folder / "vorlith"), "new program");
  EXPECT_EQ(text_of(folder / "vorlith.old"), "old program");
  EXPECT_EQ(text_of(folder / "LICENSES.txt"), "new licences");
  // A file new to the folder has no previous copy, and a stale one is gone.
  EXPECT_FALSE(fs::exists(folder / "LICENSES.txt.old"));
  // The swap moves the staged files out by rename but leaves the folder itself.
  EXPECT_TRUE(fs::is_empty(*staging));
}

// The program is swapped first, then the licences fail because unlink can't remove a folder. That
// happens before LICENSES.txt is touched, so only the program needs to be put back.
TEST(InstallSwap, AFailedSwapPutsThePreviousFilesBack) {
  TestFolder app;
  const fs::path& folder = app.path();
  ASSERT_TRUE(write_file(folder / "vorlith", std::string_view("old program")));
  ASSERT_TRUE(write_file(folder / "LICENSES.txt", std::string_view("old licences")));
  // A folder with something in it where the previous licences would be kept.
  fs::create_directories(folder / "LICENSES.txt.old" / "inner");
  const auto entries = package("new program", "new licences");
  auto staging = stage_package(folder, "0.2.41", entries, linux_layout());
  ASSERT_TRUE(staging);
  auto swapped = swap_into_place(folder, *staging, names_of(entries), linux_layout());
  ASSERT_FALSE(swapped);
  // The reason is the system's text for EISDIR, which Linux gives when unlink is called on a
  // folder.
  EXPECT_EQ(swapped.error().to_string(), "replacing LICENSES.txt: Is a directory");
  EXPECT_EQ(text_of(folder / "vorlith"), "old program");
  EXPECT_EQ(text_of(folder / "LICENSES.txt"), "old licences");
  // Putting the program back renames the kept copy, so no .old name remains.
  EXPECT_FALSE(fs::exists(folder / "vorlith.old"));
}

}  // namespace
}  // namespace vor::update
