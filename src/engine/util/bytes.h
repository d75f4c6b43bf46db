// Little-endian loads of the fixed-width integers that the on-disk formats store (pack footers and
// headers, partition tables, image-file records). The caller has checked that the bytes exist;
// the span forms read at an offset into a buffer. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qs::util::bytes {

inline uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(uint16_t{p[0]} | uint16_t{p[1]} << 8);
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_le64(const uint8_t* p) {
  return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

inline uint16_t load_le16(std::span<const uint8_t> b, size_t at) { return load_le16(b.data() + at); }
inline uint32_t load_le32(std::span<const uint8_t> b, size_t at) { return load_le32(b.data() + at); }
inline uint64_t load_le64(std::span<const uint8_t> b, size_t at) { return load_le64(b.data() + at); }

}  // namespace qs::util::bytes
