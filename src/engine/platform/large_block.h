// LargeBlock: a block of memory for a buffer of many megabytes (a pack read whole), mapped
// straight from the system rather than taken from the heap, its bytes left as they are (a fresh
// block reads as zeros, a reused one as whatever it held). A block of 2 MiB or more is aligned to
// 2 MiB and advised for transparent huge pages, so touching it costs one fault per 2 MiB instead
// of one per 4 KiB, and freeing it hands the memory back to the system at once.
//
// A block belongs to one owner at a time and is moved, never copied; it may be used and freed on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_error/result.h"

namespace qs::platform {

class LargeBlock {
 public:
  LargeBlock() = default;
  ~LargeBlock();
  LargeBlock(LargeBlock&& other) noexcept;
  LargeBlock& operator=(LargeBlock&& other) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;

  uint8_t* data() const { return data_; }
  // Rounded up from the size asked for: to 2 MiB from 2 MiB on, else to the page size.
  size_t capacity() const { return capacity_; }

  // A block of at least `size` bytes (at least one page); an Io error when the system has no room.
  static engine_error::Result<LargeBlock> allocate(size_t size);

 private:
  LargeBlock(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void release();
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace qs::platform
