/*
 * Checks the descriptor test against literal bytes, the sysfs search against a directory tree
 * built under the temporary folder, and the error of a failed open. No security key needs to be
 * plugged in, because the search takes its root folder as an argument.
 */
#include "platform/hid/hid.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace vor::hid {
namespace {

const Bytes kFidoDescriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
                               0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
                               0x40, 0x91, 0x02, 0xC0};
const Bytes kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0xC0};

TEST(HidDescriptor, RecognisesTheFidoUsageOnly) {
  struct Case { const char* name; Bytes descriptor; bool fido; };
  const Case cases[] = {
      {"FIDO", kFidoDescriptor, true},
      {"keyboard", kKeyboardDescriptor, false},
      {"FIDO page, other usage", {0x06, 0xD0, 0xF1, 0x09, 0x02, 0xA1, 0x01, 0xC0}, false},
      {"extended usage", {0x0B, 0x01, 0x00, 0xD0, 0xF1, 0xA1, 0x01, 0xC0}, true},
      {"usage 1 on another page", {0x05, 0x01, 0x09, 0x01}, false},
      {"long item skipped", {0xFE, 0x01, 0x00, 0xAA, 0x06, 0xD0, 0xF1, 0x09, 0x01}, true},
      {"truncated", {0x06, 0xD0}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fido_report_descriptor(c.descriptor), c.fido) << c.name;
}

TEST(HidDiscovery, ListsOnlyFidoInterfacesFromSysfs) {
  const auto root = std::filesystem::temp_directory_path() / ("hid-test-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind; a stale entry would
  // show up in the list.
  std::filesystem::remove_all(root);
  // Lays a descriptor out as the search expects it, at <root>/<name>/device/report_descriptor.
  const auto put = [&](const char* name, const Bytes& descriptor) {
    std::filesystem::create_directories(root / name / "device");
    std::ofstream(root / name / "device" / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
  };
  // Created out of name order, so the expected list, hidraw1 before hidraw3, also pins down the
  // sorting.
  put("hidraw3", kFidoDescriptor);
  put("hidraw0", kKeyboardDescriptor);
  put("hidraw1", kFidoDescriptor);
  std::filesystem::create_directories(root / "hidraw2");  // no descriptor readable
  EXPECT_EQ(find_fido_devices(root, "/dev"), (std::vector<std::filesystem::path>{"/dev/hidraw1", "/dev/hidraw3"}));
  // A class folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(find_fido_devices(root / "missing").empty());
  std::filesystem::remove_all(root);
}

TEST(HidDevice, OpeningAMissingNodeNamesIt) {
  auto device = open_hidraw("/nonexistent/hidraw9");
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().to_string().find("opening /nonexistent/hidraw9"), std::string::npos);
}

}  // namespace
}  // namespace vor::hid
