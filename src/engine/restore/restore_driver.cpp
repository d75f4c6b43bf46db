#include "restore/restore_driver.h"

#include <cassert>
#include <cstdio>

#include "platform/platform.h"
#include "repo_lock/repository_lock.h"
#include "restore/descriptor_budget.h"
#include "restore/file_target.h"
#include "restore/plan.h"
#include "restore/preflight.h"
#include "restore/preview_targets.h"
#include "restore/restore_environment.h"
#include "restore/restore_preview.h"
#include "restore/staging_sweep.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/directory_pass.h"
#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "store/repo_store/repository_store.h"
#include "telemetry/telemetry.h"
#include "time/rfc3339.h"
#include "util/format.h"

namespace qs::restore {

namespace {

namespace msg {
constexpr std::string_view blocked =
    "restore preview is blocked; resolve missing objects or unsafe paths before restoring";
constexpr std::string_view hard_failure =
    "Restore stopped after a hard failure: {} files were fully verified and published, {} failed, and {} were not "
    "attempted. Incomplete staging files were removed; no partial file was published at its final path.";
constexpr std::string_view read_only_report =
    "Restore report was not written into this older read-only repository; migrate it before creating new "
    "repository artifacts.";
constexpr std::string_view stopped =
    "Restore stopped after {} fully verified files; no incomplete file was published at its final path.{} Cause: {}";
constexpr std::string_view failure_report = " Failure report: {}.";
constexpr std::string_view unknown_failure = "unknown restore failure";
constexpr std::string_view file_failure = "{}: {}";
constexpr std::string_view run_again = "restore operation has already run; a new one is needed for another run";
}  // namespace msg

uint64_t minus_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string restore_report_name() {
  time::rfc3339::DateTime t = time::rfc3339::from_instant(time::rfc3339::now(), 0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "restore-%04d%02u%02u-%02u%02u%02u.%03u", static_cast<int>(t.year), t.month,
                t.day, t.hour, t.minute, std::min<uint32_t>(t.second, 59), (t.nanos % 1000000000u) / 1000000u);
  return buffer;
}

std::string describe_restore_failure(uint64_t files_written, const std::optional<std::string>& failure_message,
                                     const std::string& report_path) {
  std::string middle =
      report_path.empty() ? std::string() : util::fmt(msg::failure_report, report_path);
  std::string cause = failure_message ? *failure_message : std::string(msg::unknown_failure);
  return util::fmt(msg::stopped, files_written, middle, cause);
}

engine_error::Result<void> write_restore_report(const restore_reader::RestoreReader& repository,
                                                RestoreReport& report) {
  report.report_path =
      platform::display_path(repository.path / "restore-reports" / util::fmt("{}.json", report.id));
  std::string document = serialize_restore_report(report);
  store::RepositoryStore store = restore_reader::open_repository_store(repository);
  return store::repo_store::put_artifact(
      store, util::fmt("restore-reports/{}.json", report.id), crypto::ArtifactKind::report,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
}

namespace {

// Views, not copies: the folders of a deep chain hold texts whose sum grows with the square of its
// depth.
std::vector<std::string_view> folder_views(const std::vector<restore_entries::TargetPath>& folders) {
  std::vector<std::string_view> views;
  views.reserve(folders.size());
  for (const restore_entries::TargetPath& folder : folders) views.push_back(folder.native());
  return views;
}

// The names the restore will create, checked before its first folder.
engine_error::Result<void> check_name_lengths(const restore::FileJobList& jobs,
                                              const std::vector<restore_entries::TargetPath>& folders) {
  return preflight::check_target_name_lengths(jobs, folder_views(folders));
}

}  // namespace

RestoreOperation::RestoreOperation(RestoreRequest request)
    : repository_(request.repository),
      settings_{.selection = std::move(request.selection),
                .target = request.target,
                .options = std::move(request.options),
                .hooks = std::move(request.hooks),
                .report_storage = request.report_storage,
                .environment = read_restore_environment()},
      // The snapshot rebuilt whole, when the options read it so, once for the preview and the run.
      source_(request.snapshot, std::move(request.entries), settings_.options.preview_options) {
  // The selection is the caller's, resolved once under the placement the options ask for.
  assert(settings_.selection.placement() == settings_.options.preview_options.placement.in_effect());
}

restore_preview::ItemList RestoreOperation::item_list() const {
  // A restore that reports no item keeps a planned item per file and folder; an original-location
  // restore reads its roots from the full items.
  return !lists_entries() && !settings_.selection.placement().to_original_location
             ? restore_preview::ItemList::planned
             : restore_preview::ItemList::kept;
}

engine_error::Result<std::reference_wrapper<const RestorePreview>> RestoreOperation::preview() {
  auto entries_read = [this](uint64_t read, uint64_t total) {
    if (read == 0 && settings_.hooks.step) settings_.hooks.step(RestoreStepStart{RestoreStep::previewing, total});
    if (settings_.hooks.entries_read) settings_.hooks.entries_read(read, total);
  };
  root_ = QS_TRY(paths::resolve_restore_root(source_.snapshot(), settings_.target, settings_.selection.placement()));
  preview_ = QS_TRY(restore_preview::build_resolved_preview(
      repository_, source_, {.selection = settings_.selection, .restore_root = root_},
      settings_.options.preview_options, {.item_list = item_list(), .entries_read = entries_read}));
  return std::cref(*preview_);
}

engine_error::Result<RestoreReport> RestoreOperation::run() {
  // The steps hand their state on through the members and release it as they go: a second run
  // would find the first one's leftovers, not a fresh plan.
  if (ran_) return engine_error::EngineError::message(std::string(msg::run_again));
  ran_ = true;
  repo_lock::RepositoryLockTarget lock_target{
      restore_reader::open_repository_store(repository_),
      [this]() { return restore_reader::require_lineage_identity(repository_); }};
  auto locked = repo_lock::acquire_repository_lock(
      lock_target, repo_lock::LockMode::exclusive, k_restore_operation, {},
      // Only a run that writes nothing into the repository may read it without the lock.
      settings_.report_storage == ReportStorage::in_repository ? repo_lock::ReadOnlyStorage::fail
                                                      : repo_lock::ReadOnlyStorage::go_on_unlocked);
  // A lock that could not open what it needed names the open-files limit, as the plan would.
  if (!locked.ok()) return descriptor_budget::name_the_limit(std::move(locked).take_error());
  repo_lock::RepositoryLockGuard lock = std::move(locked).value();

  started_at_ = time::rfc3339::format_utc(time::rfc3339::now());
  QS_CHECK(prove());
  QS_CHECK(write());
  return report();
}

// Prove: preview the selection (unless a preview was taken before the lock) and check everything
// that can be checked before a folder or a file is written. Sets root_ and preview_ (with the
// preview), jobs_, target_root_paths_, locations_ and folders_.
engine_error::Result<void> RestoreOperation::prove() {
  // A preview taken before is run as it is: a file that appeared at one of its targets since
  // fails that file's job (its staging file refuses the taken name, its publication never
  // replaces one), never turns into a silent skip.
  if (!preview_) QS_CHECK(preview());
  if (settings_.hooks.step) settings_.hooks.step(RestoreStepStart{RestoreStep::planning});
  RestorePreview& preview = *preview_;
  if (!preview.restorable) return engine_error::EngineError::message(std::string(msg::blocked));

  jobs_ = plan::plan_file_jobs(source_.entries(), preview);
  target_root_paths_ = preview_targets::collect_target_roots(preview, root_, settings_.selection.placement());
  if (!lists_entries()) {
    // From here on only the preview's counts and notes are read, and its folders until their texts
    // are made: the items of its files go before the checks that hold something of every file.
    preview.items.keep_only(
        [](const PlannedItem& item) { return item.action == RestoreItemAction::create_directory; });
  }
  {
    // The check's registry holds a claim per file: it ends here, before the files are written.
    restore_target::target_identity::PlannedTargetCheck planned(
        target_root_paths_, [this](uint64_t i) { return std::filesystem::path(jobs_.target(i)); });
    planned.reserve(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i) {
      const std::string target = jobs_.target(i).make_text();
      QS_CHECK(planned.claim(std::string_view(target), i));
    }
  }
  std::vector<std::string> space_notes = QS_TRY(preflight::check_free_space(preview.capacity_needs));
  QS_CHECK(preflight::check_legacy_objects(repository_, jobs_));
  locations_ =
      QS_TRY(preflight::resolve_chunks_from_preview(repository_, jobs_, std::move(preview.chunk_locations)));
  preview.notes.insert(preview.notes.end(), space_notes.begin(), space_notes.end());

  // The folders' texts are made once the per-file claims are gone.
  folders_ = plan::folders_to_create(preview);
  if (!lists_entries()) preview.items = PreviewItems();
  return check_name_lengths(jobs_, folders_);
}

// Write: create the folders, write the files, then apply the folder metadata of a run that
// neither failed nor stopped. Opens roots_ (from target_root_paths_), ends folders_ and
// locations_, and sets outcome_ and written_.
engine_error::Result<void> RestoreOperation::write() {
  const RestorePreview& preview = *preview_;
  // What the run will hold open is shared out before anything is written: under a limit too low
  // for even one worker the restore ends here, its target untouched, instead of stopping part-way
  // on a failed open with some files published. Its folders and the chunks' packs bound what it
  // can hold (the chunks are at least as many as the packs).
  const descriptor_budget::DescriptorPlan descriptors = QS_TRY(descriptor_budget::plan_descriptors_now(
      {.target_roots = target_root_paths_.size(), .folders = folders_.size(), .packs = locations_.size()}));
  roots_ = QS_TRY(restore_target::target_roots::open_target_roots(
      std::move(target_root_paths_),
      std::min(restore_target::folder_cache_limit(descriptors.limit), descriptors.folder_handles)));
  if (settings_.hooks.step) settings_.hooks.step(RestoreStepStart{RestoreStep::creating_folders});
  QS_TRY(restore_target::run_directory_pass(folder_views(folders_), *roots_, settings_.environment.directory_concurrency,
                                           descriptors.most_directory_workers()));
  std::vector<restore_entries::TargetPath>().swap(folders_);
  if (settings_.options.staging_sweep == StagingSweep::here) {
    staging_sweep::remove_dead_staging_files_beside(
        *roots_, jobs_, staging_sweep::PlacedFiles(source_.entries(), settings_.selection, root_));
  }
  // What the preview, the checks and the folder pass freed goes back to the system before the
  // file jobs' threads take memory of their own.
  platform::return_free_memory();

  if (settings_.hooks.step) {
    settings_.hooks.step(RestoreStepStart{RestoreStep::writing_files, jobs_.size(), preview.bytes_to_write});
  }
  outcome_ = QS_TRY(file_jobs::run_file_jobs(repository_, jobs_, *roots_,
                                             {.file_metadata = settings_.options.file_metadata,
                                              .progress = settings_.hooks.progress,
                                              .stop = settings_.hooks.stop,
                                              .environment = settings_.environment,
                                              .locations = std::cref(locations_),
                                              .target_check = TargetCheck::done_by_caller,
                                              .descriptors = descriptors}));
  locations_ = pack_index::BlobLocationMap();

  if (!outcome_.failures.empty()) {
    const auto& first = outcome_.failures.front();
    written_.failure_message = util::fmt(msg::file_failure, first.first.string(), first.second);
  } else if (!outcome_.cancelled) {
    const restore_preview::PreviewOptions& asked = settings_.options.preview_options;
    const preview_targets::SelectedTargets selected{
        .snapshot = source_.snapshot(), .selection = settings_.selection, .restore_root = root_};
    if (asked.restore_folder_metadata) {
      restore_target::FolderTimesApplied applied = QS_TRY(preview_targets::apply_folder_times(selected, *roots_));
      written_.folder_metadata_restored = applied.modified;
      written_.folder_creation_metadata_restored = applied.created;
    }
    if (asked.restore_ntfs_permissions) {
      written_.ntfs_permissions_restored = QS_TRY(preview_targets::apply_security_descriptors(selected, *roots_));
    }
  }
  return engine_error::success();
}

// Report: gather the warnings and the items, store the report, and say how the run ended. Reads
// preview_, jobs_, outcome_ and written_; closes roots_.
engine_error::Result<RestoreReport> RestoreOperation::report() {
  const RestorePreview& preview = *preview_;
  std::string completed_at = time::rfc3339::format_utc(time::rfc3339::now());
  RestoreReport report = std::move(written_);

  const uint64_t planned_jobs = jobs_.size();
  const uint64_t files_failed = outcome_.failures.size();
  const uint64_t not_attempted = minus_or_zero(planned_jobs, outcome_.attempted.size());
  std::vector<std::string> warnings = preview.notes;
  warnings.insert(warnings.end(), outcome_.warnings.begin(), outcome_.warnings.end());
  if (outcome_.cancelled) {
    warnings.insert(warnings.begin(), file_jobs::describe_cancellation(planned_jobs, outcome_.files_written,
                                                                       preview.files_skipped_existing));
  }
  if (files_failed != 0) {
    warnings.insert(warnings.begin(), util::fmt(msg::hard_failure, outcome_.files_written,
                                                files_failed, not_attempted));
  }

  if (lists_entries()) {
    report.entries.reserve(preview.items.size());
    // The jobs follow the writing items in preview order (an item without a job is skipped), so
    // one pass pairs each writing item with its job.
    size_t next_job = 0;
    preview.items.for_each([&](const PreviewItem& item) {
      RestorePreviewItem entry = item;
      bool writes =
          item.action == RestoreItemAction::create_file || item.action == RestoreItemAction::overwrite_existing;
      if (writes && next_job < jobs_.size() && jobs_.target(next_job).make_text() == item.target_path) {
        entry.written = outcome_.published.contains(next_job);
        ++next_job;
      }
      if (!entry.written) entry.bytes = 0;
      report.entries.push_back(std::move(entry));
    });
  }

  report.id = restore_report_name();
  report.snapshot_id = preview.snapshot_id;
  report.item_path = preview.item_path;
  report.item_paths = preview.item_paths;
  report.target_kind = preview.target_kind;
  report.target_root = preview.target_root;
  report.replacement_policy = settings_.options.preview_options.replacement_policy;
  report.parent_folder_mode = preview.parent_folder_mode;
  report.restore_file_metadata = settings_.options.file_metadata == FileMetadata::restore;
  report.restore_folder_metadata = settings_.options.preview_options.restore_folder_metadata;
  report.restore_ntfs_permissions = settings_.options.preview_options.restore_ntfs_permissions;
  report.cancelled = outcome_.cancelled;
  report.failed = files_failed != 0;
  report.files_failed = files_failed;
  report.started_at = std::move(started_at_);
  report.completed_at = std::move(completed_at);
  report.files_written = outcome_.files_written;
  report.bytes_written = outcome_.bytes_written;
  report.files_skipped_existing = preview.files_skipped_existing;
  report.files_skipped_unchanged = preview.files_skipped_unchanged;
  report.files_not_attempted = not_attempted;
  report.dirs_processed = preview.folder_items;
  report.file_metadata_restored = report.restore_file_metadata ? outcome_.files_written : 0;
  report.folder_creation_metadata_missing = preview.folder_creation_metadata_missing;
  report.folder_creation_metadata_unavailable = preview.folder_creation_metadata_unavailable;
  report.ntfs_permissions_missing = preview.ntfs_permissions_missing;
  report.ntfs_permissions_unavailable = preview.ntfs_permissions_unavailable;
  report.symlinks_skipped = preview.symlinks_skipped;
  report.missing_objects = preview.missing_objects;
  report.unsafe_paths = preview.unsafe_paths;
  report.cloud_placeholder_restore = preview.cloud_placeholder_restore;
  report.warnings = std::move(warnings);

  if (settings_.report_storage == ReportStorage::in_repository) {
    if (repository_.captured_config.version == 2) {
      QS_CHECK(write_restore_report(repository_, report));
    } else {
      report.warnings.emplace_back(msg::read_only_report);
    }
  }
  roots_.reset();

  if (files_failed != 0) {
    return engine_error::EngineError::message(
        describe_restore_failure(report.files_written, report.failure_message, report.report_path));
  }
  if (!outcome_.cancelled) {
    telemetry::send_event_in_background(telemetry::TelemetryEventKind::restore_completed, std::nullopt);
  }
  return report;
}

engine_error::Result<RestoreReport> run_restore(RestoreRequest request) {
  RestoreOperation run(std::move(request));
  return run.run();
}

}  // namespace qs::restore
