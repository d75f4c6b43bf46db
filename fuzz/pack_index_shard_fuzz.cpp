// Feeds arbitrary bytes as a durable pack-index shard to its three readers. Oracles: the set and
// single readers give the same answer in memory and streamed in small refills; wherever the
// whole-map reader and the set reader both accept a shard they place every hash in the same
// location; and every location a reader hands out passes the location checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "hashing/keyed_text.h"
#include "json/reader.h"
#include "pack_index/record_find.h"
#include "pack_index/record_load.h"
#include "pack_index/shard.h"

namespace {

using qs::pack_index::BlobLocation;
using qs::pack_index::BlobLocationMap;

void expect_valid(std::string_view hash, const BlobLocation& l) {
  if (!l.pack_id || !qs::pack_index::check_pack_id(*l.pack_id).ok()) std::abort();
  if (!qs::pack_index::check_blob_location(hash, l.offset, l.len, l.uncompressed_len, l.compression,
                                           l.frame_file_offset, l.frame_len)
           .ok()) {
    std::abort();
  }
}

qs::engine_error::Result<void> wanted(std::string_view text, const qs::pack_index::WantedKeys& want,
                                      BlobLocationMap& map, size_t refill) {
  if (refill == 0) {
    qs::json::Reader r(text);
    return qs::pack_index::record_load::load_wanted_locations(r, want, map);
  }
  qs::json::MemoryStream stream(text);
  qs::json::Reader r(stream, refill);
  return qs::pack_index::record_load::load_wanted_locations(r, want, map);
}

qs::engine_error::Result<void> single(std::string_view text, std::string_view hash,
                                      std::optional<BlobLocation>& slot, size_t refill) {
  static const qs::hashing::KeyedTextSet excluded{std::string(64, '1')};
  if (refill == 0) {
    qs::json::Reader r(text);
    return qs::pack_index::record_find::find_location(r, hash, excluded, slot);
  }
  qs::json::MemoryStream stream(text);
  qs::json::Reader r(stream, refill);
  return qs::pack_index::record_find::find_location(r, hash, excluded, slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t refill = 1 + size % 13;

  BlobLocationMap whole;
  qs::json::Reader r(text);
  const bool whole_ok = qs::pack_index::record_load::load_all_locations(r, whole).ok();
  qs::pack_index::WantedKeys want{std::string(64, 'a')};
  for (const auto& [hash, location] : whole) {
    expect_valid(hash, location);
    want.add(hash);
  }

  BlobLocationMap in_memory;
  BlobLocationMap streamed;
  const bool memory_ok = wanted(text, want, in_memory, 0).ok();
  const bool stream_ok = wanted(text, want, streamed, refill).ok();
  if (memory_ok != stream_ok) std::abort();
  if (memory_ok) {
    if (in_memory.size() != streamed.size()) std::abort();
    for (const auto& [hash, location] : in_memory) {
      expect_valid(hash, location);
      qs::pack_index::FoundLocation other = streamed.find(hash);
      if (other == nullptr || !(*other == location)) std::abort();
      if (whole_ok) {
        qs::pack_index::FoundLocation w = whole.find(hash);
        if (w == nullptr || !(*w == location)) std::abort();
      }
    }
  }

  // The hash added last: one the shard holds, when it holds any.
  std::string probe;
  want.for_each_text([&](std::string_view hash) { probe = hash; });
  std::optional<BlobLocation> one_memory;
  std::optional<BlobLocation> one_streamed;
  const bool single_ok = single(text, probe, one_memory, 0).ok();
  if (single_ok != single(text, probe, one_streamed, refill).ok()) std::abort();
  if (single_ok) {
    if (one_memory.has_value() != one_streamed.has_value()) std::abort();
    if (one_memory) {
      expect_valid(probe, *one_memory);
      if (!(*one_memory == *one_streamed)) std::abort();
    }
  }
  return 0;
}
