/*
 * Turns the calling thread's queued OpenSSL errors into one message, leaving none for a later
 * failure.
 */
#include "crypto/openssl_ptr.h"

#include <openssl/err.h>

namespace vor::crypto {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace vor::crypto
