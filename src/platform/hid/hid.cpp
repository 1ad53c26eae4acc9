/*
 * Finds FIDO security keys among the kernel's hidraw devices and exchanges fixed-size reports with
 * them. find_fido_devices reads each device's report descriptor from sysfs and keeps the nodes
 * that is_fido_report_descriptor accepts; open_hidraw then opens one as a HidDevice that owns the
 * descriptor.
 */
#include "platform/hid/hid.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vor::hid {
namespace {

constexpr std::uint32_t kFidoUsagePage = 0xF1D0;
constexpr std::uint32_t kFidoUsage = 0x01;

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class HidrawDevice : public HidDevice {
 public:
  explicit HidrawDevice(int fd) : fd_(fd) {}
  ~HidrawDevice() override { ::close(fd_); }

  Result<void> write(ByteView packet) override {
    if (packet.size() != kReportSize) return fail("HID report must be 64 bytes");
    // FIDO devices use no report ids; hidraw wants report id 0 in front.
    std::uint8_t out[kReportSize + 1] = {0};
    std::copy(packet.begin(), packet.end(), out + 1);
    for (;;) {
      const ssize_t n = ::write(fd_, out, sizeof out);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error("writing to the security key"));
      if (static_cast<std::size_t>(n) != sizeof out) return fail("short write to the security key");
      return {};
    }
  }

  Result<std::optional<Bytes>> read(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of zero only looks, and a negative one waits without limit.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // An interrupted wait looks like a timeout to the caller, who may simply read again.
    if (ready < 0 && errno == EINTR) return std::optional<Bytes>();
    if (ready < 0) return fail(os_error("waiting for the security key"));
    if (ready == 0) return std::optional<Bytes>();
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail("the security key was unplugged");
    // One byte more than a report, so that an overlong one shows up as a wrong length instead of
    // being cut to fit.
    Bytes report(kReportSize + 1);
    const ssize_t n = ::read(fd_, report.data(), report.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::optional<Bytes>();
    if (n < 0) return fail(os_error("reading from the security key"));
    if (static_cast<std::size_t>(n) != kReportSize) return fail("HID report of " + std::to_string(n) + " bytes");
    report.resize(kReportSize);
    return std::optional<Bytes>(std::move(report));
  }

 private:
  int fd_;
};

}  // namespace

// Walks the items and stops at the first FIDO usage. The bytes 06 D0 F1 09 01 set the page to
// 0xF1D0 and then name usage 1, which gives true. A truncated item ends the walk with false.
bool is_fido_report_descriptor(ByteView d) {
  std::uint32_t usage_page = 0;
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 1 >= d.size()) return false;
      // Skips the prefix, size and tag bytes and the data: a size of 5 moves on by 8.
      i += 3 + d[i + 1];
      continue;
    }
    // The two low bits hold the size, where 3 stands for four bytes.
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > d.size()) return false;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value |= std::uint32_t{d[i + 1 + k]} << (8 * k);
    const std::uint8_t tag_and_type = prefix & 0xFC;
    if (tag_and_type == 0x04) usage_page = value;  // global Usage Page
    if (tag_and_type == 0x08) {                    // local Usage
      // A four-byte usage carries its own page in the upper half, which overrides the current one.
      const std::uint32_t page = size == 4 ? value >> 16 : usage_page;
      const std::uint32_t usage = size == 4 ? value & 0xFFFF : value;
      if (page == kFidoUsagePage && usage == kFidoUsage) return true;
    }
    i += 1 + size;
  }
  return false;
}

std::vector<std::filesystem::path> find_fido_devices(const std::filesystem::path& sysfs_class,
                                                     const std::filesystem::path& dev) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With ec a missing class folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(sysfs_class, ec)) {
    std::ifstream in(entry.path() / "device" / "report_descriptor", std::ios::binary);
    if (!in) continue;
    const Bytes descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (is_fido_report_descriptor(descriptor)) found.push_back(dev / entry.path().filename());
  }
  // Folders are listed in no fixed order. Sorting is by text, so hidraw10 comes before hidraw2.
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::unique_ptr<HidDevice>> open_hidraw(const std::filesystem::path& node) {
  // Non-blocking, so a read that finds nothing after poll returns at once with EAGAIN.
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error(("opening " + node.string()).c_str()));
  return std::unique_ptr<HidDevice>(std::make_unique<HidrawDevice>(fd));
}

}  // namespace vor::hid
