#include "restore/snapshot_checks.h"

#include <algorithm>

namespace qs::restore::snapshot_checks {

restore::RequiredChunkSet distinct_entry_chunk_hashes(
    const std::vector<const records::repo_records::ManifestEntry*>& entries) {
  restore::RequiredChunkSet out;
  for (const auto* entry : entries) {
    if (!entry->chunks) continue;
    const auto& chunks = *entry->chunks;
    for (size_t i = 0; i < chunks.size(); ++i) {
      out.add(chunks[i].hash, std::max(entries.size(), chunks.size() - i));
    }
  }
  return out;
}

bool locations_cover_hashes(const restore::RequiredChunkSet& required,
                            const pack_index::BlobLocationMap& locations) {
  switch (required.value.index()) {
    case 0: return true;
    case 1: return locations.contains(std::get<1>(required.value));
    default: {
      const auto& set = std::get<2>(required.value);
      if (locations.size() != set.size()) return false;
      return std::all_of(set.begin(), set.end(), [&](const std::string& h) { return locations.contains(h); });
    }
  }
}

restore::RequiredChunkSet distinct_job_chunk_hashes(const restore::FileJobList& jobs) {
  restore::RequiredChunkSet out;
  for (const auto& job : jobs) {
    if (!job.chunks) continue;
    const restore_entries::JobChunkList& chunks = *job.chunks;
    for (size_t i = 0; i < chunks.size(); ++i) {
      out.add(chunks[i].hash, std::max(jobs.size(), chunks.size() - i));
    }
  }
  return out;
}

}  // namespace qs::restore::snapshot_checks
