// blob_lookup: where every chunk a restore needs is stored, and whether the packs so named are
// present. The chunk hashes of a selection are gathered into a RequiredChunkSet (none, one, or a
// set, so the common single-chunk case allocates no set), resolved to locations through the
// durable pack index (or an optional index database first), and the distinct packs of the
// result are tested for existence: one after the other on local storage, on up to 32 workers on
// remote storage. A chunk that no source places is not an error: it is absent from the map.
//
// Threads: the lookups run on the caller's thread, except the remote pack test's scoped workers.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "index/pack_index_database.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore {

// The distinct chunk hashes a selection needs: none (monostate), one (a text), or a set of two or
// more.
struct RequiredChunkSet {
  std::variant<std::monostate, std::string, pack_index::HashSet> value;

  bool is_none() const { return value.index() == 0; }
  size_t size() const;
  // Adds one hash, turning a single value into a set at the first different hash.
  void add(std::string_view hash, size_t expected_more = 0);
};

}  // namespace qs::restore

namespace qs::restore::blob_lookup {

using restore::RequiredChunkSet;

engine_error::Result<pack_index::BlobLocationMap> resolve_chunk_locations(
    const store::RepositoryStore& store, const RequiredChunkSet& required,
    index::PackIndexDatabase* database);
// The same for a set of keys from the durable pack index alone.
engine_error::Result<pack_index::BlobLocationMap> resolve_chunk_locations(const store::RepositoryStore& store,
                                                                          const pack_index::WantedKeys& required);
engine_error::Result<bool> check_packs_exist(const store::RepositoryStore& store,
                                             const pack_index::BlobLocationMap& locations);
engine_error::Result<bool> pack_exists(const store::RepositoryStore& store,
                                       std::string_view pack_id);
// The workers of the remote pack test for `n` distinct packs.
size_t pack_test_workers(size_t n);

}  // namespace qs::restore::blob_lookup
