// A software TPM for one test program: a fresh state folder manufactured
// with an endorsement key and its certificate in NV, served on loopback TCP,
// stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vor::test {

class Swtpm {
 public:
  // Fails the calling test (by throwing) when swtpm is missing or won't start.
  Swtpm();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI string that reaches this TPM.
  const std::string& tcti() const { return tcti_; }
  // A scratch folder removed with the TPM.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string tcti_;
  pid_t pid_ = -1;
};

// Runs a command line through the shell; its exit status (127 when missing).
int run_command(const std::string& command);

}  // namespace vor::test
