#include "base/bytes.h"

#include <cstring>

namespace vor {

void secure_wipe(void* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  // Keeps the stores: the compiler must assume the memory is read here.
  asm volatile("" : : "r"(data) : "memory");
}

}  // namespace vor
