// The restore-side lookups over the durable pack index: the locations of a set of blob hashes, or
// of one, in packs that are present in the store. Unkeyed local shards are streamed from their
// files; all others are read whole. Nothing is kept between calls; the store is only read, so
// calls on several threads at once are safe.
//
// Each lookup comes in two forms: one that fails at a damaged shard as at any other failure, and
// one (`locate_`) that answers the first damaged shard it meets instead, for a caller that can
// place the blobs without the index.
#pragma once

#include <optional>
#include <string_view>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack_index {

// The requested hashes that the index places in a present pack (the others are absent). Each
// ends with its first location, in listing and then document order, in a present pack; the
// shards are read once, however many packs are missing.
engine_error::Result<BlobLocationMap> resolve_blob_locations(const store::RepositoryStore& store,
                                                             const WantedKeys& wanted);
engine_error::Result<OrDamagedShard<BlobLocationMap>> locate_blob_locations(const store::RepositoryStore& store,
                                                                            const WantedKeys& wanted);

// The location of one blob in a present pack; missing packs are excluded and the index rescanned.
engine_error::Result<std::optional<BlobLocation>> resolve_blob_location(
    const store::RepositoryStore& store, std::string_view hash);
engine_error::Result<OrDamagedShard<std::optional<BlobLocation>>> locate_blob_location(
    const store::RepositoryStore& store, std::string_view hash);

}  // namespace qs::pack_index
