// The BLAKE3 digest of a whole file, read through the platform layer in small steps so that a
// file of any size is hashed in constant memory. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "engine_error/result.h"

namespace qs::hashing {

inline constexpr size_t k_file_hash_step = 8192;

// 64 lowercase hexadecimal characters; a failure to open or read the file is an Io error.
engine_error::Result<std::string> blake3_hex_of_file(const std::filesystem::path& path);

}  // namespace qs::hashing
