/*
 * Gathers the chunk hashes that entries or jobs need, tests whether blob locations cover them, and
 * looks for entries nested beneath a file or a link. Entries and jobs without a chunk list add no
 * hashes.
 */
#include "restore/snapshot_checks.h"

namespace qs::restore::snapshot_checks {

pack_index::WantedKeys distinct_entry_chunk_hashes(
    const std::vector<const records::repo_records::ManifestEntry*>& entries) {
  pack_index::WantedKeys out;
  for (const auto* entry : entries) {
    if (!entry->chunks) continue;
    for (const auto& chunk : *entry->chunks) out.add(chunk.hash);
  }
  return out;
}

bool locations_cover_hashes(const pack_index::WantedKeys& required,
                            const pack_index::BlobLocationMap& locations) {
  // For two or more hashes the counts must match, so two required and three located fails at once.
  // A single required hash accepts extra locations.
  if (required.size() > 1 && locations.size() != required.size()) return false;
  bool covered = true;
  // The visit cannot stop early; once `covered` is false, the short circuit skips the remaining
  // lookups.
  required.for_each_text([&](std::string_view hash) { covered = covered && locations.contains(hash); });
  return covered;
}

pack_index::WantedKeys distinct_job_chunk_hashes(const restore::FileJobList& jobs) {
  pack_index::WantedKeys out;
  for (const auto& job : jobs) {
    if (!job.chunks) continue;
    const restore_entries::JobChunkList& chunks = *job.chunks;
    for (size_t i = 0; i < chunks.size(); ++i) out.add(chunks[i].hash);
  }
  return out;
}

engine_error::Result<std::optional<restore_reader::snapshot_checks::NestedEntry>> first_nested_entry(
    const restore_entries::SnapshotEntries& entries) {
  // The entries are walked at least once: `add` sees each in order, then `finish` receives a
  // callback that can walk them again. Both walks share `scratch`.
  restore_reader::snapshot_checks::NestedEntryCheck check;
  records::repo_records::ManifestEntry scratch;
  for (size_t i = 0; i < entries.size(); ++i) check.add(entries.entry(i, scratch));
  return check.finish([&](const auto& each) {
    for (size_t i = 0; i < entries.size(); ++i) each(entries.entry(i, scratch));
    return engine_error::success();
  });
}

}  // namespace qs::restore::snapshot_checks
