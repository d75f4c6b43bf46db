// Bound folders of the object store: the objects root and its two-level shard folders, opened
// as directory descriptors without following links, and whole reads of one regular child.
//
// These sit beside the repository root binding of store/bound.h in the same namespace: both
// descend to a folder one component at a time from a descriptor, so that a folder swapped for
// a link or moved by path cannot redirect a read.
//
// Thread safety: no state; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"

namespace qs::store::bound {

// Binds a folder. Create::no opens the folder itself, refusing a link or a non-folder.
// Create::yes finds the nearest existing ancestor of the absolute path (its creation anchor),
// which must be a real folder, and descends from it creating each missing folder.
engine_error::Result<fs::BoundDirectory> open_bound_directory(const std::filesystem::path& path,
                                                              fs::confined_fs::Create create);

// The folder `<objects root>/<n0n1>/<n2n3>` of a stored name: the objects root bound, then the
// two shard components descended from its descriptor.
engine_error::Result<fs::BoundDirectory> open_object_shard_directory(
    const std::filesystem::path& objects_root, std::string_view stored_name, fs::confined_fs::Create create);

}  // namespace qs::store::bound
