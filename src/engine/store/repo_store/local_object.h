// Opening the local file of a repository object as the local backend's own reads do: relative to
// the store's folder with a symbolic link refused in every component (so no folder on the way can
// lead out of the repository), without waiting on a FIFO, and regular files only. For the readers
// that keep a pack or shard file open and read it themselves.
//
// Thread safety: no state; callable from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "engine_error/result.h"
#include "platform/platform.h"
#include "store/repo_store/repository_store.h"

namespace qs::store::repo_store {

// The object's file opened for reading; nothing when the backend keeps no local files (or
// refuses the key). A link anywhere on the way, or anything but a regular file, fails with the
// `Io` error "file component is a reparse point or non-file" (invalid input).
engine_error::Result<std::optional<platform::Fd>> open_local_object(const RepositoryStore& store,
                                                                    std::string_view key);

}  // namespace qs::store::repo_store
