// The blob map read from the packs themselves, for a repository whose durable index is missing
// or unusable. Reads only; one thread's work.
#pragma once

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "pack_index/wanted_keys.h"
#include "store/repo_store/repository_store.h"

namespace qs::index {

// Every blob of every stored pack, read from the packs themselves (listing order of `packs/`).
engine_error::Result<pack_index::BlobLocationMap> rebuild_blob_map_from_packs(
    const store::RepositoryStore& store);

// The locations of the wanted blobs alone, read from the packs as rebuild_blob_map_from_packs
// reads them (each pack's identity proved first), for a restore that cannot read the durable
// index; the packs are read only until every wanted blob is placed. A damaged pack (its bytes do
// not hash to its name, or neither reader opens it) is passed over, so that its blobs stay
// unplaced as a missing pack's would and the restore of every other file goes on. A failure to
// read a pack (the disk, the open-files limit) still ends the rebuild with its error.
engine_error::Result<pack_index::BlobLocationMap> rebuild_wanted_locations_from_packs(
    const store::RepositoryStore& store, const pack_index::WantedKeys& wanted);

}  // namespace qs::index
