// The user's preferences on this computer: one Prefs record in
// config/com.vorlith.app/prefs.json, read on every use (nothing is kept in
// memory) and always stored clamped to the allowed values.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "records/app.h"

namespace vor::app {


Prefs default_prefs();
// Every value forced into its allowed set; pure.
Prefs sanitize_prefs(Prefs prefs);

// The path of prefs.json; creates its folder when missing.
Result<std::filesystem::path> prefs_path();
// The file as read, not clamped; the defaults when it is missing, unreadable
// or not a Prefs record (the file is then left as it is).
Prefs load_prefs(const std::filesystem::path& path);
// Clamps and stores the record whole (through prefs.json.tmp) and returns
// what was stored.
Result<Prefs> store_prefs(const std::filesystem::path& path, const Prefs& prefs);

}  // namespace vor::app
