// The lengths the decompression fuzz target declares: mostly small, so that its executions test
// the decoders, yet able to reach the large lengths that exercise the memory caps.
#include "../../fuzz/decompress_length.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs::fuzz {
namespace {

TEST(DecompressFuzzLengths, MostDrawsAreSmallAndLargeOnesStayReachable) {
  uint64_t small = 0;
  uint64_t largest = 0;
  uint64_t beyond = 0;
  uint64_t changed_small = 0;
  for (uint32_t raw = 0; raw < (1u << 24); ++raw) {
    const uint8_t bytes[3] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw >> 16)};
    const uint64_t length = declared_length(bytes);
    if (length > k_large_length_limit) ++beyond;
    if (length < k_small_length_limit) ++small;
    largest = std::max(largest, length);
    if (raw < k_small_length_limit && length != raw) ++changed_small;
  }
  EXPECT_EQ(beyond, 0u);
  EXPECT_EQ(changed_small, 0u);
  EXPECT_GE(small * 16, uint64_t{15} << 24);
  EXPECT_GE(largest, k_large_length_limit - 4);
}

}  // namespace
}  // namespace qs::fuzz
