/*
 * Runs local_path_of_uri over a table of URIs, one test per row, and compares the decoded path or
 * expects none.
 */
#include "platform/file_dialogs/file_dialogs.h"

#include <gtest/gtest.h>

namespace vor::platform {
namespace {

struct UriCase {
  const char* name;
  std::string_view uri;
  // None means that the URI must be refused.
  std::optional<std::string> path;
};

class LocalPathOfUri : public testing::TestWithParam<UriCase> {};

TEST_P(LocalPathOfUri, DecodesLocalFilesOnly) {
  auto path = local_path_of_uri(GetParam().uri);
  if (!GetParam().path) {
    // The message is built only when the check fails, so path holds a value when it is
    // dereferenced.
    EXPECT_FALSE(path) << path->string();
  } else {
    ASSERT_TRUE(path);
    EXPECT_EQ(path->string(), *GetParam().path);
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPathOfUri,
    testing::Values(UriCase{"Plain", "file:///home/a/b.txt", "/home/a/b.txt"},
                    UriCase{"PercentDecoded", "file:///tmp/photo%20one%C3%A9.png", "/tmp/photo one\xC3\xA9.png"},
                    UriCase{"BadEscapeKept", "file:///tmp/a%zz%4", "/tmp/a%zz%4"},
                    UriCase{"Localhost", "file://localhost/x", "/x"},
                    UriCase{"SchemeCase", "FILE:///x", "/x"},
                    UriCase{"OtherHost", "file://server/share/x", std::nullopt},
                    UriCase{"Web", "https://example.org/x", std::nullopt},
                    UriCase{"Document", "document:///x", std::nullopt},
                    UriCase{"EncodedNul", "file:///tmp/a%00b", std::nullopt},
                    UriCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vor::platform
