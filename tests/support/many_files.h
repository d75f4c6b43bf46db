// A plain repository holding one snapshot of many small files, shaped like a home folder: about
// 30 files per folder, folders nested in a tree of eight children each, files of 0 to 63 bytes
// whose contents repeat (so the one pack stays small). For tests and measurements of the
// per-file cost of a restore. Test-only code.
#pragma once

#include <cstddef>
#include <filesystem>

#include "support/restore_fixture.h"

namespace qs::test {

struct ManyFilesShape {
  size_t files = 0;
  size_t folders = 0;
  uint64_t bytes = 0;
};

// Writes the repository at `root`; its snapshot id is k_restore_snapshot_id.
ManyFilesShape write_many_files_repository(const std::filesystem::path& root, size_t file_count);

}  // namespace qs::test
