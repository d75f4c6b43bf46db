// file_system_sync: making a whole file system durable at once, for a writer of many files that
// would otherwise flush each of them (the restore's batches). Part of the platform layer.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include "engine_error/result.h"
#include "platform/fd.h"

namespace qs::platform {

// Writes every dirty file and folder of the file system holding `fd` to its device and waits for
// them (syncfs(2)); the fault seam takes it for an fsync, the call count counts it apart. The
// error answered is the first write error the file system met since `fd` was opened (and not yet
// reported through `fd`): open a fresh descriptor before the writes whose failure must be seen.
engine_error::Result<void> sync_file_system(const Fd& fd);
// Whether sync_file_system can stand in for flushing each file of the file system holding `fd`:
// a local file system known to flush everything on syncfs (ext2/3/4, XFS, Btrfs, F2FS, tmpfs), on a
// kernel whose syncfs reports write errors (Linux 5.8 and later). Network file systems, FUSE and
// anything unknown answer false. Failures of the look answer false as well.
bool file_system_sync_covers_files(const Fd& fd);

}  // namespace qs::platform
