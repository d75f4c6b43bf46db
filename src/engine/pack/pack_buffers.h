// The buffers that packs read whole (sealed as a whole, or from a store without local files) are
// read into. A pack of many megabytes in a fresh buffer costs more in page faults than its
// reading and decryption, so the buffers are kept for reuse in one pool that all threads share.
// Reuse hands out a block whose bytes are left from its last user: a PackBuffer exposes only the
// part its owner wrote (`content`), never the rest of the block.
//
// The pool's blocks, handed out and idle together, stay within k_pack_buffer_bytes (the budget of
// the passes that hold packs read whole): an idle block is freed rather than kept when keeping it
// would go past it, and idle blocks are freed before a new one is made that would. A pack larger
// than the whole budget still gets its block, freed when it is let go. Nothing ever waits here; the
// passes' own budgets decide when a pack may be read.
//
// Threads: any number at once; a PackBuffer belongs to one owner and may be dropped on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "engine_error/result.h"
#include "platform/large_block.h"

namespace qs::pack::pack_buffers {

inline constexpr uint64_t k_pack_buffer_bytes = 100663296;

class PackBuffer {
 public:
  PackBuffer() = default;
  ~PackBuffer();
  PackBuffer(PackBuffer&& other) noexcept = default;
  PackBuffer& operator=(PackBuffer&& other) noexcept;
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;

  // The whole block, for writing into; its bytes past what was written are not this owner's.
  std::span<uint8_t> room() const { return {block_.data(), block_.capacity()}; }
  // The part of the block that holds the owner's bytes.
  std::span<const uint8_t> content() const { return {block_.data() + offset_, length_}; }
  // Marks `length` bytes from `offset` as the content (within the block).
  void set_content(size_t offset, size_t length);
  size_t capacity() const { return block_.capacity(); }

 private:
  friend engine_error::Result<PackBuffer> take_pack_buffer(uint64_t size);
  explicit PackBuffer(platform::LargeBlock block) : block_(std::move(block)) {}
  void give_back();
  platform::LargeBlock block_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

// A buffer of at least `size` bytes: the smallest idle block that is large enough, else a new one.
engine_error::Result<PackBuffer> take_pack_buffer(uint64_t size);

// Frees every idle block (the end of a run that read packs whole).
void release_idle_pack_buffers();

// The bytes of the idle blocks, and of the blocks handed out, now.
uint64_t idle_pack_buffer_bytes();
uint64_t taken_pack_buffer_bytes();

}  // namespace qs::pack::pack_buffers
