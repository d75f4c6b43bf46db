/*
 * Places each wanted chunk in a pack, asking the caller's database first when there is one and the
 * durable index for what that leaves open. A database answer counts only once its packs are found
 * in storage; index answers are returned without that test. A damaged shard turns an index lookup
 * into a read of the packs, and its key travels out with the result. One hash takes a shorter path
 * at both sources, without a batch.
 */
#include "restore/blob_lookup.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "hashing/keyed_text.h"
#include "index/rebuild.h"
#include "pack/pack.h"
#include "pack_index/resolve.h"
#include "util/worker_pool.h"

namespace qs::restore::blob_lookup {

// Clamps to 1 through 32: no packs still gives one worker, 5 packs give 5, 100 give 32.
size_t pack_test_workers(size_t n) { return std::min<size_t>(std::max<size_t>(n, 1), 32); }

engine_error::Result<bool> pack_exists(const store::RepositoryStore& store,
                                       std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  // An id that yields no storage key counts as an absent pack, not as an error.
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
    // Many chunks can share a pack, so 1000 locations in 3 packs cost 3 tests. The views borrow
    // the ids reached through `locations`, which must stay unchanged until the pool ends.
    if (seen.insert(*location.pack_id).second) packs.push_back(*location.pack_id);
  }
  size_t workers = store.backend->storage_traits().remote ? pack_test_workers(packs.size()) : 1;
  // A false from one item stops the pool, so one absent pack ends the test early.
  return util::worker_pool::run(workers, packs.size(), [&](size_t i) -> engine_error::Result<bool> {
    return pack_exists(store, packs[i]);
  });
}

namespace {

// The packs' own locations of `required`, for a durable index that `damaged` keeps from answering.
engine_error::Result<ChunkLocations> from_packs(const store::RepositoryStore& store,
                                                const pack_index::WantedKeys& required,
                                                pack_index::DamagedShard damaged) {
  pack_index::BlobLocationMap map = QS_TRY(index::rebuild_wanted_locations_from_packs(store, required));
  return ChunkLocations{std::move(map), std::move(damaged.key)};
}

// The durable index's locations of `required`, or the packs' when a damaged shard keeps the index
// from answering.
engine_error::Result<ChunkLocations> from_index(const store::RepositoryStore& store,
                                                const pack_index::WantedKeys& required) {
  if (required.size() != 1) {
    auto located = QS_TRY(pack_index::locate_blob_locations(store, required));
    if (auto* damaged = std::get_if<pack_index::DamagedShard>(&located)) {
      return from_packs(store, required, std::move(*damaged));
    }
    return ChunkLocations{std::move(std::get<pack_index::BlobLocationMap>(located)), std::nullopt};
  }
  std::string hash;
  required.for_each_text([&](std::string_view text) { hash = text; });
  auto located = QS_TRY(pack_index::locate_blob_location(store, hash));
  if (auto* damaged = std::get_if<pack_index::DamagedShard>(&located)) {
    return from_packs(store, required, std::move(*damaged));
  }
  ChunkLocations found;
  // No location is a valid answer: the map stays empty and the call still succeeds.
  if (auto& location = std::get<std::optional<pack_index::BlobLocation>>(located)) {
    found.map.insert_if_absent(hash, std::move(*location));
  }
  return found;
}

}  // namespace

engine_error::Result<ChunkLocations> resolve_chunk_locations(const store::RepositoryStore& store,
                                                             const pack_index::WantedKeys& required,
                                                             IndexDatabase database) {
  if (required.empty()) return ChunkLocations{};
  if (required.size() == 1) {
    if (database) {
      std::string hash;
      required.for_each_text([&](std::string_view text) { hash = text; });
      auto found = QS_TRY(index::lookup_one_blob_location(database->get(), hash));
      // A miss and a hit whose pack is gone both fall through to the durable index.
      if (found) {
        bool present = QS_TRY(pack_exists(store, *found->pack_id));
        if (present) {
          ChunkLocations one;
          one.map.insert_if_absent(hash, std::move(*found));
          return one;
        }
      }
    }
    return from_index(store, required);
  }
  if (!database) return from_index(store, required);
  pack_index::BlobLocationMap map = QS_TRY(index::lookup_blob_locations_in_batches(database->get(), required));
  bool present = QS_TRY(check_packs_exist(store, map));
  // One absent pack discredits every answer of the database, not only its own.
  if (!present) map = pack_index::BlobLocationMap{};
  // Empty after a miss on every hash or after the discard above; either way the index is asked for
  // the full set.
  if (map.empty()) return from_index(store, required);
  if (map.size() == required.size()) return ChunkLocations{std::move(map), std::nullopt};
  // With 10 hashes wanted and 7 placed by the database, only the other 3 go to the index.
  pack_index::WantedKeys missing;
  required.for_each_text([&](std::string_view hash) {
    if (!map.contains(hash)) missing.add(hash);
  });
  ChunkLocations rest = QS_TRY(from_index(store, missing));
  for (const auto& [hash, location] : rest.map) map.insert_if_absent(hash, location);
  return ChunkLocations{std::move(map), std::move(rest.damaged_shard)};
}

}  // namespace qs::restore::blob_lookup
