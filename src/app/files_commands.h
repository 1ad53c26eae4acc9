// Staging files for sending: the pieces that the window layer also uses for
// files dropped on the main window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/core.h"
#include "base/bytes.h"
#include "records/app.h"

namespace vor::app {

// Records the entry under a fresh staging id and describes it.
StagedFile stage_bytes(Core& core, std::string name, std::uint64_t size,
                               std::variant<Bytes, std::filesystem::path> source);

// Stages a regular file (a link to one under the link's own name) by its
// path without reading it; none for anything else or a path that can't be
// examined.
std::optional<StagedFile> stage_file_path(Core& core, const std::filesystem::path& path);

}  // namespace vor::app
