// Turning stored blob bytes back into content of exactly the recorded length, so that a damaged
// or hostile blob can neither come back short nor make the reader produce more than it declared.
//
// Compression code: 0 means the stored bytes are the content; any other value means zstd (legacy
// frame formats included, as far as the linked libzstd decodes them). Callers bound the expected
// length beforehand (packs: 1 to 4,194,304 bytes). The one-shot form checks the first frame (that
// it can be walked and declares no more than the expected length) before it makes its output.
//
// Thread safety: every function may be called from any number of threads at once. Each thread
// keeps one reusable zstd decompression context for the one-shot form and one for the streamed
// forms; they are reset before every use.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine_error/result.h"

namespace qs::compression {

inline constexpr uint8_t k_compression_none = 0;
inline constexpr uint8_t k_compression_zstd = 1;

// The size of one decoded step of the streamed forms.
inline constexpr size_t k_stream_step = 65536;

// Reads the next stored bytes into `out` and returns how many it wrote; 0 means the stored
// bytes have ended. An error ends the decompression with "zstd decompress failed: {}".
using StoredReader = std::function<engine_error::Result<size_t>(std::span<uint8_t> out)>;

// One-shot: the whole stored input is in memory.
engine_error::Result<std::vector<uint8_t>> decompress_exact(uint8_t compression,
                                                            std::span<const uint8_t> stored,
                                                            uint64_t expected_len);

// As decompress_exact, taking the stored bytes over; without compression the very buffer comes
// back when its length is right, without a copy.
engine_error::Result<std::vector<uint8_t>> decompress_exact_owned(uint8_t compression,
                                                                  std::vector<uint8_t> stored,
                                                                  uint64_t expected_len);

// Streamed zstd: decodes what `reader` yields (a byte range of an open pack file) in steps of at
// most 64 KiB, stopping at the first step that would pass the expected length.
engine_error::Result<std::vector<uint8_t>> decompress_exact_streamed(const StoredReader& reader,
                                                                     uint64_t expected_len);

// The BLAKE3 digest (64 lowercase hexadecimal characters) of the content, without keeping it:
// zstd input is decoded by the streamed algorithm into a hasher one step at a time.
engine_error::Result<std::string> hash_decompressed_exact(uint8_t compression,
                                                          std::span<const uint8_t> stored,
                                                          uint64_t expected_len);

}  // namespace qs::compression
