// Buffers for key material that overwrite themselves with zeros when they are released, so that
// no copy of a key outlives its use: SecretKey<N> for fixed-size keys, SecretBytes for material
// whose size is known only at run time (decoded recovery keys, unwrapped plaintexts).
//
// Both are move-only; moving wipes the source. A SecretBytes never grows after construction,
// so its bytes are never left behind by a reallocation. Values are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qs::crypto {

// Overwrites `len` bytes at `p` with zeros in a way the compiler may not elide.
void secure_wipe(void* p, size_t len);

template <size_t N>
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, N> src) { std::memcpy(bytes_.data(), src.data(), N); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept {
    std::memcpy(bytes_.data(), other.bytes_.data(), N);
    other.wipe();
  }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      std::memcpy(bytes_.data(), other.bytes_.data(), N);
      other.wipe();
    }
    return *this;
  }
  ~SecretKey() { wipe(); }

  void wipe() { secure_wipe(bytes_.data(), N); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> view() const { return std::span<const uint8_t, N>(bytes_); }

 private:
  std::array<uint8_t, N> bytes_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t len) : bytes_(len, 0) {}
  // Takes over a buffer that already holds secret bytes, without copying them.
  explicit SecretBytes(std::vector<uint8_t>&& adopted) : bytes_(std::move(adopted)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }
  // Drops the bytes past `len` after wiping them; never reallocates.
  void shrink_to(size_t len) {
    if (len >= bytes_.size()) return;
    secure_wipe(bytes_.data() + len, bytes_.size() - len);
    bytes_.resize(len);
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> view() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace qs::crypto
