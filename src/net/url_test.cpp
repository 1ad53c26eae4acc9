/*
 * Checks the encoders against exact outputs, including separators, dot segments, non-ASCII text
 * and control bytes.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace vor::net {
namespace {

TEST(UrlTest, PathSegmentsCantLeaveTheirPlace) {
  struct Row { std::string_view segment; std::string_view encoded; };
  const Row rows[] = {
      {"abc-DEF_1.2~", "abc-DEF_1.2~"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a?b#c", "a%3Fb%23c"},
      {"x y%", "x%20y%25"},
      {"é", "%C3%A9"},
      {std::string_view("\r\n\0", 3), "%0D%0A%00"},
  };
  for (const auto& row : rows) EXPECT_EQ(encode_path_segment(row.segment), row.encoded) << row.segment;
  // The slashes inside the last segment are escaped, so its ".." isn't a segment of its own and
  // may stay readable.
  EXPECT_EQ(api_path({"me", "keys", "k/../x"}), "/me/keys/k%2F..%2Fx");
  EXPECT_EQ(api_path({"users", "..", "avatar"}), "/users/%2E%2E/avatar");
}

TEST(UrlTest, QueryValuesAreFormEncoded) {
  EXPECT_EQ(query_string({{"platform", "linux"}}), "?platform=linux");
  EXPECT_EQ(query_string({{"platform", "a b&c=d+e"}, {"since", "5"}}), "?platform=a+b%26c%3Dd%2Be&since=5");
  // Form encoding treats these two the opposite way from path encoding, which keeps "~" and
  // escapes "*".
  EXPECT_EQ(form_encode("~*"), "%7E*");
}

}  // namespace
}  // namespace vor::net
