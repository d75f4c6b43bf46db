// Feeds arbitrary bytes to the format-3 decoders: the first 44 bytes as a footer, the rest as the
// plaintext of a segment index. Oracles: a decoded index re-encodes to exactly its input, holds
// only canonical hashes and known compression codes, and its nonce runs cover every entry in
// order without passing the span and amplification limits (a single-entry run excepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pack/pack.h"
#include "pack/pack_v3.h"
#include "pack/pack_v3_layout.h"

namespace {

void append_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> encode(const qs::pack::pack_v3_layout::SegmentIndex& index) {
  std::vector<uint8_t> out(index.layout_digest.begin(), index.layout_digest.end());
  append_le(out, index.entries.size(), 4);
  for (const auto& e : index.entries) {
    append_le(out, e.hash.size(), 4);
    out.insert(out.end(), e.hash.begin(), e.hash.end());
    append_le(out, e.frame_offset, 8);
    append_le(out, e.frame_len, 8);
    append_le(out, e.stored_len, 8);
    append_le(out, e.uncompressed_len, 8);
    out.push_back(e.compression);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (size >= qs::pack::pack_v3::k_v3_footer_len) {
    auto footer =
        qs::pack::pack_v3::parse_v3_footer(input.first(qs::pack::pack_v3::k_v3_footer_len));
    if (footer.ok() && (data[0] != 'P' || footer.value().entry_count != (data[24] | data[25] << 8 |
                                                                          data[26] << 16 | uint32_t{data[27]} << 24))) {
      std::abort();
    }
    input = input.subspan(qs::pack::pack_v3::k_v3_footer_len);
  }
  auto index = qs::pack::pack_v3::decode_segment_index(input);
  if (!index.ok()) return 0;
  if (encode(index.value()) != std::vector<uint8_t>(input.begin(), input.end())) std::abort();
  for (const auto& e : index.value().entries) {
    if (!qs::pack::is_canonical_id(e.hash) || e.compression > 1) std::abort();
  }
  auto runs = qs::pack::pack_v3_layout::plan_nonce_runs(index.value().entries);
  if (!runs.ok()) return 0;
  size_t next = 0;
  for (const auto& run : runs.value()) {
    if (run.first != next || run.count == 0) std::abort();
    next += run.count;
    const uint64_t span = run.end - run.start;
    if (run.count > 1 &&
        (span > qs::pack::pack_v3_layout::k_max_run_span || span > 16 * 24 * run.count))
      std::abort();
  }
  if (next != index.value().entries.size()) std::abort();
  return 0;
}
