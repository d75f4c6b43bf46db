// The readers that load many locations from one shard: the whole-map reader (every blob of every
// record, read as whole PackIndexRecords in either form) and the set reader (only the wanted
// hashes, read element by element from record objects). Both add with the first-location-wins
// rule. Each call is one thread's work on its own Reader.
#pragma once

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "json/reader.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"

namespace qs::pack_index::record_load {

// Every record of the shard at `r` into `map`; every record is checked before its blobs are added.
engine_error::Result<void> load_all_locations(json::Reader& r, BlobLocationMap& map);

// The locations of the wanted hashes into `map` (shared by all shards of one call); once the map
// holds as many entries as `wanted`, the rest of the shard is passed over.
engine_error::Result<void> load_wanted_locations(json::Reader& r, const WantedKeys& wanted,
                                                 BlobLocationMap& map);

}  // namespace qs::pack_index::record_load
