// image_object: the stored form of one disk-image block.
//
// A stored image object is either a frame, the 16-byte magic "PELLUCORN_IMGOBJ", a version byte
// (1), a compression byte (0 none, 1 zstd) and the raw block's length (64-bit little-endian),
// followed by the payload to the end of the buffer; or a legacy object without the magic, whose
// bytes are the raw block. A block's identity is the BLAKE3 digest of its raw bytes, never of the
// frame. Damage is reported, never repaired: a frame does not decode to a shortened or padded
// block.
//
// The functions keep no state and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"

namespace qs::image::image_object {

inline constexpr std::string_view k_frame_magic = "PELLUCORN_IMGOBJ";
inline constexpr size_t k_frame_header_len = 26;
inline constexpr uint8_t k_frame_version = 1;

// The largest raw length a compressed frame may declare. The length comes from stored bytes and
// sizes the decompression output, so a damaged header must not be able to ask for more memory
// than any real image block needs.
inline constexpr uint64_t k_max_compressed_raw_len = 64ull << 20;

// True when the buffer begins with the frame magic (and is therefore decoded as a frame).
bool is_framed(std::span<const uint8_t> stored);

// The raw block, taking the stored bytes over: a legacy buffer comes back as it is and an
// uncompressed frame is shortened in place, without a copy.
engine_error::Result<std::vector<uint8_t>> decode_image_object(std::vector<uint8_t> stored);
// The raw block in a new buffer; the stored bytes are only read.
engine_error::Result<std::vector<uint8_t>> decode_image_object_slice(
    std::span<const uint8_t> stored);
// The BLAKE3 digest of the raw block (64 lowercase hexadecimal characters), computed without
// holding a compressed block's content.
engine_error::Result<std::string> hash_image_object_content(std::span<const uint8_t> stored);

}  // namespace qs::image::image_object
