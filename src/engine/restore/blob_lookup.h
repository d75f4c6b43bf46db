// blob_lookup: where every chunk a restore needs is stored, and whether the packs so named are
// present. The chunk hashes of a selection are gathered into a pack_index::WantedKeys, resolved
// to locations through the durable pack index (or an optional index database first; a single
// chunk is looked up alone), and the distinct packs of the
// result are tested for existence: one after the other on local storage, on up to 32 workers on
// remote storage. A chunk that no source places is not an error: it is absent from the map.
//
// When a damaged index shard keeps the durable index from being read, the locations are read
// from the packs themselves instead (each pack's identity proved, a damaged pack passed over as if
// it were missing), and the answer names that shard: data the packs still hold is restorable
// whatever became of its index. Any other failure to read the index is returned as it is.
//
// Threads: the lookups run on the caller's thread, except the remote pack test's scoped workers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "index/pack_index_database.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore::blob_lookup {

// A pack index database the lookups may ask first, when the caller has one; its answers are
// trusted only for packs that are present.
using IndexDatabase = std::optional<std::reference_wrapper<index::PackIndexDatabase>>;

// The locations a lookup found, and where the durable index could not be read.
struct ChunkLocations {
  pack_index::BlobLocationMap map;
  // "index/<id>.json": the damaged shard for whose sake the locations were read from the packs.
  std::optional<std::string> damaged_shard;
};

engine_error::Result<ChunkLocations> resolve_chunk_locations(const store::RepositoryStore& store,
                                                             const pack_index::WantedKeys& required,
                                                             IndexDatabase database = std::nullopt);
engine_error::Result<bool> check_packs_exist(const store::RepositoryStore& store,
                                             const pack_index::BlobLocationMap& locations);
engine_error::Result<bool> pack_exists(const store::RepositoryStore& store,
                                       std::string_view pack_id);
// The workers of the remote pack test for `n` distinct packs.
size_t pack_test_workers(size_t n);

}  // namespace qs::restore::blob_lookup
