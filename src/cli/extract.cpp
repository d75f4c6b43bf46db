#include "extract.h"

#include "fs/local_fs.h"
#include "platform/platform.h"
#include "repo_lock/repository_lock.h"
#include "restore/preflight.h"
#include "restore/restore_driver.h"
#include "restore/restore_guard.h"
#include "restore/restore_preview.h"
#include "restore/snapshot_checks.h"
#include "restore_entries/snapshot_entries.h"
#include "restore/staging_sweep.h"
#include "restore_reader/requests.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"

namespace qs::cli {

namespace {

namespace msg {
constexpr std::string_view refuses_overwrite =
    "restore reader refuses to overwrite existing files; choose an empty target";
constexpr std::string_view blocked = "restore reader preview is blocked; resolve missing objects or unsafe paths first";
constexpr std::string_view blocked_by_entry = "{}: {}";
// Not a failure: the restore goes on with what the packs hold.
constexpr std::string_view index_shard_damaged =
    "quorrelstone-restore: the pack-index shard {} is damaged; the locations of the data were read from the packs "
    "instead\n";
}  // namespace msg

// What the progress line says of each step.
namespace msg {
constexpr std::string_view step_reading = "reading the snapshot";
constexpr std::string_view step_previewing = "previewing";
constexpr std::string_view step_planning = "planning";
constexpr std::string_view step_creating_folders = "creating folders";
constexpr std::string_view step_writing = "writing";
}  // namespace msg

void tell_restore_step(ProgressLine& progress, const restore::RestoreStepStart& start) {
  switch (start.step) {
    case restore::RestoreStep::previewing:
      progress.count(msg::step_previewing, ProgressUnit::entries, start.files_total, 0);
      return;
    case restore::RestoreStep::planning: progress.step(msg::step_planning); return;
    case restore::RestoreStep::creating_folders: progress.step(msg::step_creating_folders); return;
    case restore::RestoreStep::writing_files:
      progress.count(msg::step_writing, ProgressUnit::files, start.files_total, start.bytes_total);
      return;
  }
}

}  // namespace

const json::RecordDef<ExtractSummary>& json_record_def(const ExtractSummary*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<ExtractSummary> def{"ExtractSummary", json::Strictness::strict, {
      field<&ExtractSummary::snapshot_id>("snapshot_id", Presence::required),
      field<&ExtractSummary::item_path>("item_path", Presence::required),
      field<&ExtractSummary::target_root>("target_root", Presence::required),
      field<&ExtractSummary::files_written>("files_written", Presence::required),
      field<&ExtractSummary::bytes_written>("bytes_written", Presence::required),
  }};
  return def;
}

namespace {

// An extract restores into a new location, never replaces a file there, keeps the full folder
// hierarchy and leaves folder metadata and NTFS permissions alone.
restore::restore_preview::PreviewOptions extract_preview_options() {
  restore::restore_preview::PreviewOptions options;
  options.placement = {.to_original_location = false,
                       .parent_folder_mode = restore::ParentFolderMode::full_hierarchy};
  options.replacement_policy = restore::ReplacementPolicy::skip_existing;
  options.restore_folder_metadata = false;
  options.restore_ntfs_permissions = false;
  return options;
}

// The gate's refusal of a blocked preview. Where a selected entry lies beneath a selected file or
// link, no target can hold both whatever the repository's data: the line then names the first.
// The entries are looked at only once the preview is blocked.
engine_error::EngineError blocked(const restore_entries::SnapshotEntries& entries) {
  auto nested = restore::snapshot_checks::first_nested_entry(entries);
  if (!nested.ok() || !*nested) return engine_error::EngineError::message(std::string(msg::blocked));
  return engine_error::EngineError::message(
      util::fmt(msg::blocked_by_entry, msg::blocked, restore_reader::snapshot_checks::describe_nested_entry(**nested)));
}

}  // namespace

engine_error::Result<ExtractSummary> extract_item(const restore_reader::RestoreReader& reader,
                                                  std::string_view snapshot_id,
                                                  std::string_view item_path,
                                                  const std::filesystem::path& named_target,
                                                  ProgressLine* progress) {
  // One manifest serves the gate and the restore: it is read and checked once.
  QS_CHECK(restore_reader::require_reader_unlocked(reader));
  // The target as the system finds it, resolved once before anything looks at it: a relative or
  // untidy --to ("restored", "./restored/", "a/./b/../restored") is checked, measured and written
  // exactly as the same folder named by its plain absolute path, at the same cost.
  const std::filesystem::path target = QS_TRY(fs::local_fs::resolve_path(named_target));
  QS_CHECK(restore::restore_guard::check_target_outside_repository(reader.path, target, named_target));
  if (progress) progress->step(msg::step_reading);
  restore::RestoreOptions options;
  // Nothing in the target is ever replaced: the gate refuses every existing file, and the file
  // jobs create their names without replacing one that appears after it.
  options.preview_options = extract_preview_options();
  options.file_metadata = restore::FileMetadata::restore;
  // Only the counts are printed.
  options.report_entries = restore::ReportEntries::omitted;
  // The whole target is swept below.
  options.staging_sweep = restore::StagingSweep::done_by_caller;
  // The selection is resolved once, here, and handed on to the restore with the entries it kept.
  restore::paths::ResolvedSelection selection({restore::restore_preview::make_selection_item(item_path)},
                                              options.preview_options.placement);
  // The entries are kept compactly, and only those of the selection: a snapshot of millions of
  // files is restored in bounded memory, and one folder of it in the memory of that folder.
  // An entry of the selection with a name the target cannot hold is refused as it is read, and
  // nothing is kept after it; an entry outside the selection is never written, whatever its names.
  restore::preflight::EntryNameCheck names(target, selection.base());
  auto entries = std::make_unique<restore_entries::CompactEntries>();
  records::repo_records::Snapshot snapshot = QS_TRY(restore_entries::snapshot_entries::load_compact(
      reader, snapshot_id, *entries, [&selection, &names](records::repo_records::ManifestEntry& entry) {
        if (!restore::paths::selection_covers(selection.items(), entry) || !names.passes(entry)) return false;
        // A restore into a new location never reads an entry's source-root path, which names
        // where the root was: it is not kept, however long it is.
        entry.source_root_path.reset();
        return true;
      }));
  QS_CHECK(names.verdict(entries->source_root_folder_names()));
  // What a killed run left (its staging files in the target, its lock claim in the repository)
  // goes before the gate decides, so that a rerun it refuses (the killed run had published
  // files) still leaves both clean. A file of the selection whose name has the staging naming is
  // no leftover: what stands at its target stays, for the gate to refuse.
  if (progress) progress->step(msg::step_previewing);
  (void)restore::staging_sweep::remove_dead_staging_files_under(
      target, restore::staging_sweep::PlacedFiles(*entries, selection, target));
  repo_lock::clear_stale_repository_locks(repo_lock::RepositoryLockTarget{
      restore_reader::open_repository_store(reader), nullptr});

  restore::RestoreRequest request{.repository = reader,
                                  .snapshot = snapshot,
                                  .entries = std::move(entries),
                                  .selection = std::move(selection),
                                  .target = target,
                                  .options = options};
  if (progress) {
    // Called after each published file from the workers: it only raises two counters.
    request.hooks.progress = [progress](const restore::RestoreProgress& done) {
      progress->reach(done.files_completed, done.bytes_completed);
    };
    request.hooks.entries_read = [progress](uint64_t read, uint64_t) { progress->reach(read, 0); };
    request.hooks.step = [progress](const restore::RestoreStepStart& start) { tell_restore_step(*progress, start); };
  }
  restore::RestoreOperation run(std::move(request));
  // One preview serves the gate and the restore. The gate decides on its counts and verdict
  // before anything is written; the restore then takes it instead of previewing again, proving
  // again under its lock that the packs the preview found are still there. A file that appears
  // in between at a name the restore would create fails the run there, never replaced and never
  // passed over as if the backup had put it there.
  const restore::RestorePreview& preview = QS_TRY(run.preview());
  // Said once, here: the restore takes the preview's locations and reads no index again.
  if (preview.damaged_index_shard) {
    platform::write_standard_error(util::fmt(msg::index_shard_damaged, *preview.damaged_index_shard));
  }
  if (preview.files_to_overwrite != 0 || preview.files_skipped_existing != 0) {
    return engine_error::EngineError::message(std::string(msg::refuses_overwrite));
  }
  if (!preview.restorable) return blocked(run.entries());
  restore::RestoreReport report = QS_TRY(run.run());

  ExtractSummary summary;
  summary.snapshot_id = std::string(snapshot_id);
  summary.item_path = std::string(item_path);
  summary.target_root = named_target.string();
  summary.files_written = report.files_written;
  // The bytes of the files the restore published, as it counted them.
  summary.bytes_written = report.bytes_written;
  return summary;
}

}  // namespace qs::cli
