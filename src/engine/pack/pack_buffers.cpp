#include "pack/pack_buffers.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace qs::pack::pack_buffers {

namespace {

// Few blocks are ever idle at once (about one per worker), so a list searched whole is enough.
struct Pool {
  std::mutex mutex;
  std::vector<platform::LargeBlock> idle;
  uint64_t idle_bytes = 0;
  uint64_t taken_bytes = 0;
};

Pool& pool() {
  // Never destroyed: buffers may still be dropped by threads that outlive static destruction.
  static Pool* const the_pool = new Pool();
  return *the_pool;
}

}  // namespace

PackBuffer::~PackBuffer() { give_back(); }

PackBuffer& PackBuffer::operator=(PackBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    block_ = std::move(other.block_);
    offset_ = std::exchange(other.offset_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void PackBuffer::set_content(size_t offset, size_t length) {
  offset_ = std::min(offset, block_.capacity());
  length_ = std::min(length, block_.capacity() - offset_);
}

void PackBuffer::give_back() {
  if (block_.data() == nullptr) return;
  platform::LargeBlock block = std::move(block_);
  offset_ = 0;
  length_ = 0;
  Pool& p = pool();
  const uint64_t bytes = block.capacity();
  std::lock_guard lock(p.mutex);
  p.taken_bytes -= std::min(p.taken_bytes, bytes);
  if (p.idle_bytes + p.taken_bytes + bytes <= k_pack_buffer_bytes) {
    p.idle_bytes += bytes;
    p.idle.push_back(std::move(block));
  }
  // Otherwise the block is unmapped as it leaves; that takes no lock of the pool.
}

engine_error::Result<PackBuffer> take_pack_buffer(uint64_t size) {
  if (size > std::numeric_limits<size_t>::max()) return engine_error::EngineError::io_os(ENOMEM);
  Pool& p = pool();
  std::vector<platform::LargeBlock> freed;  // unmapped once the lock is let go
  {
    std::lock_guard lock(p.mutex);
    auto best = p.idle.end();
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      if (it->capacity() >= size && (best == p.idle.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != p.idle.end()) {
      platform::LargeBlock block = std::move(*best);
      p.idle.erase(best);
      p.idle_bytes -= block.capacity();
      p.taken_bytes += block.capacity();
      return PackBuffer(std::move(block));
    }
    // No idle block is large enough: the smallest make room for the new one first.
    std::sort(p.idle.begin(), p.idle.end(),
              [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    while (!p.idle.empty() && p.idle_bytes + p.taken_bytes + size > k_pack_buffer_bytes) {
      p.idle_bytes -= p.idle.back().capacity();
      freed.push_back(std::move(p.idle.back()));
      p.idle.pop_back();
    }
  }
  freed.clear();
  platform::LargeBlock block = QS_TRY(platform::LargeBlock::allocate(static_cast<size_t>(size)));
  {
    std::lock_guard lock(p.mutex);
    p.taken_bytes += block.capacity();
  }
  return PackBuffer(std::move(block));
}

void release_idle_pack_buffers() {
  std::vector<platform::LargeBlock> freed;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    freed.swap(p.idle);
    p.idle_bytes = 0;
  }
}

uint64_t idle_pack_buffer_bytes() {
  std::lock_guard lock(pool().mutex);
  return pool().idle_bytes;
}

uint64_t taken_pack_buffer_bytes() {
  std::lock_guard lock(pool().mutex);
  return pool().taken_bytes;
}

}  // namespace qs::pack::pack_buffers
