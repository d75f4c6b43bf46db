/*
 * Maps and unmaps the anonymous memory behind LargeBlock. An allocation picks its rounding step by
 * size and, for the huge case, maps one step too many and trims both ends until an aligned run
 * remains. The pointer and capacity describe exactly one live mapping or are null and zero, and
 * release relies on that pair to unmap it once.
 */
#include "platform/large_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qs::platform {

namespace {

constexpr size_t k_huge_page = size_t{2} << 20;

size_t page_size() {
  static const size_t size = [] {
    long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<size_t>(got) : size_t{4096};
  }();
  return size;
}

size_t round_up(size_t n, size_t step) { return (n + step - 1) / step * step; }

}  // namespace

LargeBlock::~LargeBlock() { release(); }

LargeBlock::LargeBlock(LargeBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void LargeBlock::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

engine_error::Result<LargeBlock> LargeBlock::allocate(size_t size) {
  const bool huge = size >= k_huge_page;
  const size_t step = huge ? k_huge_page : page_size();
  // Leaves room for the rounding and the extra huge page below, so neither sum can wrap around.
  if (size > SIZE_MAX - 2 * k_huge_page) return engine_error::EngineError::io_os(ENOMEM);
  const size_t capacity = round_up(size == 0 ? 1 : size, step);
  // Mapped with room to spare, so that a huge-page-aligned start can be cut out of it.
  const size_t mapped = huge ? capacity + k_huge_page : capacity;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return engine_error::EngineError::io_os(errno);
  auto* base = static_cast<uint8_t*>(at);
  if (!huge) return LargeBlock(base, capacity);
  const uintptr_t address = reinterpret_cast<uintptr_t>(base);
  // A 3 MiB request has capacity 4 MiB and maps 6 MiB; a base 0.5 MiB past a boundary gives a head
  // of 1.5 MiB and a tail of 0.5 MiB.
  const size_t head = round_up(address, k_huge_page) - address;
  if (head > 0) ::munmap(base, head);
  const size_t tail = mapped - head - capacity;
  if (tail > 0) ::munmap(base + head + capacity, tail);
  // Advice only: without transparent huge pages the block works the same with small pages.
  (void)::madvise(base + head, capacity, MADV_HUGEPAGE);
  return LargeBlock(base + head, capacity);
}

}  // namespace qs::platform
