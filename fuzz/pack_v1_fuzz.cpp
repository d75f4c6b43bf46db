// Feeds arbitrary bytes as the whole plaintext of a format-1 pack. Oracles: an opened pack's
// trailer lies inside the pack, every entry passed the entry rules, and a blob read that succeeds
// returns exactly the declared uncompressed length (reads that pass the body fail, never crash).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "pack/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string label(64, 'a');
  std::vector<uint8_t> bytes(data, data + size);
  auto opened = qs::pack::reader::parse_pack_bytes(std::move(bytes), label);
  if (!opened.ok()) return 0;
  const auto& pack = opened.value();
  if (size < 24 || pack.body_end > size - 24 || pack.id != label) std::abort();
  size_t reads = 0;
  for (const auto& e : pack.entries) {
    if (!qs::pack::is_canonical_id(e.hash)) std::abort();
    if (!qs::pack::check_blob_lengths(e.len, e.uncompressed_len, e.compression).ok()) std::abort();
    if (++reads > 16) break;  // bounds the work of one input
    auto blob = qs::pack::reader::read_pack_blob(pack, e.offset, e.len, e.uncompressed_len,
                                                 qs::pack::compression_code(e.compression));
    if (blob.ok() && blob.value().size() != e.uncompressed_len) std::abort();
    if (blob.ok() && e.offset + e.len > pack.body_end) std::abort();
  }
  return 0;
}
