/*
 * Starts from a fallback text, which stays in place when the queue gives no code.
 */
#include "devhub/tls_error.h"

#include <openssl/err.h>

namespace tessel::devhub {

std::string tlsErrorText() {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace tessel::devhub
