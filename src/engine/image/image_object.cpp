/*
 * Turns a stored block back into its raw bytes, or hashes those bytes, whether it was stored as a
 * frame or as a legacy object. Each entry point asks is_framed first: without the magic the buffer
 * is the block itself, otherwise read_frame checks the header and hands back the payload as a view
 * into the caller's buffer. The declared length then goes to the decompressor, which has to meet
 * it exactly.
 */
#include "image/image_object.h"

#include <cstring>

#include "compression/compression.h"
#include "hashing/blake3.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qs::image::image_object {

namespace {

namespace msg {
constexpr const char* truncated = "truncated image-object frame";
constexpr const char* bad_version = "unsupported image-object frame version {}";
constexpr const char* bad_compression = "unsupported image-object compression byte {}";
constexpr const char* raw_length_mismatch = "raw blob length {} != expected {}";
constexpr const char* raw_length_too_large =
    "image-object frame declares raw length {} above the limit of {} bytes";
}  // namespace msg

// The checked header of a frame: the compression byte, the declared raw length and the payload.
struct Frame {
  uint8_t compression = 0;
  uint64_t raw_length = 0;
  std::span<const uint8_t> payload;
};

// The header checks shared by decoding and hashing, in their fixed order. Only for framed input.
engine_error::Result<Frame> read_frame(std::span<const uint8_t> stored) {
  // The magic test has proved only 16 bytes, while the reads below reach offset 25. A buffer of 16
  // to 25 bytes that begins with the magic therefore fails here and does not pass as a legacy
  // block.
  if (stored.size() < k_frame_header_len) return engine_error::EngineError::message(msg::truncated);
  const uint8_t version = stored[16];
  if (version != k_frame_version)
    return engine_error::EngineError::message(util::fmt(msg::bad_version, unsigned{version}));
  const uint8_t compression = stored[17];
  if (compression != compression::k_compression_none && compression != compression::k_compression_zstd) {
    return engine_error::EngineError::message(util::fmt(msg::bad_compression, unsigned{compression}));
  }
  const uint64_t raw_length = util::bytes::load_le64(stored, 18);
  Frame frame{compression, raw_length, stored.subspan(k_frame_header_len)};
  // An uncompressed payload is already in memory, so its length needs no limit, only agreement: a
  // 30-byte frame carries 4 payload bytes and must declare 4.
  if (compression == compression::k_compression_none) {
    if (frame.payload.size() != raw_length) {
      return engine_error::EngineError::message(
          util::fmt(msg::raw_length_mismatch, frame.payload.size(), raw_length));
    }
  } else if (raw_length > k_max_compressed_raw_len) {
    // Exactly 64 MiB (67108864) still passes; one byte more is refused before the length can size
    // any output.
    return engine_error::EngineError::message(
        util::fmt(msg::raw_length_too_large, raw_length, k_max_compressed_raw_len));
  }
  return frame;
}

}  // namespace

bool is_framed(std::span<const uint8_t> stored) {
  return stored.size() >= k_frame_magic.size() &&
         std::memcmp(stored.data(), k_frame_magic.data(), k_frame_magic.size()) == 0;
}

engine_error::Result<std::vector<uint8_t>> decode_image_object(std::vector<uint8_t> stored) {
  if (!is_framed(stored)) return stored;
  Frame frame = QS_TRY(read_frame(stored));
  if (frame.compression == compression::k_compression_zstd) {
    return compression::decompress_exact(frame.compression, frame.payload, frame.raw_length);
  }
  // The payload slides down over the 26 header bytes within the same buffer. This invalidates
  // frame.payload, which points into it, so the view must not be used afterwards.
  stored.erase(stored.begin(), stored.begin() + k_frame_header_len);
  return stored;
}

engine_error::Result<std::vector<uint8_t>> decode_image_object_slice(
    std::span<const uint8_t> stored) {
  if (!is_framed(stored)) return std::vector<uint8_t>(stored.begin(), stored.end());
  Frame frame = QS_TRY(read_frame(stored));
  return compression::decompress_exact(frame.compression, frame.payload, frame.raw_length);
}

engine_error::Result<std::string> hash_image_object_content(std::span<const uint8_t> stored) {
  if (!is_framed(stored)) return hashing::blake3_hex(stored);
  Frame frame = QS_TRY(read_frame(stored));
  // Hashing the payload alone gives an uncompressed frame the same digest as a legacy object
  // holding the same raw bytes.
  if (frame.compression == compression::k_compression_none) return hashing::blake3_hex(frame.payload);
  return compression::hash_decompressed_exact(frame.compression, frame.payload, frame.raw_length);
}

}  // namespace qs::image::image_object
