// restore_driver: one whole restore of a selection of a snapshot's entries into a target, as one
// RestoreOperation object whose steps (prove, write, report) are its methods; and the restore report's
// name, storage and failure sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore/file_jobs.h"
#include "restore/paths.h"
#include "restore/restore_environment.h"
#include "restore/restore_preview.h"
#include "restore_target/target_roots.h"
#include "restore/restore_records.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_reader/restore_reader.h"

namespace qs::restore {

// Whether the report lists an entry for every previewed item. A caller that only prints the
// report's counts omits them, so the run does not hold an entry per file of the selection.
enum class ReportEntries { listed, omitted };

// Whether the restore removes the staging files of exited processes from the folders it writes
// into, or its caller has swept the whole target before (the extract command, before its gate).
enum class StagingSweep { here, done_by_caller };

// Whether the report is stored in the repository, or the front end only prints it.
enum class ReportStorage { printed_only, in_repository };

struct RestoreOptions {
  // Where and how the selection lands, as the preview of this restore takes it.
  restore_preview::PreviewOptions preview_options;
  FileMetadata file_metadata = FileMetadata::leave;
  ReportEntries report_entries = ReportEntries::listed;
  StagingSweep staging_sweep = StagingSweep::here;
};

inline constexpr std::string_view k_restore_operation = "restore";

// The steps of a restore that take time before and around its files, told to whoever shows them
// as each begins (on the caller's thread): the preview's pass over the selected entries, with
// their count in `files_total` (the hooks' `entries_read` then tells how many were read); the
// checks and the plan under the lock; the folder pass; and the file jobs with the files and bytes
// they will write (whose progress the ProgressHook then tells).
enum class RestoreStep { previewing, planning, creating_folders, writing_files };
struct RestoreStepStart {
  RestoreStep step = RestoreStep::planning;
  uint64_t files_total = 0;
  uint64_t bytes_total = 0;
};
using RestoreStepHook = std::function<void(const RestoreStepStart&)>;

// What the caller is told as a run goes, and asked whether to stop; each hook optional. The run
// keeps them as one value, so that a hook added here reaches the run without another line.
struct RestoreHooks {
  ProgressHook progress = {};
  RestoreStepHook step = {};
  restore_preview::EntriesRead entries_read = {};
  StopHook stop = {};
};

// One restore: what it reads, which items it restores where, and how. The run takes its own copy
// of the selection, target and options, and the entries are handed over to it; the repository and
// the snapshot's head are the caller's, and outlive the run.
struct RestoreRequest {
  const restore_reader::RestoreReader& repository;
  // The snapshot's head (every field but its entries; a whole snapshot serves as well).
  const records::repo_records::Snapshot& snapshot;
  // The entries to restore from: a loaded snapshot's (LoadedEntries) or compact ones.
  std::unique_ptr<const restore_entries::SnapshotEntries> entries;
  // Resolved once by the caller under options.preview_options.placement, and handed on to every
  // step of the run.
  paths::ResolvedSelection selection;
  const std::optional<std::filesystem::path>& target;
  RestoreOptions options = {};
  RestoreHooks hooks = {};
  ReportStorage report_storage = ReportStorage::printed_only;
};

// A restore run, from its request to its report. It owns what its steps hand to each other: the
// entries (with the snapshot rebuilt whole for options that read it so), the preview, the file
// jobs, the chunk locations, the folders to create and the target roots. Whatever borrows from the
// entries (the compact preview items, the jobs, the location map's chunk keys) is declared after
// them and so goes before them.
//
// run() holds the repository's exclusive lock for the operation "restore" from its first step
// until it returns, previews the selection under that lock (unless preview() was taken first),
// plans, runs every preflight proof before the first folder is created, binds the restore roots,
// creates the folders, runs the file jobs, applies folder metadata when asked, and assembles the
// RestoreReport. A run whose file jobs recorded a failure ends with an error that counts the fully
// verified files; a cancelled run returns its report; a completed one also reports the
// restore_completed telemetry event.
//
// Memory, in the order it is released (a restore of a million files peaks at the preview, again
// at the checks that hold something of every file, and again in the file jobs' threads):
//   prove: a report that lists no entry keeps only the preview's folder items once the jobs are
//          planned, and none once the folders' texts are made; the planned-target check's claim per
//          file ends before the checks after it; the previewed chunk locations move into the
//          run's location map.
//   write: the target root paths move into the opened roots; the folders' texts go after the
//          folder pass, and the freed memory is returned to the system before the file jobs'
//          threads start; the location map goes once the files are written.
//   report: the target roots close once the report is stored.
//
// One thread at a time; the folder pass and the file jobs start and join their own scoped workers.
class RestoreOperation {
 public:
  explicit RestoreOperation(RestoreRequest request);
  RestoreOperation(const RestoreOperation&) = delete;
  RestoreOperation& operator=(const RestoreOperation&) = delete;

  // Previews the selection before the run's lock, for a caller that decides on the preview before
  // anything is written (the counts and verdict are complete; the items are those the run keeps).
  // run() then takes it instead of previewing again, and proves again what may have changed
  // since: the packs the preview found must still exist under the lock, and a file that appeared
  // at a target it would create fails that file's job, as any file in the way of a created file
  // does; it is neither replaced nor skipped.
  engine_error::Result<std::reference_wrapper<const RestorePreview>> preview();
  // The entries the run reads.
  const restore_entries::SnapshotEntries& entries() const { return source_.entries(); }

  // Takes the lock and runs the steps. Once: a second call is refused with an error and does
  // nothing.
  engine_error::Result<RestoreReport> run();

 private:
  // What the run was asked to do and how: fixed from its request to its report. The state in
  // flight, which the steps hand to each other, is the members after it.
  struct Settings {
    paths::ResolvedSelection selection;
    std::optional<std::filesystem::path> target;
    RestoreOptions options;
    RestoreHooks hooks;
    ReportStorage report_storage;
    // Every setting the run takes from the environment, read once.
    RestoreEnvironment environment;
  };

  restore_preview::ItemList item_list() const;
  bool lists_entries() const { return settings_.options.report_entries == ReportEntries::listed; }
  engine_error::Result<void> prove();
  engine_error::Result<void> write();
  engine_error::Result<RestoreReport> report();

  const restore_reader::RestoreReader& repository_;
  const Settings settings_;
  bool ran_ = false;
  // The one handle on the entries; everything below that borrows from them goes first.
  restore_preview::RestoreSource source_;
  std::string started_at_;
  // The restore root, resolved with the preview.
  std::filesystem::path root_;
  std::optional<RestorePreview> preview_;
  FileJobList jobs_;
  std::vector<std::filesystem::path> target_root_paths_;
  std::vector<restore_entries::TargetPath> folders_;
  pack_index::BlobLocationMap locations_;
  std::unique_ptr<restore_target::RestoreTargetRoots> roots_;
  FileJobsOutcome outcome_;
  // Its failure and folder-metadata fields, from the writing.
  RestoreReport written_;
};

// A run of `request` without a gate before it.
engine_error::Result<RestoreReport> run_restore(RestoreRequest request);

// "restore-YYYYMMDD-HHMMSS.mmm" of the current UTC time.
std::string restore_report_name();

// Stores the report under "restore-reports/{id}.json" (sealed in an encrypted repository) and
// sets its report_path first, so the stored report names itself.
engine_error::Result<void> write_restore_report(const restore_reader::RestoreReader& repository,
                                                RestoreReport& report);

std::string describe_restore_failure(uint64_t files_written, const std::optional<std::string>& failure_message,
                                     const std::string& report_path);

}  // namespace qs::restore
