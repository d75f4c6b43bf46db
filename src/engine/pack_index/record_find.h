// The single reader: finds the first location of one wanted hash in one shard, passing over the
// blobs of excluded packs and, once found, everything else (still parsed). One thread's work.
#pragma once

#include <optional>
#include <string_view>

#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "pack_index/blob_location.h"
#include "json/reader.h"
#include "pack_index/shard.h"

namespace qs::pack_index::record_find {

// Fills `slot` when it is empty and the shard at `r` places `hash` in a pack not in `excluded`.
engine_error::Result<void> find_location(json::Reader& r, std::string_view hash,
                                         const hashing::KeyedTextSet& excluded,
                                         std::optional<BlobLocation>& slot);

}  // namespace qs::pack_index::record_find
