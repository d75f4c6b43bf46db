// plan: the file jobs of a restore, one per preview item that writes a file, each tied to the
// manifest entry whose content it restores. The preflight checks, the read planning, the staging
// of files and the file-job workers all work on these records. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore/restore_preview.h"

namespace qs::restore {

struct RestoreFileJob {
  std::filesystem::path target_path;
  std::string hash;
  std::optional<std::vector<records::repo_records::ChunkRef>>
      chunks;  // absent: one legacy object named by `hash`
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;  // carried, not applied
  RestoreItemAction action = RestoreItemAction::create_file;
};

}  // namespace qs::restore

namespace qs::restore::plan {

// Jobs in preview order; an item whose entry cannot be found yields no job.
std::vector<restore::RestoreFileJob> build_restore_plan(
    const records::repo_records::Snapshot& snapshot, const restore::RestorePreview& preview);

}  // namespace qs::restore::plan

namespace qs::restore::snapshot_checks {

restore::RequiredChunkSet distinct_job_chunk_hashes(const std::vector<restore::RestoreFileJob>& jobs);

}  // namespace qs::restore::snapshot_checks
