// The file work of an installation: the new program's processor, the
// staging folder beside the program, and the swap that keeps every
// previous file under ".old" and never leaves the program's name empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "update/archive.h"
#include "update/layout.h"

namespace vor::update {

// "the update is for another processor" unless `program` is an ELF file of
// the running program's class and machine.
Result<void> check_same_processor(const EntryContent& program);

// <folder>/.update-VERSION (0700, emptied first) holding every entry, each
// created exclusively, 0755 for the layout's programs and 0644 otherwise,
// flushed with the folder.
Result<std::filesystem::path> stage_package(const std::filesystem::path& folder, const std::string& version,
                                            const std::vector<PackageEntry>& entries, const PackageLayout& layout);

// For each name: T.old made from T (a link, or a rename where links are
// refused), then the staged file renamed over T. A failure puts back every
// previous file swapped so far and fails with "replacing NAME: REASON",
// followed by "; not put back: NAMES" when that too failed. The layout's
// stale .old files go first, so a rollback can't restore an older update's.
Result<void> swap_into_place(const std::filesystem::path& folder, const std::filesystem::path& staging,
                             const std::vector<std::string>& names, const PackageLayout& layout);

}  // namespace vor::update
