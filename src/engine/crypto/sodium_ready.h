// One-time initialisation of libsodium, shared by every user of the library in the engine.
// Safe to call from any number of threads; the first call does the work.
#pragma once

namespace qs::crypto {

// True once libsodium is ready for use; false only when its initialisation failed, in which
// case no libsodium primitive may be called.
[[nodiscard]] bool sodium_ready();

}  // namespace qs::crypto
