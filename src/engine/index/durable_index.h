// Loading the whole durable pack index into one BlobLocationMap, for verification: every shard
// beneath `index/` is read whole, proved against its name, unsealed when the store holds keys,
// and each of its records is checked before its blobs are added. Runs on the calling thread.
#pragma once

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "store/repository_store.h"

namespace qs::index {

engine_error::Result<pack_index::BlobLocationMap> load_blob_map_from_durable_index(
    const store::RepositoryStore& store);

}  // namespace qs::index
