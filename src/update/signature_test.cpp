#include "update/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file_io.h"
#include "update/test_folder.h"
#include "update/test_pe.h"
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
  // The kernel's own signing tool: its trailer is read, but it leaves the certificate out.
  ASSERT_TRUE(write_file(folder.path() / "key.pem", publisher.key_pem()));
  ASSERT_TRUE(write_file(folder.path() / "cert.pem", publisher.pem()));
  ASSERT_TRUE(write_file(folder.path() / "by-sign-file", program));
  const std::string sign_file = "/usr/lib/linux-kbuild-6.1/scripts/sign-file sha256 '" +
                                (folder.path() / "key.pem").string() + "' '" + (folder.path() / "cert.pem").string() +
                                "' '" + (folder.path() / "by-sign-file").string() + "'";
  ASSERT_EQ(std::system(sign_file.c_str()), 0);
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
      {"by sign-file, without the certificate", **read_file(folder.path() / "by-sign-file"), "@0x80096010"},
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
    auto checked = check_signature(linux_layout(), path, kPublisher, roots);
    std::string expected = c.error;
    if (expected.starts_with("@")) expected = invalid(path, expected.c_str() + 1);
    else if (!expected.empty()) expected = path.string() + ": " + expected + ": update refused";
    EXPECT_EQ(checked ? "" : checked.error().to_string(), expected);
  }
}

// The PE form against images signed by osslsigncode, whose own verdict on
// each row is the second opinion: it must agree on whether the signature
// stands (the name rule is ours alone).
TEST(CodeSignature, PeTable) {
  TestFolder folder;
  const PackageLayout layout = testing::pe_layout();
  const Bytes image = testing::small_pe_image();
  const Identity root = testing::make_root();
  const Identity intermediate = testing::make_identity({{{"CN", "Vorlith Test CA"}}, -1, 365, "", true}, &root);
  const Identity publisher = testing::make_identity({}, &intermediate);
  const Identity microsoft = testing::make_identity({{{"CN", "Microsoft Corporation"}}}, &intermediate);
  const Identity lower = testing::make_identity({{{"CN", "vorlith test publisher"}}}, &intermediate);
  const Identity expired = testing::make_identity({{{"CN", std::string(kPublisher)}}, -30, -1}, &intermediate);
  const Identity server = testing::make_identity({{{"CN", std::string(kPublisher)}}, -1, 30, "serverAuth"}, &intermediate);
  const Identity foreign_root = testing::make_root("Other Root");
  const Identity foreign = testing::make_identity({}, &foreign_root);
  std::filesystem::create_directory(folder.path() / "work");
  const auto by = [&](const Identity& signer) {
    return testing::osslsigncode_signed(folder.path() / "work", signer, image, &intermediate);
  };
  const Bytes good = by(publisher);
  ASSERT_FALSE(good.empty()) << "osslsigncode sign failed";
  const std::size_t table = load_le32(&good[testing::kPeSecurityEntry]);
  const auto patched = [&](std::size_t at, std::uint32_t value, int width) {
    Bytes out = good;
    if (width == 2) store_le16(&out[at], static_cast<std::uint16_t>(value));
    else store_le32(&out[at], value);
    return out;
  };
  Bytes changed = good;
  changed[testing::kPeSectionData + 1] ^= 0x01;
  struct Case {
    const char* name;
    std::string entry;
    Bytes file;
    std::string error;  // "" passes; "@CODE" an invalid signature
  } cases[] = {
      {"signed by the publisher", "Vorlith.exe", good, ""},
      {"the updater program", "vorlith-updater.exe", good, ""},
      {"unsigned", "Vorlith.exe", image, "@0x800B0100"},
      {"not PE", "Vorlith.exe", to_bytes("#!/bin/sh\n"), "@0x800B0003"},
      {"an ELF program", "Vorlith.exe", **read_file("/bin/true"), "@0x800B0003"},
      {"table past the end", "Vorlith.exe",
       patched(testing::kPeSecurityEntry + 4, static_cast<std::uint32_t>(good.size() - table + 8), 4), "@0x80096010"},
      {"revision 0x0100", "Vorlith.exe", patched(table + 4, 0x0100, 2), "@0x80096010"},
      {"type 1 (X.509)", "Vorlith.exe", patched(table + 6, 0x0001, 2), "@0x80096010"},
      {"changed byte", "Vorlith.exe", changed, "@0x80096010"},
      {"foreign root", "Vorlith.exe", testing::osslsigncode_signed(folder.path() / "work", foreign, image), "@0x800B0109"},
      {"expired", "Vorlith.exe", by(expired), "@0x800B0101"},
      {"server certificate", "Vorlith.exe", by(server), "@0x800B0110"},
      {"name differing in case", "Vorlith.exe", by(lower), "signed by vorlith test publisher, not Vorlith Test Publisher"},
      {".dll by the publisher", "WebView2Loader.dll", good,
       "signed by Vorlith Test Publisher, not Microsoft Corporation"},
      {".dll by Microsoft Corporation", "WebView2Loader.dll", by(microsoft), ""},
  };
  ASSERT_TRUE(write_file(folder.path() / "roots.pem", root.pem()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const auto path = folder.path() / c.entry;
    ASSERT_TRUE(write_file(path, c.file));
    const auto signer = layout.expected_signer(layout, c.entry, kPublisher);
    ASSERT_TRUE(signer);
    auto checked = check_signature(layout, path, *signer, root.pem());
    std::string expected = c.error;
    if (expected.starts_with("@")) expected = invalid(path, expected.c_str() + 1);
    else if (!expected.empty()) expected = path.string() + ": " + expected + ": update refused";
    EXPECT_EQ(checked ? "" : checked.error().to_string(), expected);
    EXPECT_EQ(testing::osslsigncode_accepts(path, folder.path() / "roots.pem"), !c.error.starts_with("@"));
  }
  EXPECT_FALSE(layout.expected_signer(layout, "LICENSES.txt", kPublisher));
}

}  // namespace
}  // namespace vor::update
