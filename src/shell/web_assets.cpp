/*
 * Serves the embedded page's files from an asset table whose bodies are stored Brotli-compressed.
 * A request path is percent-decoded, matched against the table through a series of fallbacks, then
 * unpacked in full into a new buffer. HTML answers also carry a content security policy built from
 * the table's script hashes.
 */
#include "shell/web_assets.h"

#include <brotli/decode.h>

namespace vor::shell {
namespace {

// The size test must come first: for a shorter text the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape is kept as it is (it then names no file).
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A cut-off escape such as "%4" at the end fails this bound and is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes the whole escape, so decoding happens once: "%2541"
        // gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const AssetEntry* find(const AssetTable& table, std::string_view path) {
  for (const auto& entry : table.entries)
    if (entry.path == path) return &entry;
  return nullptr;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& table) {
  std::string scripts = "'self'";
  for (auto hash : table.script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; "
         "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path) {
  std::string path = percent_decoded(url_path);
  // Drops one slash, so "/docs/" looks up "/docs", then "/docs.html", then "/docs/index.html"; "/"
  // becomes empty and means the index page.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/index.html";
  const AssetEntry* entry = find(table, path);
  if (!entry) entry = find(table, path + ".html");
  if (!entry) entry = find(table, path + "/index.html");
  // An unknown path gets the index page, so "not found" arises only when the table lacks that
  // entry.
  if (!entry) entry = find(table, "/index.html");
  if (!entry) return fail("not found", path);

  ServedAsset served{entry->path, entry->content_type, Bytes(entry->plain_size), std::nullopt};
  // In: the buffer's capacity; out: the bytes written. Output that is too long fails in the
  // decoder, and a short one is caught by the size comparison.
  std::size_t size = served.body.size();
  if (BrotliDecoderDecompress(entry->stored_size, entry->stored, &size, served.body.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->plain_size)
    return fail("broken asset", std::string(entry->path));
  if (ends_with(entry->path, ".html")) served.policy = content_security_policy(table);
  return served;
}

}  // namespace vor::shell
