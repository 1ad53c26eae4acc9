// store_dump DATA_DIR: the local store of a stopped (or killed) program as
// JSON on standard output, read offline with the program's own code: the
// profile's messages.secret with its journal replayed, under the master key
// the data folder names. It reads a copy, so whatever the opening would
// repair or move aside stays as the program left it for its own restart.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/messenger/store_journal.h"
#include "platform/data_protection/data_protection.h"
#include "profile/profile.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_dump DATA_DIR\n");
    return 2;
  }
  const fs::path data_dir = argv[1];
  const fs::path copy = fs::temp_directory_path() / ("store-dump-" + std::to_string(::getpid()));
  std::error_code error;
  fs::remove_all(copy, error);
  fs::create_directories(copy, error);
  for (const auto name : {vor::profile::kLocalStoreFile, vor::profile::kLocalStoreJournalFile}) {
    const fs::path from = data_dir / "profile" / name;
    if (fs::exists(from)) fs::copy_file(from, copy / name, error);
    if (error) {
      std::fprintf(stderr, "store_dump: copying %s: %s\n", from.c_str(), error.message().c_str());
      return 1;
    }
  }
  auto opened = vor::core::open_store_files(copy, vor::platform::master_key_store_for(data_dir));
  fs::remove_all(copy, error);
  if (!opened) {
    std::fprintf(stderr, "store_dump: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  std::cout << vor::local_store_to_json(opened->store) << '\n';
  return 0;
}
