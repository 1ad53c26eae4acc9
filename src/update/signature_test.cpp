#include "update/signature.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "update/test_folder.h"
#include "update/test_signing.h"

namespace vor::update {
namespace {

using testing::CertificateTemplate;
using testing::Identity;

constexpr std::string_view kPublisher = "Vorlith Test Publisher";

std::string invalid(const std::filesystem::path& path, const char* code) {
  return path.string() + ": Authenticode signature invalid (" + code + "): update refused";
}

TEST(CodeSignature, ElfTable) {
  TestFolder folder;
  const Bytes program = **read_file("/bin/true");
  const Identity root = testing::make_root();
  const Identity intermediate = testing::make_identity({{{"CN", "Vorlith Test CA"}}, -1, 365, "", true}, &root);
  const Identity publisher = testing::make_identity({}, &intermediate);
  const Identity foreign_root = testing::make_root("Other Root");
  const Identity foreign = testing::make_identity({}, &foreign_root);
  const Identity expired = testing::make_identity({{{"CN", std::string(kPublisher)}}, -30, -1}, &intermediate);
  const Identity server = testing::make_identity({{{"CN", std::string(kPublisher)}}, -1, 30, "serverAuth"}, &intermediate);
  const Identity no_usage = testing::make_identity({{{"CN", std::string(kPublisher)}}, -1, 30, ""}, &intermediate);
  const Identity lower = testing::make_identity({{{"CN", "vorlith test publisher"}}}, &intermediate);
  const Identity nameless = testing::make_identity({{{"C", "FR"}}}, &intermediate);
  const Identity by_unit = testing::make_identity({{{"C", "FR"}, {"O", "Org"}, {"OU", std::string(kPublisher)}}},
                                                  &intermediate);
  // The roots hold only the root: the intermediate travels in the CMS.
  const auto by = [&](const Identity& signer) { return testing::signed_program(signer, program, &intermediate); };
  const Bytes good = by(publisher);
  Bytes flipped = good;
  flipped[100] ^= 0x01;
  const Bytes signature = testing::cms_signature(publisher, program, &intermediate);
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // "" passes; "@CODE" an invalid signature
  } cases[] = {
      {"signed by the publisher", good, ""},
      {"by an OU name", by(by_unit), ""},
      {"unsigned", program, "@0x800B0100"},
      {"not ELF", to_bytes("#!/bin/sh\n"), "@0x800B0003"},
      {"cut trailer", Bytes(good.begin(), good.end() - 1), "@0x800B0100"},
      {"length past the file", testing::appended_signature(program, signature, 2, 0x7FFFFFFF), "@0x80096010"},
      {"id type 1", testing::appended_signature(program, signature, 1), "@0x80096010"},
      {"flipped bit", flipped, "@0x80096010"},
      {"no certificate in the CMS",
       testing::appended_signature(program, testing::cms_signature(publisher, program, &intermediate, false)), "@0x80096010"},
      {"foreign root", testing::signed_program(foreign, program), "@0x800B0109"},
      {"intermediate left out", testing::signed_program(publisher, program), "@0x800B0109"},
      {"expired", by(expired), "@0x800B0101"},
      {"server certificate", by(server), "@0x800B0110"},
      {"no extended usage", by(no_usage), "@0x800B0110"},
      {"name differing in case", by(lower),
       "signed by vorlith test publisher, not Vorlith Test Publisher"},
      {"no name", by(nameless), "signed by , not Vorlith Test Publisher"},
  };
  const std::string roots = root.pem();
  const auto path = folder.path() / "vorlith";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path, c.file));
    auto checked = check_signature(path, kPublisher, roots);
    std::string expected = c.error;
    if (expected.starts_with("@")) expected = invalid(path, expected.c_str() + 1);
    else if (!expected.empty()) expected = path.string() + ": " + expected + ": update refused";
    EXPECT_EQ(checked ? "" : checked.error().to_string(), expected);
  }
}

}  // namespace
}  // namespace vor::update
