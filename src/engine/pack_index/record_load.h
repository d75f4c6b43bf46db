// The readers that load many locations from one shard: the whole-map reader (every blob of every
// record, read as whole PackIndexRecords in either form) and the set reader (only the wanted
// hashes, read element by element from record objects). Both add with the first-location-wins
// rule. Each call is one thread's work on its own Reader; a PackPresence belongs to one lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "pack_index/blob_location.h"
#include "json/reader.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"

namespace qs::pack_index::record_load {

// Whether a pack is present, asked of `ask` once per pack for a whole lookup (every shard it
// reads) and remembered.
class PackPresence {
 public:
  using Ask = std::function<engine_error::Result<bool>(const std::string& pack_id)>;
  explicit PackPresence(Ask ask) : ask_(std::move(ask)) {}
  engine_error::Result<bool> present(const std::shared_ptr<const std::string>& pack_id);

 private:
  Ask ask_;
  hashing::KeyedTextMap<bool> known_;
  // The blobs of one record arrive together: its pack is answered without a lookup. The pointer
  // is held, so that no later record's id can take its address.
  std::shared_ptr<const std::string> last_;
  bool last_present_ = false;
};

// Every record of the shard at `r` into `map`; every record is checked before its blobs are added.
engine_error::Result<void> load_all_locations(json::Reader& r, BlobLocationMap& map);

// The locations of the wanted hashes into `map` (shared by all shards of one call); once the map
// holds as many entries as `wanted`, the rest of the shard is passed over.
engine_error::Result<void> load_wanted_locations(json::Reader& r, const WantedKeys& wanted,
                                                 BlobLocationMap& map);
// As load_wanted_locations, keeping only locations in a pack that `presence` finds present: a
// wanted hash whose location lies in a missing pack is passed over there and taken from the next
// location met in a present pack. The map's keys thus end with the first location, in the order
// the shards are read and then document order, that lies in a present pack, in one pass over the
// shards whatever the number of missing packs or blobs. Presence is asked only for the pack of a
// wanted hash the map lacks. An error of the question ends the read and is returned unchanged.
engine_error::Result<void> load_present_locations(json::Reader& r, const WantedKeys& wanted,
                                                  PackPresence& presence, BlobLocationMap& map);

}  // namespace qs::pack_index::record_load
