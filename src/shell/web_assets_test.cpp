/*
 * Checks how URL paths find their files, how stored Brotli streams decode and what policy header a
 * page carries. The fixture compresses five small files and builds a table of views into its own
 * members, so the table is valid only while the fixture lives. The last test walks the table
 * compiled into the program instead and ties its scripts to its hash list.
 */
#include "shell/web_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/hash.h"

namespace vor::shell {
namespace {

Bytes compressed(std::string_view plain) {
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  // Holds the buffer's capacity going in and the stream's real length coming out, so the resize
  // below trims the unused tail.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table built the way the build tool builds one.
class SmallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // All streams are stored before an entry points into one, because an entry keeps a bare
    // pointer and not a copy.
    for (const auto& [path, plain] : files_) stored_.push_back(compressed(plain));
    for (std::size_t i = 0; i < files_.size(); ++i)
      entries_.push_back({files_[i].first, content_type_for(files_[i].first), files_[i].second.size(),
                          stored_[i].data(), stored_[i].size()});
    // The table only views the two vectors; growing either one after this could leave it dangling.
    table_ = {entries_, hashes_};
  }
  std::vector<std::pair<std::string_view, std::string_view>> files_ = {
      {"/index.html", "<!doctype html><title>page</title>"},
      {"/favicon.svg", "<svg/>"},
      {"/assets/a-1.js", "export {}"},
      {"/docs.html", "docs"},
      {"/guide/index.html", "guide"},
  };
  std::vector<Bytes> stored_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> hashes_ = {"'sha256-A'", "'sha256-B'"};
  AssetTable table_;
};

TEST_F(SmallTable, PathsFindTheirFileOrThePage) {
  struct Case {
    const char* url;
    const char* served;
  };
  // The cases step through the fallbacks: %2D decodes to a hyphen, "/docs" gains ".html",
  // "/guide/" finds the index below it, and a route that names no file, such as
  // "/settings/profile", gets the page.
  for (const Case& c : {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/favicon.svg", "/favicon.svg"},
                        Case{"/assets/a%2D1.js", "/assets/a-1.js"}, Case{"/docs", "/docs.html"},
                        Case{"/guide/", "/guide/index.html"}, Case{"/settings/profile", "/index.html"},
                        Case{"/%zz", "/index.html"}, Case{"/../index.html", "/index.html"}}) {
    auto served = serve_asset(table_, c.url);
    ASSERT_TRUE(served) << c.url;
    EXPECT_EQ(served->path, c.served) << c.url;
  }
  auto script = serve_asset(table_, "/assets/a-1.js");
  EXPECT_EQ(to_text(script->body), "export {}");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);
  auto page = serve_asset(table_, "/");
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->policy);
  EXPECT_EQ(*page->policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'");
}

TEST_F(SmallTable, OnlyATableWithoutPageOrABrokenStreamFails) {
  AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/"));
  // The entry is still found by its path, so the failure shows that a broken stream is reported
  // and not replaced by the page.
  stored_[1][0] ^= 0xff;
  entries_[1].stored = stored_[1].data();
  EXPECT_FALSE(serve_asset(table_, "/favicon.svg"));
}

TEST(EmbeddedAssets, HoldThePageAndAHashForEveryScriptServed) {
  const AssetTable& table = embedded_assets();
  auto page = serve_asset(table, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(to_text(page->body).find("<div id=\"root\"></div>"), std::string::npos);
  std::size_t scripts = 0;
  for (const auto& entry : table.entries) {
    if (entry.content_type != "text/javascript") continue;
    ++scripts;
    auto served = serve_asset(table, entry.path);
    ASSERT_TRUE(served);
    // The hash covers the decoded body, since a browser hashes the script text it receives, not
    // its compressed form.
    std::string hash = "'sha256-" + encode_base64(crypto::sha256(served->body)) + "'";
    EXPECT_NE(std::find(table.script_hashes.begin(), table.script_hashes.end(), hash), table.script_hashes.end())
        << entry.path;
    // One byte changed no longer matches.
    served->body[0] ^= 1;
    std::string changed = "'sha256-" + encode_base64(crypto::sha256(served->body)) + "'";
    EXPECT_EQ(std::find(table.script_hashes.begin(), table.script_hashes.end(), changed), table.script_hashes.end());
  }
  // Without this, a table with no scripts would pass the loop without checking a thing.
  EXPECT_GE(scripts, 1u);
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_EQ(serve_asset(table, "/favicon.svg")->content_type, "image/svg+xml");
}

}  // namespace
}  // namespace vor::shell
