// What a package for this platform holds: its file names, which one is the
// program, and which signer each file must carry. A value, so tests can use
// another platform's layout with the same code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vor::update {

// How the platform's programs carry their signatures.
enum class SignatureKind {
  Elf,  // appended as kernel modules carry theirs
  Pe,   // Authenticode, in the image's certificate table
};

struct PackageLayout {
  std::string platform;            // asked of the server: "linux"
  std::string description_prefix;  // the release description's keys: "client_linux"
  std::vector<std::string> names;  // every name a package may hold, in this order
  std::string main_executable;     // required; the watchdog runs its ".old" copy
  std::vector<std::string> executable_names;  // written 0755, the others 0644
  // Which signer a file must carry: the publisher's name for the program,
  // another name for some files, none for files that are never checked.
  std::optional<std::string> (*expected_signer)(const PackageLayout&, std::string_view name,
                                                std::string_view publisher) = nullptr;
  SignatureKind signature_kind = SignatureKind::Elf;

  bool allows(std::string_view name) const;
  bool is_executable(std::string_view name) const;
};

// "vorlith" (publisher-signed ELF) and "LICENSES.txt" (never checked).
PackageLayout linux_layout();

}  // namespace vor::update
