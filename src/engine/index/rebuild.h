// The blob map read from the packs themselves, for a repository whose durable index is missing
// or unusable. Reads only; one thread's work.
#pragma once

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "store/repo_store/repository_store.h"

namespace qs::index {

// Every blob of every stored pack, read from the packs themselves (listing order of `packs/`).
engine_error::Result<pack_index::BlobLocationMap> rebuild_blob_map_from_packs(
    const store::RepositoryStore& store);

}  // namespace qs::index
