// restore_driver: one whole restore of a selection of a snapshot's entries into a target. It
// holds the repository's exclusive lock for the operation "restore" from its first step until it
// returns, previews the selection again under that lock, plans, runs every preflight proof before
// the first folder is created, binds the restore roots, creates the folders, runs the file jobs,
// applies folder metadata when asked, and assembles the RestoreReport. A run whose file jobs
// recorded a failure ends with an error that counts the fully verified files; a cancelled run
// returns its report; a completed one also reports the restore_completed telemetry event.
//
// Runs on the caller's thread; the folder pass and the file jobs start and join their own
// scoped workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore/file_jobs.h"
#include "restore/paths.h"
#include "restore/restore_preview.h"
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

struct RestoreOptions {
  // Where and how the selection lands, as the preview of this restore takes it.
  restore_preview::PreviewOptions preview_options;
  bool restore_file_metadata = false;
  ReportEntries report_entries = ReportEntries::listed;
  StagingSweep staging_sweep = StagingSweep::here;
  // A preview the caller took before the restore's lock, of this selection into this target with
  // these options (and its item list as the restore would keep it), on which it has decided
  // already: the restore takes it (it is moved from) instead of previewing again. What may have
  // changed since is proved again: the packs the preview found must still exist under the lock,
  // and a file that appeared at a target it would create fails that file's job, as any file in
  // the way of a created file does; it is neither replaced nor skipped.
  std::shared_ptr<RestorePreview> preview;
};

inline constexpr std::string_view k_restore_operation = "restore";

// The steps of a restore that take time before and around its files, told to whoever shows them
// as each begins (on the caller's thread): the checks and the plan under the lock, the folder
// pass, and the file jobs with the files and bytes they will write (whose progress the ProgressHook
// then tells).
enum class RestoreStep { planning, creating_folders, writing_files };
struct RestoreStepStart {
  RestoreStep step = RestoreStep::planning;
  uint64_t files_total = 0;
  uint64_t bytes_total = 0;
};
using RestoreStepHook = std::function<void(const RestoreStepStart&)>;

// One restore: what it reads, which items it restores where, and how. It refers to what its
// caller holds, which outlives the call.
struct RestoreRequest {
  const restore_reader::RestoreReader& repository;
  // The snapshot's head (every field but its entries; a whole snapshot serves as well).
  const records::repo_records::Snapshot& snapshot;
  // The entries to restore from: a loaded snapshot's (LoadedEntries) or compact ones. Options that
  // read the snapshot whole have it rebuilt from them (see restore_preview::RestoreSource).
  const restore_entries::SnapshotEntries& entries;
  const std::vector<RestoreSelectionItem>& selection;
  const std::optional<std::filesystem::path>& target;
  const RestoreOptions& options;
  index::PackIndexDatabase* database = nullptr;
  ProgressHook progress = {};
  RestoreStepHook step = {};
  StopHook stop = {};
  // Whether the report is stored in the repository; the front end only prints it.
  bool write_report = false;
};

engine_error::Result<RestoreReport> run_restore(const RestoreRequest& request);

// "restore-YYYYMMDD-HHMMSS.mmm" of the current UTC time.
std::string restore_report_name();

// Stores the report under "restore-reports/{id}.json" (sealed in an encrypted repository) and
// sets its report_path first, so the stored report names itself.
engine_error::Result<void> write_restore_report(const restore_reader::RestoreReader& repository,
                                                RestoreReport& report);

std::string describe_restore_failure(uint64_t files_written, const std::optional<std::string>& failure_message,
                                     const std::string& report_path);

}  // namespace qs::restore
