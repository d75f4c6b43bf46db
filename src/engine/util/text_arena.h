// TextArena: the one store of many small texts. Each text is copied once into large blocks that
// never move, so it is handed out as a view that stays valid as long as the arena, or as a 64-bit
// position (block * block size + offset) for a compact form that keeps a number rather than a
// pointer. No text is split between two blocks. A text longer than the owner's limit (a quarter of
// a block unless it says otherwise) gets a block of its own, so the shared blocks are not left
// half empty, and the block being filled goes on taking the short texts after it. Nothing is
// freed before the arena.
//
// Threads: a finished arena may be read from several threads at once; storing is one thread's
// work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qs::util {

class TextArena {
 public:
  explicit TextArena(size_t block_size) : TextArena(block_size, block_size / 4) {}
  TextArena(size_t block_size, size_t own_block_above) : block_size_(block_size), own_block_above_(own_block_above) {}

  // Copies `text` in; answers where it starts. An empty text takes no room.
  uint64_t append(std::string_view text);
  // The same, answered as the view of the copy (an empty view for an empty text).
  std::string_view store(std::string_view text) { return view(append(text), text.size()); }
  // Where a text of `size` bytes would start if it were appended now.
  uint64_t next_position(size_t size) const;
  // Where the last text stored in the block being filled ends.
  uint64_t end() const { return filling_ == k_no_block ? 0 : filling_ * block_size_ + used_[filling_]; }

  std::string_view view(uint64_t position, size_t size) const {
    if (size == 0) return {};
    return {blocks_[position / block_size_].get() + position % block_size_, size};
  }
  // The stored bytes from `position` up to `until`, or up to the end of what the block holding
  // `position` was filled with, whichever comes first: a text whose length its owner keeps as
  // the start of the text after it.
  std::string_view view_until(uint64_t position, uint64_t until) const;

  size_t block_size() const { return block_size_; }

 private:
  static constexpr uint64_t k_no_block = UINT64_MAX;

  size_t block_size_;
  size_t own_block_above_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> used_;  // of each block
  uint64_t filling_ = k_no_block;  // the block short texts go into
};

}  // namespace qs::util
