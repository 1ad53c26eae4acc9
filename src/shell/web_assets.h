// The page files compiled into the program, served from memory on the app
// origin. Each entry is one Brotli stream; the build (embed_assets_tool)
// writes the table from ui/dist and the SHA-256 script hashes the page's
// content-security policy allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::shell {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  std::size_t plain_size;
  const std::uint8_t* stored;
  std::size_t stored_size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-…'" of every script file.
  std::span<const std::string_view> script_hashes;
};

// The program's own table (generated at build time).
const AssetTable& embedded_assets();

struct ServedAsset {
  std::string_view path;  // the entry that answered
  std::string_view content_type;
  Bytes body;
  // Set for HTML pages: the Content-Security-Policy header.
  std::optional<std::string> policy;
};

// The page's policy with the table's script hashes in script-src.
std::string content_security_policy(const AssetTable& table);

// The file for a URL path (no query): the path itself, then with ".html",
// then "/index.html" below it, then "/index.html"; only a table without a
// page fails ("not found"), as does a stored stream that does not decode.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path);

// The media type for a file name's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace vor::shell
