// The BLAKE3 digest of a whole file, read in steps through the platform layer so that a pack of
// any size is hashed in constant memory. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "engine_error/result.h"

namespace qs::hashing {

// 64 lowercase hexadecimal characters; opening or reading failures are Io errors.
Result<std::string> blake3_hex_of_file(const std::filesystem::path& path);

}  // namespace qs::hashing
