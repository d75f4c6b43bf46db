// Loading the whole durable pack index into one BlobLocationMap, for verification: every shard
// beneath `index/` is proved against its name, unsealed when the store holds keys, and each of its
// records is checked before its blobs are added. A shard of an unkeyed store on a local folder is
// hashed and then parsed from the file in small reads rather than held whole (one shard can index
// a million blobs); any other shard is read whole. Runs on the calling thread.
#pragma once

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "store/repo_store/repository_store.h"

namespace qs::index {

engine_error::Result<pack_index::BlobLocationMap> load_blob_map_from_durable_index(
    const store::RepositoryStore& store);

}  // namespace qs::index
