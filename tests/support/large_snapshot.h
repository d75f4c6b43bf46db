// A repository with one large snapshot shaped like a home folder: many small files, about 30 to a
// folder, folders up to 8 levels deep, long names with non-ASCII letters. The files share a few
// distinct contents (0 to 8 KiB, one chunk each) stored in one pack with its index shard, so the
// snapshot can be listed, searched, verified and extracted; the manifest is written directly
// (not through the record writer) so that a million entries take seconds. Test-only code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/repo_writer.h"

namespace qs::test {

struct LargeSnapshotShape {
  uint64_t files = 200000;
  uint32_t files_per_folder = 30;
  uint32_t distinct_contents = 8;
  std::string snapshot_id = "20260101-000000";
  std::string source_path = "/home/ada";
  // Names of top-level folders in place of the nested ones: folder i is folder_names[i], and
  // there is a name for every folder.
  std::vector<std::string> folder_names;
};

struct LargeSnapshot {
  std::filesystem::path root;
  std::string snapshot_id;
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t manifest_bytes = 0;  // plaintext
};

// The nested folder (its relative path) numbered `folder_index`, and the relative path of file
// `file_index`.
std::string large_snapshot_folder(uint64_t folder_index);
std::string large_snapshot_file(const LargeSnapshotShape& shape, uint64_t file_index);
// The content of file `index`.
std::string large_snapshot_content(const LargeSnapshotShape& shape, uint64_t file_index);

// Writes the repository at `root` (created if needed).
LargeSnapshot write_large_snapshot(const std::filesystem::path& root, const LargeSnapshotShape& shape,
                                   RepoWriter::Options options = {});

}  // namespace qs::test
