/*
 * Places each text by asking next_position first and then creating the block that position names
 * if it does not exist yet, so a predicted position and the one append returns agree.
 */
#include "util/text_arena.h"

#include <algorithm>
#include <cstring>

namespace qs::util {

uint64_t TextArena::next_position(size_t size) const {
  if (size == 0) return end();
  if (size > own_block_above_ || filling_ == k_no_block || block_size_ - used_[filling_] < size) {
    return uint64_t{blocks_.size()} * block_size_;
  }
  return end();
}

uint64_t TextArena::append(std::string_view text) {
  const uint64_t position = next_position(text.size());
  if (text.empty()) return position;
  if (text.size() > own_block_above_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    used_.push_back(text.size());
  } else if (position / block_size_ == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    used_.push_back(0);
    filling_ = blocks_.size() - 1;
  }
  const size_t block = position / block_size_;
  std::memcpy(blocks_[block].get() + position % block_size_, text.data(), text.size());
  // A text with its own block had its full size recorded above, so only the filling block grows
  // here.
  if (block == filling_) used_[block] += text.size();
  return position;
}

std::string_view TextArena::view_until(uint64_t position, uint64_t until) const {
  if (until <= position) return {};
  const uint64_t block = position / block_size_;
  const uint64_t offset = position % block_size_;
  // The cap drops the unused tail of a block: with blocks of 100, a text at 90 to 95 followed by
  // one at 100 yields 5 bytes, not 10.
  const uint64_t end = std::min<uint64_t>(until - block * block_size_, used_[block]);
  return {blocks_[block].get() + offset, static_cast<size_t>(end - offset)};
}

}  // namespace qs::util
