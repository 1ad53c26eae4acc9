// FIDO security keys on USB: the HID interfaces whose report descriptor
// declares usage page 0xF1D0, usage 1, found through sysfs and opened as
// hidraw devices that move 64-byte reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::hid {

constexpr std::size_t kReportSize = 64;

// One opened FIDO HID interface.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Exactly 64 bytes, without a report id.
  virtual Result<void> write(ByteView packet) = 0;
  // One 64-byte report, or none when the time-out passed first.
  virtual Result<std::optional<Bytes>> read(std::chrono::milliseconds timeout) = 0;
};

// Whether a HID report descriptor declares the FIDO usage page and usage.
bool is_fido_report_descriptor(ByteView descriptor);

// The /dev nodes of the hidraw devices whose descriptor is FIDO's, read from
// `sysfs_class` (normally /sys/class/hidraw). A device whose descriptor can't
// be read is skipped.
std::vector<std::filesystem::path> find_fido_devices(const std::filesystem::path& sysfs_class = "/sys/class/hidraw",
                                                     const std::filesystem::path& dev = "/dev");

// Opens a hidraw node (or any character device or socket that moves whole
// reports) for reading and writing.
Result<std::unique_ptr<HidDevice>> open_hidraw(const std::filesystem::path& node);

}  // namespace vor::hid
