// The operating system's cryptographic random source. Nonces of sealed data come from here.
// Safe from any number of threads at once; keeps no state.
#pragma once

#include <cstdint>
#include <span>

#include "engine_error/result.h"

namespace qs::platform {

// Fills every byte of `out` from getrandom(2), blocking until the kernel pool is initialised and
// retrying interrupted or short reads. A failure is returned as an Io error carrying errno; the
// bytes of `out` are then unspecified and must not be used.
[[nodiscard]] Result<void> fill_random(std::span<uint8_t> out);

}  // namespace qs::platform
