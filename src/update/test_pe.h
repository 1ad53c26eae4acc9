// The package layout of the platform whose programs are PE images, a small
// PE image to sign, and the Authenticode tool that signs and checks it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/file_io.h"
#include "update/layout.h"
#include "update/test_signing.h"

namespace vor::update::testing {

inline PackageLayout pe_layout() {
  PackageLayout layout;
  layout.platform = "windows";
  layout.description_prefix = "client_windows";
  layout.names = {"Vorlith.exe", "vorlith-updater.exe", "WebView2Loader.dll", "LICENSES.txt"};
  layout.main_executable = "Vorlith.exe";
  layout.expected_signer = [](const PackageLayout&, std::string_view name,
                              std::string_view publisher) -> std::optional<std::string> {
    if (name.ends_with(".exe")) return std::string(publisher);
    if (name.ends_with(".dll")) return std::string("Microsoft Corporation");
    return std::nullopt;
  };
  layout.signature_kind = SignatureKind::Pe;
  return layout;
}

// Offsets in the image below.
constexpr std::size_t kPeOptionalHeader = 0x58;
constexpr std::size_t kPeSecurityEntry = kPeOptionalHeader + 112 + 4 * 8;
constexpr std::size_t kPeSectionData = 0x200;

// A PE32+ image of 1 KiB: headers, then one section holding "ret".
inline Bytes small_pe_image() {
  Bytes image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  store_le32(&image[0x3C], 0x40);
  image[0x40] = 'P';
  image[0x41] = 'E';
  std::uint8_t* coff = &image[0x44];
  store_le16(coff, 0x8664);      // machine
  store_le16(coff + 2, 1);       // sections
  store_le16(coff + 16, 0xF0);   // optional header size
  store_le16(coff + 18, 0x22);   // executable, large addresses
  std::uint8_t* optional = &image[kPeOptionalHeader];
  store_le16(optional, 0x20B);
  store_le32(optional + 4, 0x200);     // code size
  store_le32(optional + 16, 0x1000);   // entry point
  store_le32(optional + 20, 0x1000);   // code base
  store_le32(optional + 24, 0x40000000);
  store_le32(optional + 32, 0x1000);   // section alignment
  store_le32(optional + 36, 0x200);    // file alignment
  store_le16(optional + 40, 6);
  store_le16(optional + 48, 6);
  store_le32(optional + 56, 0x2000);   // image size
  store_le32(optional + 60, 0x200);    // headers size
  store_le16(optional + 68, 3);        // console
  store_le32(optional + 72, 0x100000);
  store_le32(optional + 80, 0x1000);
  store_le32(optional + 88, 0x100000);
  store_le32(optional + 96, 0x1000);
  store_le32(optional + 108, 16);      // data directories
  std::uint8_t* section = &image[kPeOptionalHeader + 0xF0];
  std::copy_n(".text", 5, section);
  store_le32(section + 8, 0x200);
  store_le32(section + 12, 0x1000);
  store_le32(section + 16, 0x200);
  store_le32(section + 20, kPeSectionData);
  store_le32(section + 36, 0x60000020);
  image[kPeSectionData] = 0xC3;
  return image;
}

// osslsigncode signs `image` as `signer` (with the intermediate's
// certificate beside its own when given); empty when it fails.
inline Bytes osslsigncode_signed(const std::filesystem::path& folder, const Identity& signer, ByteView image,
                                 const Identity* intermediate = nullptr) {
  std::string chain = signer.pem();
  if (intermediate) chain += intermediate->pem();
  if (!write_file(folder / "chain.pem", chain) || !write_file(folder / "key.pem", signer.key_pem()) ||
      !write_file(folder / "unsigned.exe", image))
    return {};
  std::filesystem::remove(folder / "signed.exe");
  const std::string command = "osslsigncode sign -h sha256 -certs '" + (folder / "chain.pem").string() + "' -key '" +
                              (folder / "key.pem").string() + "' -in '" + (folder / "unsigned.exe").string() +
                              "' -out '" + (folder / "signed.exe").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  auto made = read_file(folder / "signed.exe");
  return made && *made ? **made : Bytes{};
}

// Whether osslsigncode finds the signature of `path` sound and chained to
// the roots in `roots_file`.
inline bool osslsigncode_accepts(const std::filesystem::path& path, const std::filesystem::path& roots_file) {
  const std::string command =
      "osslsigncode verify -CAfile '" + roots_file.string() + "' -in '" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace vor::update::testing
