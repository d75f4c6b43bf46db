// The declared length that the `decompress` fuzz target draws from an input's first three bytes.
//
// Fifteen of sixteen draws are small (below 64 KiB), so the target spends its time in the
// decoders rather than in allocating and clearing buffers of megabytes under AddressSanitizer;
// the remaining draws reach up to 4 MiB in steps of 4 bytes. A small three-byte value (below
// 64 KiB) means itself, so hand-written seeds read naturally.
#pragma once

#include <cstdint>

namespace qs::fuzz {

inline constexpr uint64_t k_small_length_limit = 65536;
inline constexpr uint64_t k_large_length_limit = uint64_t{4} << 20;

inline uint64_t declared_length(const uint8_t bytes[3]) {
  const uint32_t raw = bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16);
  if ((raw >> 20) == 0xF) return uint64_t{raw & 0xFFFFF} << 2;
  return raw & 0xFFFF;
}

}  // namespace qs::fuzz
