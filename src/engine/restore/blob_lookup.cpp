#include "restore/blob_lookup.h"

#include <algorithm>

#include "hashing/keyed_text.h"
#include "pack/pack.h"
#include "pack_index/resolve.h"
#include "util/worker_pool.h"

namespace qs::restore::blob_lookup {

size_t pack_test_workers(size_t n) { return std::min<size_t>(std::max<size_t>(n, 1), 32); }

engine_error::Result<bool> pack_exists(const store::RepositoryStore& store,
                                       std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return false;
  return store::repo_store::object_exists(store, *key);
}

engine_error::Result<bool> check_packs_exist(const store::RepositoryStore& store,
                                             const pack_index::BlobLocationMap& locations) {
  if (locations.empty()) return true;
  if (locations.size() == 1) return pack_exists(store, *(*locations.begin()).second.pack_id);
  std::vector<std::string_view> packs;
  hashing::KeyedTextSet seen;
  for (const auto& [hash, location] : locations) {
    if (seen.insert(*location.pack_id).second) packs.push_back(*location.pack_id);
  }
  size_t workers = store.backend->storage_traits().remote ? pack_test_workers(packs.size()) : 1;
  return util::worker_pool::run(workers, packs.size(), [&](size_t i) -> engine_error::Result<bool> {
    return pack_exists(store, packs[i]);
  });
}

engine_error::Result<pack_index::BlobLocationMap> resolve_chunk_locations(
    const store::RepositoryStore& store, const pack_index::WantedKeys& required,
    IndexDatabase database) {
  if (required.empty()) return pack_index::BlobLocationMap{};
  if (required.size() == 1) {
    std::string hash;
    required.for_each_text([&](std::string_view text) { hash = text; });
    if (database) {
      auto found = QS_TRY(index::lookup_one_blob_location(database->get(), hash));
      if (found) {
        bool present = QS_TRY(pack_exists(store, *found->pack_id));
        if (present) {
          pack_index::BlobLocationMap map;
          map.insert_if_absent(hash, std::move(*found));
          return map;
        }
      }
    }
    auto location = QS_TRY(pack_index::resolve_blob_location(store, hash));
    pack_index::BlobLocationMap map;
    if (location) map.insert_if_absent(hash, std::move(*location));
    return map;
  }
  if (!database) return pack_index::resolve_blob_locations(store, required);
  pack_index::BlobLocationMap map = QS_TRY(index::lookup_blob_locations_in_batches(database->get(), required));
  bool present = QS_TRY(check_packs_exist(store, map));
  // One absent pack discredits every answer of the database, not only its own.
  if (!present) map = pack_index::BlobLocationMap{};
  if (map.empty()) return pack_index::resolve_blob_locations(store, required);
  if (map.size() == required.size()) return map;
  pack_index::WantedKeys missing;
  required.for_each_text([&](std::string_view hash) {
    if (!map.contains(hash)) missing.add(hash);
  });
  pack_index::BlobLocationMap rest = QS_TRY(pack_index::resolve_blob_locations(store, missing));
  for (const auto& [hash, location] : rest) map.insert_if_absent(hash, location);
  return map;
}

}  // namespace qs::restore::blob_lookup
