// snapshot_checks: the distinct chunk hashes a restore needs, gathered from manifest entries or
// from file jobs, and whether a set of blob locations places every one of them; the first entry
// of a restore's entries that lies beneath a file or a link. Pure; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "pack_index/blob_location.h"
#include "pack_index/wanted_keys.h"
#include "records/repo/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore/plan.h"
#include "restore_reader/snapshot_checks.h"
#include "restore_entries/snapshot_entries.h"

namespace qs::restore::snapshot_checks {

pack_index::WantedKeys distinct_entry_chunk_hashes(
    const std::vector<const records::repo_records::ManifestEntry*>& entries);
// Whether the locations place every required hash; for two or more, and no other.
bool locations_cover_hashes(const pack_index::WantedKeys& required,
                            const pack_index::BlobLocationMap& locations);
pack_index::WantedKeys distinct_job_chunk_hashes(const restore::FileJobList& jobs);
// The first file or link of `entries` (in their order) with an entry beneath it, and the first
// entry beneath it; nothing when there is none.
engine_error::Result<std::optional<restore_reader::snapshot_checks::NestedEntry>> first_nested_entry(
    const restore_entries::SnapshotEntries& entries);

}  // namespace qs::restore::snapshot_checks
