// HID report descriptors as sysfs hands them out: the reader must end on any
// bytes, and a descriptor it takes for a FIDO one still is one with any bytes
// appended (the usage it found comes before them).
#include <cstdlib>

#include "platform/hid/hid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vor::Bytes descriptor(data, data + size);
  if (!vor::hid::is_fido_report_descriptor(descriptor)) return 0;
  vor::Bytes longer = descriptor;
  longer.insert(longer.end(), {0xFE, 0xFF, 0x01});
  if (!vor::hid::is_fido_report_descriptor(longer)) std::abort();
  return 0;
}
