/*
 * Proves that a pack's frames lie where its segment index says and are the ones the index was made
 * for. The entries are first walked without any reading, then their nonces are grouped into range
 * reads, and finally nonces and lengths are hashed in entry order and compared with the index's
 * digest. The walk must come first, because the grouping expects offsets that rise.
 */
#include "pack/pack_v3_layout.h"

#include <limits>

#include "hashing/blake3.h"

namespace qs::pack::pack_v3_layout {
namespace {

namespace msg {
constexpr const char* short_nonce_read = "short v3 frame nonce range read";
constexpr const char* frames_out_of_order = "v3 frame layout: non-contiguous or out-of-order frames";
constexpr const char* frames_do_not_tile = "v3 frame layout does not tile the pack body";
constexpr const char* frame_length_mismatch = "v3 frame length does not match stored_len + nonce + tag";
constexpr const char* frame_length_overflow = "v3 frame length overflow";
constexpr const char* frame_offset_overflow = "v3 frame offset overflow";
constexpr const char* nonce_offset_overflow = "v3 nonce offset overflow";
constexpr const char* nonce_range_overflow = "v3 nonce range overflow";
constexpr const char* nonce_range_underflow = "v3 nonce range underflow";
constexpr const char* layout_digest_mismatch = "v3 segment index layout digest mismatch (substituted/reordered/truncated frames)";
}  // namespace msg

constexpr uint64_t k_u64_max = std::numeric_limits<uint64_t>::max();

// Bytes are written lowest first by shifting, so the digest is the same on hosts of either byte
// order.
void put_le64(hashing::Blake3Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(std::span<const uint8_t>(b, 8));
}

// Carries the expected offset from frame to frame. Stored lengths 100 and 60 give frames at 0 and
// 140, with lengths 140 and 100, so the index must start at 240. With no entries it must start at
// 0.
engine_error::Result<void> check_tiling(uint64_t segment_index_offset,
                                        const std::vector<SegmentIndexEntry>& entries) {
  uint64_t position = 0;
  for (const auto& e : entries) {
    if (e.frame_offset != position) {
      return engine_error::EngineError::message(
          msg::frames_out_of_order);
    }
    if (e.stored_len > k_u64_max - k_frame_overhead)
      return engine_error::EngineError::message(msg::frame_length_overflow);
    if (e.frame_len != e.stored_len + k_frame_overhead) {
      return engine_error::EngineError::message(
          msg::frame_length_mismatch);
    }
    if (position > k_u64_max - e.frame_len)
      return engine_error::EngineError::message(msg::frame_offset_overflow);
    position += e.frame_len;
  }
  if (position != segment_index_offset)
    return engine_error::EngineError::message(msg::frames_do_not_tile);
  return engine_error::success();
}

}  // namespace

// Extends a run until the next nonce would break a limit, then starts a new run at that entry.
// Each run holds at least one entry, so the loop always advances.
engine_error::Result<std::vector<NonceRun>> plan_nonce_runs(
    const std::vector<SegmentIndexEntry>& entries) {
  std::vector<NonceRun> runs;
  size_t i = 0;
  while (i < entries.size()) {
    NonceRun run;
    run.first = i;
    run.start = entries[i].frame_offset;
    if (run.start > k_u64_max - k_nonce_len)
      return engine_error::EngineError::message(msg::nonce_range_overflow);
    run.end = run.start + k_nonce_len;
    run.count = 1;
    for (size_t j = i + 1; j < entries.size(); ++j) {
      uint64_t offset = entries[j].frame_offset;
      if (offset > k_u64_max - k_nonce_len)
        return engine_error::EngineError::message(msg::nonce_range_overflow);
      uint64_t nonce_end = offset + k_nonce_len;
      // Offsets that fall back before the run would make the span below wrap.
      if (nonce_end < run.start)
        return engine_error::EngineError::message(msg::nonce_range_underflow);
      uint64_t span = nonce_end - run.start;
      // The candidate is counted too. For a second nonce the limit is 16 * 48 = 768 bytes: a frame
      // at 140 joins a run begun at 0 (span 164), one at 1040 does not (span 1064).
      uint64_t nonce_bytes = (run.count + 1) * k_nonce_len;
      if (span > k_max_run_span || span > k_max_run_amplification * nonce_bytes) break;
      if (nonce_end > run.end) run.end = nonce_end;
      ++run.count;
    }
    i += run.count;
    runs.push_back(run);
  }
  return runs;
}

engine_error::Result<void> check_v3_frame_layout(const PackRangeReader& read,
                                                 uint64_t segment_index_offset,
                                                 const SegmentIndex& index) {
  QS_CHECK(check_tiling(segment_index_offset, index.entries));
  std::vector<NonceRun> runs = QS_TRY(plan_nonce_runs(index.entries));
  hashing::Blake3Hasher hasher;
  for (const auto& run : runs) {
    uint64_t want = run.end - run.start;
    std::vector<uint8_t> bytes = QS_TRY(read(run.start, want));
    if (bytes.size() < want)
      return engine_error::EngineError::message(msg::short_nonce_read);
    for (size_t k = run.first; k < run.first + run.count; ++k) {
      const auto& e = index.entries[k];
      uint64_t at = e.frame_offset - run.start;
      if (at > k_u64_max - k_nonce_len)
        return engine_error::EngineError::message(msg::nonce_offset_overflow);
      if (at + k_nonce_len > bytes.size())
        return engine_error::EngineError::message(msg::short_nonce_read);
      // Each entry adds its nonce, frame length and stored length, in that order. The grouping
      // into runs does not affect the digest, so the run limits can change without invalidating
      // packs.
      hasher.update(std::span<const uint8_t>(bytes.data() + at, k_nonce_len));
      put_le64(hasher, e.frame_len);
      put_le64(hasher, e.stored_len);
    }
  }
  if (hasher.finalize() != index.layout_digest) {
    return engine_error::EngineError::message(
        msg::layout_digest_mismatch);
  }
  return engine_error::success();
}

}  // namespace qs::pack::pack_v3_layout
