/*
 * Lists every key under `index/` and parses each listed shard's records into one shared map; the
 * first error from any step ends the load, so a partial map is not returned.
 */
#include "index/durable_index.h"

#include "pack_index/record_load.h"
#include "pack_index/shard.h"

namespace qs::index {

engine_error::Result<pack_index::BlobLocationMap> load_blob_map_from_durable_index(
    const store::RepositoryStore& store) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "index/"));
  pack_index::BlobLocationMap map;
  for (const auto& key : keys) {
    auto identity = QS_TRY(pack_index::parse_shard_key(key));
    // A key that parses without error but yields no identity is passed over.
    if (!identity) continue;
    pack_index::OpenedShard shard = QS_TRY(pack_index::open_shard(store, *identity, pack_index::ShardRoad::stream_when_local));
    QS_CHECK(pack_index::with_shard_reader(
        shard, [&](json::Reader& r) { return pack_index::record_load::load_all_locations(r, map); }));
  }
  return map;
}

}  // namespace qs::index
