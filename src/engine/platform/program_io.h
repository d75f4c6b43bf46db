// program_io: the descriptors and files of the program itself rather than of a repository: the
// standard descriptors it was started with, and a file read into a buffer the caller owns (the
// secret file of an encrypted repository).
//
// Thread safety: `fill_closed_standard_descriptors` is meant for the start of main, before any
// other thread exists; `read_file_into` may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "engine_error/result.h"

namespace qs::platform {

// Opens /dev/null in place of each of the standard input, output and error that the process was
// started without, so that no file the process opens later takes its number and receives what
// is meant for it. Opened in the other direction (the input for writing, the outputs for
// reading), so that using such a descriptor still fails as it would have when closed. False
// when /dev/null cannot be opened; the process must not go on then.
bool fill_closed_standard_descriptors();

// Reads a file, pipe or device into `buffer` until its end or until the buffer is full, and
// returns how many bytes it read. The bytes go nowhere else, so a caller that reads a secret
// into a buffer that wipes itself leaves no copy behind.
engine_error::Result<size_t> read_file_into(const std::filesystem::path& path, std::span<uint8_t> buffer);

}  // namespace qs::platform
