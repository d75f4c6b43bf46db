// preflight: the proofs a restore needs before it creates its first folder: the target volumes
// have room for what will be written, every file stored as one whole legacy object has that
// object present and intact, and every chunk of every chunked file resolves to a location in a
// present pack with the length the snapshot records. Each check stops at its first problem with
// one sentence; nothing has been written then.
//
// Runs on the caller's thread. The chunk lookups of the preview are here too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "restore/blob_lookup.h"
#include "destination_kind/destination_probe.h"
#include "restore/plan.h"
#include "restore/preview_items.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_reader/restore_reader.h"

namespace qs::restore::preflight {

// How a folder's free space and volume are read; the destination probes unless a test says
// otherwise.
struct FolderProbes {
  std::function<std::optional<destination_kind::destination_probe::FolderFreeSpace>(
      const std::filesystem::path&)>
      free_space;
  std::function<engine_error::Result<std::string>(const std::filesystem::path&)> volume_identity;
};

inline constexpr size_t k_legacy_read_block = 1048576;

// Returns the notes on capacities that could not be measured.
engine_error::Result<std::vector<std::string>> check_free_space(
    const std::vector<restore::CapacityRequirement>& needs);
engine_error::Result<std::vector<std::string>> check_free_space(
    const std::vector<restore::CapacityRequirement>& needs, const FolderProbes& probes);
engine_error::Result<void> check_legacy_objects(const restore_reader::RestoreReader& repository,
                                                const restore::FileJobList& jobs);
// Refuses a restore in which a name still to be created (a folder's or a file's) is longer than
// the file system that will hold it allows, or a file's folder cannot hold even a staging name cut
// to nothing of the file's name, before anything is written: "restore target name is too long for the target file system: {} ({} bytes; at
// most {} fit). No files were started."
engine_error::Result<void> check_target_name_lengths(
    const restore::FileJobList& jobs,
    const std::vector<std::filesystem::path>& folders);
// As above, with the folders as texts the caller keeps alive for the call.
engine_error::Result<void> check_target_name_lengths(
    const restore::FileJobList& jobs,
    const std::vector<std::string_view>& folders);
// A restore's refusal of a selected entry with a name longer than the file system under its
// target takes, decided as the snapshot's entries stream past: such an entry can never be
// restored there, and a snapshot of many long names would otherwise be kept whole until
// check_target_name_lengths refused the first. For a restore into a new location: the limit is
// measured once, before the first entry, where that check measures it (the nearest existing
// folder at or above the target); when it cannot be measured, every entry passes and the write
// reports what it finds. The names checked are those the restore creates beneath the target:
// the entry's path, less the selection base of a "selected item only" restore. Used by one thread.
class EntryNameCheck {
 public:
  EntryNameCheck(std::filesystem::path target, std::optional<std::string> selection_base);
  // Whether the entry is kept: false for the first entry with a name over the limit, which is
  // remembered, and for every entry after it (the restore is refused; nothing more is kept).
  bool passes(const records::repo_records::ManifestEntry& entry);
  // The refusal of the entry that did not pass, with check_target_name_lengths' sentence naming
  // its target up to the long name (beneath its source root's folder among `names`), once the
  // whole snapshot has been read and judged.
  engine_error::Result<void> verdict(const restore_target::SourceRootFolderNames& names) const;

 private:
  struct Refused {
    std::optional<std::string> source_root_id;
    std::string path;  // the entry's path up to the end of its long name
    uint64_t length = 0;
  };
  std::filesystem::path target_;
  std::optional<std::string> base_;
  std::optional<uint64_t> limit_;
  std::optional<Refused> refused_;
};
// The chunk locations the file jobs share.
engine_error::Result<pack_index::BlobLocationMap> resolve_chunks_to_packs(
    const restore_reader::RestoreReader& repository,
    const restore::FileJobList& jobs, blob_lookup::IndexDatabase database);
// As resolve_chunks_to_packs without an index database, taking the locations from those the
// restore's own preview read from the index moments before, under the same repository lock,
// instead of reading the index again; the packs are still proved present.
engine_error::Result<pack_index::BlobLocationMap> resolve_chunks_from_preview(
    const restore_reader::RestoreReader& repository,
    const restore::FileJobList& jobs, pack_index::BlobLocationMap previewed);

// The locations of the required chunks when every pack they name is present; none otherwise.
// They name the damaged index shard when they were read from the packs for its sake.
engine_error::Result<blob_lookup::ChunkLocations> lookup_required_blobs(
    const restore_reader::RestoreReader& repository, const pack_index::WantedKeys& required,
    blob_lookup::IndexDatabase database);
// lookup_required_blobs for the chunks of a preview's entries, without an index database. The
// map may read its keys from `entries`, which must outlive it.
engine_error::Result<blob_lookup::ChunkLocations> check_preview_chunks(
    const restore_reader::RestoreReader& repository,
    const std::vector<const records::repo_records::ManifestEntry*>& entries);
engine_error::Result<blob_lookup::ChunkLocations> check_preview_chunks(
    const restore_reader::RestoreReader& repository, const restore_entries::SnapshotEntries& entries,
    const restore_entries::EntryIndices& indices);

}  // namespace qs::restore::preflight
