// The layout proof of a format-3 pack: the frames must tile the pack body in segment-index
// order, and a BLAKE3 digest over every frame's nonce and lengths must equal the digest sealed
// inside the segment index. A frame swapped, reordered, substituted or cut off is thus caught
// when the pack is opened, before any frame is decrypted.
//
// Nonces are read in coalesced runs: a run never spans more than 64 KiB nor more than 16 times
// the nonce bytes it returns. Stateless; safe from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack::pack_v3_layout {

inline constexpr uint64_t k_frame_overhead = 40;
inline constexpr uint64_t k_nonce_len = 24;
inline constexpr uint64_t k_max_run_span = 65536;
inline constexpr uint64_t k_max_run_amplification = 16;

struct SegmentIndexEntry {
  std::string hash;
  uint64_t frame_offset = 0;
  uint64_t frame_len = 0;
  uint64_t stored_len = 0;
  uint64_t uncompressed_len = 0;
  uint8_t compression = 0;

  bool operator==(const SegmentIndexEntry&) const = default;
};

struct SegmentIndex {
  std::array<uint8_t, 32> layout_digest{};
  std::vector<SegmentIndexEntry> entries;
};

// One coalesced range read: bytes [start, end) hold the nonces of `count` entries from `first`.
struct NonceRun {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t first = 0;
  size_t count = 0;

  bool operator==(const NonceRun&) const = default;
};

// The runs in which the nonces of `entries` are read.
engine_error::Result<std::vector<NonceRun>> plan_nonce_runs(
    const std::vector<SegmentIndexEntry>& entries);

// Reads `length` bytes of the pack at `offset`.
using PackRangeReader =
    std::function<engine_error::Result<std::vector<uint8_t>>(uint64_t offset, uint64_t length)>;

// Reads the nonces through `read`.
engine_error::Result<void> check_v3_frame_layout(const PackRangeReader& read,
                                                 uint64_t segment_index_offset,
                                                 const SegmentIndex& index);

}  // namespace qs::pack::pack_v3_layout
