// The index document of one image data pack: the pack's identity and, in pack order, where each
// block's stored frame lies in the pack's plaintext. Both records are lenient (unknown keys are
// skipped) and every key is required. The reader checks form only; the image pack store checks
// that an index is consistent. Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::image_records {

struct ImagePackIndexEntry {
  std::string hash;
  uint64_t offset = 0;
  uint64_t stored_size = 0;
  uint64_t plaintext_size = 0;

  bool operator==(const ImagePackIndexEntry&) const = default;
};

struct ImagePackIndex {
  uint32_t version = 0;
  std::string pack_id;
  std::vector<ImagePackIndexEntry> entries;

  bool operator==(const ImagePackIndex&) const = default;
};

const json::RecordDef<ImagePackIndexEntry>& json_record_def(const ImagePackIndexEntry*);
const json::RecordDef<ImagePackIndex>& json_record_def(const ImagePackIndex*);

// One value at the reader's position each (an object or a positional array); nothing after it
// is read.
engine_error::Result<ImagePackIndex> deserialize_image_pack_index(json::Reader& r);
engine_error::Result<ImagePackIndexEntry> deserialize_image_pack_index_entry(json::Reader& r);

// One whole document (after any sealed buffer was opened): one value, then only white space.
engine_error::Result<ImagePackIndex> parse_image_pack_index(std::string_view bytes);

}  // namespace qs::records::image_records
