#include "crypto/secret.h"

#include <sodium.h>

#include "crypto/sodium_ready.h"

namespace qs::crypto {

void secure_wipe(void* p, size_t len) {
  if (p != nullptr && len != 0) sodium_memzero(p, len);
}

bool sodium_ready() {
  // A function-local static is initialised exactly once even when threads race to get here.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace qs::crypto
