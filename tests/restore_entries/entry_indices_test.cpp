/*
 * Checks that a list of indices comes back unchanged from EntryIndices: size, iteration,
 * subscripts and equality must agree with the vector it was built from.
 */
#include "restore_entries/entry_indices.h"

#include <gtest/gtest.h>

#include <vector>

namespace qs::restore_entries {
namespace {

// Selected indices read back in their order, whether they form one run or not.
TEST(EntryIndices, ReadBackInOrderAsOneRunOrListed) {
  // Keeping a start and a size alone would turn {2, 1} into 2, 3 and {4, 4} into 4, 5.
  const std::vector<std::vector<size_t>> cases = {
      {}, {5}, {0, 1, 2, 3}, {7, 8, 9}, {3, 5, 6}, {2, 1}, {4, 4}, {10, 11, 12, 3, 4, 5, 20, 21, 0},
      {1, 2, 4, 5, 7, 8, 9, 9, 10}};
  for (const auto& indices : cases) {
    const EntryIndices held(indices);
    ASSERT_EQ(held.size(), indices.size());
    EXPECT_EQ(held.empty(), indices.empty());
    std::vector<size_t> walked(held.begin(), held.end());
    EXPECT_EQ(walked, indices);
    for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(held[i], indices[i]);
    EXPECT_EQ(held, EntryIndices(indices));
  }
  // Equal sizes are not enough, nor are equal starts.
  EXPECT_FALSE(EntryIndices({1, 2}) == EntryIndices({2, 3}));
  EXPECT_FALSE(EntryIndices({1, 2}) == EntryIndices({1, 3}));
}

}  // namespace
}  // namespace qs::restore_entries
