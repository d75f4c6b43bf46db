#include "verify/driver.h"

#include <set>

#include "blob_store/range_restore.h"
#include "image_manifests/image_manifests.h"
#include "restore_reader/repo_artifacts.h"
#include "restore_reader/snapshot_checks.h"
#include "restore_reader/snapshots.h"
#include "telemetry/telemetry.h"
#include "util/format.h"
#include "util/text.h"
#include "verify/file_contents/file_contents.h"
#include "verify/legacy_objects.h"
#include "pack/pack_buffers.h"
#include "platform/platform.h"
#include "verify_blobs/blob_verification.h"
#include "verify_blobs/pack_checks.h"
#include "verify_image/image_chain.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs::verify {

namespace {

namespace msg {
constexpr std::string_view nested_entry = "snapshot {} entry {}";
constexpr std::string_view run_again = "verify operation has already run; a new one is needed for another run";
}  // namespace msg

std::string manifest_id(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (last.ends_with(".json")) last.remove_suffix(5);
  return std::string(last);
}

}  // namespace

VerifyEnvironment read_verify_environment() {
  return VerifyEnvironment{
      util::text::parse_requested_workers(platform::environment_variable(verify_blobs::k_concurrency_env)),
      util::text::parse_requested_workers(platform::environment_variable(verify_image_blocks::k_concurrency_env))};
}

// What one snapshot manifest adds as it is read: taken back when it turns out unreadable.
struct VerifyOperation::ManifestTally {
  verify_blobs::IdSet::Mark blobs_before;
  verify_blobs::IdSet::Mark reads_before;
  std::vector<const std::string*> added_objects;
  uint64_t file_count = 0;
  uint64_t logical_bytes = 0;
  uint64_t chunked_files = 0;
  uint64_t chunked_bytes = 0;
  restore_reader::snapshot_checks::NestedEntryCheck nesting;
};

VerifyOperation::VerifyOperation(VerifyRequest request)
    : repository_(request.repository),
      settings_{.mode = request.mode,
                .options = std::move(request.options),
                .status_update = request.status_update,
                .hooks = std::move(request.hooks),
                .environment = read_verify_environment()},
      artifacts_(repository_),
      store_(restore_reader::open_repository_store(repository_)),
      collect_file_pass_reads_(full() && !blob_store::range_restore::verification_reads_ranges(store_)) {}

void VerifyOperation::tell(const VerifyStepStart& start) const {
  if (settings_.hooks.step) settings_.hooks.step(start);
}

engine_error::Result<verify_report::VerifyReport> VerifyOperation::run() {
  // The passes hand their state on through the members and release it as they go: a second run
  // would start from the first one's leftovers.
  if (ran_) return engine_error::EngineError::message(std::string(msg::run_again));
  ran_ = true;
  QS_CHECK(artifacts_.unlocked());
  // Shared out once the repository is open, from what the process holds now: under a limit too
  // low for one worker the run ends here, having read nothing, rather than report as damage what
  // it could not open.
  descriptors_ = QS_TRY(descriptor_plan::plan_descriptors_now());
  QS_CHECK(read_manifests());
  QS_CHECK(check_objects());
  QS_CHECK(check_blobs());
  if (full()) check_files();
  QS_CHECK(check_images());
  return report();
}

// Manifests: counts the snapshots, files and bytes into report_, names the unreadable manifests,
// and sets referenced_objects_, referenced_image_blocks_, referenced_blobs_, file_pass_reads_,
// failed_image_manifests_, loaded_keys_ and the rebuilt files and bytes.
engine_error::Result<void> VerifyOperation::read_manifests() {
  tell(VerifyStepStart{VerifyStep::reading_snapshots});
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store_, "snapshots/"));
  for (const auto& key : keys) {
    if (!restore_reader::classify_snapshot_key(key)) continue;
    ++report_.manifest_count;
    read_snapshot(key);
  }
  return read_image_manifests();
}

// The manifest's entries are taken in as they are read, never held all at once; what a manifest
// added to the referenced sets is taken back when it turns out unreadable.
void VerifyOperation::read_snapshot(const std::string& key) {
  ManifestTally tally;
  tally.blobs_before = referenced_blobs_.mark();
  tally.reads_before = file_pass_reads_.mark();
  auto loaded = restore_reader::stream_snapshot_manifest_by_key(
      store_, key, [&](const records::repo_records::ManifestEntry& entry) { take_entry(entry, tally); });
  if (!loaded.ok()) {
    referenced_blobs_.roll_back(tally.blobs_before);
    for (const std::string* hash : tally.added_objects) referenced_objects_.erase(std::string(*hash));
    file_pass_reads_.roll_back(tally.reads_before);
    report_.unreadable_snapshots.push_back(
        verify_report::UnreadableSnapshot{manifest_id(key), engine_error::display_engine_error(loaded.error())});
    return;
  }
  // An entry beneath a file or a link cannot be restored beside it: the snapshot fails, its data
  // is still verified.
  auto nested = tally.nesting.finish([&](const auto& each) -> engine_error::Result<void> {
    (void)QS_TRY(restore_reader::stream_snapshot_manifest_by_key(
        store_, key, [&](const records::repo_records::ManifestEntry& entry) { each(entry); }));
    return engine_error::success();
  });
  if (!nested.ok()) {
    report_.unreadable_snapshots.push_back(
        verify_report::UnreadableSnapshot{manifest_id(key), engine_error::display_engine_error(nested.error())});
  } else if (*nested) {
    report_.unreadable_snapshots.push_back(verify_report::UnreadableSnapshot{
        manifest_id(key), util::fmt(msg::nested_entry, manifest_id(key),
                                    restore_reader::snapshot_checks::describe_nested_entry(**nested))});
  }
  if (full()) loaded_keys_.push_back(key);
  rebuilt_files_ += tally.chunked_files;
  rebuilt_bytes_ += tally.chunked_bytes;
  ++report_.snapshot_count;
  report_.file_count += tally.file_count;
  report_.logical_bytes += tally.logical_bytes;
}

void VerifyOperation::take_entry(const records::repo_records::ManifestEntry& entry, ManifestTally& tally) {
  tally.nesting.add(entry);
  if (entry.chunks) {
    if (entry.hash) {
      ++tally.chunked_files;
      tally.chunked_bytes += entry.size;
    }
    for (const auto& chunk : *entry.chunks) referenced_blobs_.insert(chunk.hash);
    const bool one_blob_file = entry.chunks->size() == 1 && entry.hash && entry.chunks->front().hash == *entry.hash;
    if (collect_file_pass_reads_ && entry.hash && !one_blob_file) {
      for (const auto& chunk : *entry.chunks) file_pass_reads_.insert(chunk.hash);
    }
  } else if (entry.hash) {
    auto [it, inserted] = referenced_objects_.insert(*entry.hash);
    if (inserted) tally.added_objects.push_back(&*it);
  }
  if (entry.file_type == records::repo_records::EntryKind::File) {
    ++tally.file_count;
    tally.logical_bytes += entry.size;
  }
}

engine_error::Result<void> VerifyOperation::read_image_manifests() {
  std::vector<std::filesystem::path> capture_files = QS_TRY(image_manifests::list_capture_manifest_files(repository_));
  for (const auto& path : capture_files) {
    ++report_.manifest_count;
    auto captured = restore_reader::repo_artifacts::read_image_capture_manifest(
        artifacts_, crypto::ArtifactKind::image_manifest, path, path.native());
    if (!captured.ok()) {
      std::string backup_id = path.has_filename() ? util::text::to_valid_utf8(path.stem().string())
                                                  : util::text::to_valid_utf8(path.string());
      failed_image_manifests_.insert(backup_id);
      report_.unreadable_snapshots.push_back(verify_report::UnreadableSnapshot{
          util::fmt("image:{}", backup_id), engine_error::display_engine_error(captured.error())});
      continue;
    }
    report_.logical_bytes = report_.logical_bytes > UINT64_MAX - captured->total_bytes
                                ? UINT64_MAX
                                : report_.logical_bytes + captured->total_bytes;
    for (auto& partition : captured->partitions) {
      for (auto& block : partition.blocks) referenced_image_blocks_.insert(std::move(block.hash));
    }
  }
  return engine_error::success();
}

// Objects: reads referenced_objects_ and referenced_image_blocks_, ends both; sets loose_.
engine_error::Result<void> VerifyOperation::check_objects() {
  tell(VerifyStepStart{VerifyStep::checking_objects});
  loose_ = QS_TRY(verify_loose_objects(repository_, referenced_objects_, referenced_image_blocks_));
  referenced_object_count_ = referenced_objects_.size();
  referenced_objects_ = {};
  referenced_image_blocks_ = {};
  return engine_error::success();
}

// Blobs: reads referenced_blobs_ and file_pass_reads_, ends both; sets blobs_ and notes_.
engine_error::Result<void> VerifyOperation::check_blobs() {
  tell(VerifyStepStart{VerifyStep::checking_blobs});
  const verify_blobs::BlobPassOptions options{
      .check = full() ? verify_blobs::BlobCheck::full : verify_blobs::BlobCheck::quick,
      .requested_workers = settings_.environment.concurrency,
      .most_workers = descriptors_.workers,
      .file_pass_reads = collect_file_pass_reads_ ? std::optional(std::cref(file_pass_reads_)) : std::nullopt,
      .progress = {.counted =
                       [this](uint64_t blobs, uint64_t bytes) {
                         tell(VerifyStepStart{VerifyStep::checking_blobs, true, blobs, bytes});
                       },
                   .figures = settings_.hooks.progress}};
  blobs_ = QS_TRY(verify_blobs::run_blob_verification(repository_, referenced_blobs_, options));
  notes_ = std::move(blobs_.notes);
  file_pass_reads_ = {};
  // Only their number is wanted from here on; the file pass runs without them.
  referenced_blob_count_ = referenced_blobs_.size();
  referenced_blobs_ = {};
  // Only the file pass reads the locations.
  if (!full()) blobs_.blob_map = {};
  // The blob pass's workers and the referenced sets are done: their memory goes back before the
  // file pass's workers take their own.
  platform::return_free_memory();
  return engine_error::success();
}

// Files (full): moves blobs_'s location map, proved locations and deferred packs into the file
// pass; reads and ends loaded_keys_; adds the file findings to report_ and notes_, and the
// deferred packs' findings to blobs_.
void VerifyOperation::check_files() {
  const store::RepositoryStore content_store = restore_reader::open_repository_store(repository_);
  tell(VerifyStepStart{VerifyStep::checking_files, true, rebuilt_files_, rebuilt_bytes_});
  file_contents::FileContentOutcome contents = file_contents::verify_file_contents(
      content_store, loaded_keys_,
      {.map = std::move(blobs_.blob_map),
       .proved = std::move(blobs_.proved_locations),
       .deferred = std::move(blobs_.deferred_packs)},
      {.requested_workers = settings_.environment.concurrency,
       .most_workers = descriptors_.workers,
       .open_pack_files = descriptors_.open_packs,
       .progress = settings_.hooks.progress});
  loaded_keys_ = {};
  verify_blobs::take_deferred_findings(blobs_, std::move(contents.deferred_findings));
  // The pooled buffers of packs read whole are of no use once both passes are through.
  pack::pack_buffers::release_idle_pack_buffers();
  for (auto& issue : contents.issues) report_.unreadable_snapshots.push_back(std::move(issue));
  verify_report::sort_snapshots(report_.unreadable_snapshots);
  for (auto& note : contents.notes) notes_.push_back(std::move(note));
}

// Images: reads and ends failed_image_manifests_; sets images_.
engine_error::Result<void> VerifyOperation::check_images() {
  tell(VerifyStepStart{VerifyStep::checking_images});
  images_ = QS_TRY(verify_image::verify_image_chain(
      artifacts_, failed_image_manifests_, settings_.options.external_image_passphrase,
      descriptors_.image_block_workers(settings_.environment.image_concurrency)));
  failed_image_manifests_ = {};
  return engine_error::success();
}

// Report: moves the findings of every pass into report_ and decides its health.
verify_report::VerifyReport VerifyOperation::report() {
  report_.object_count = loose_.object_count;
  report_.referenced_object_count = referenced_object_count_ + loose_.image_only_block_count + referenced_blob_count_;
  report_.verified_object_count = loose_.verified_count + blobs_.verified_blob_count;
  report_.object_bytes = loose_.object_bytes;
  report_.missing_objects = std::move(loose_.missing_objects);
  report_.corrupt_objects = std::move(loose_.corrupt_objects);
  report_.unreadable_objects = std::move(loose_.unreadable_objects);
  report_.orphan_objects = std::move(loose_.orphan_objects);
  report_.missing_blobs = std::move(blobs_.missing_blobs);
  report_.corrupt_blobs = std::move(blobs_.corrupt_blobs);
  report_.orphan_packs = std::move(blobs_.orphan_packs);
  report_.unreadable_packs = std::move(blobs_.unreadable_packs);
  report_.verification_incomplete = blobs_.verification_incomplete;
  report_.image_chain_issues = std::move(images_.issues);
  report_.verified_image_chain_count = images_.verified_image_chain_count;
  report_.external_image_artifact_count = images_.external_image_artifact_count;
  report_.verified_external_image_artifact_count = images_.verified_external_image_artifact_count;
  report_.external_image_artifact_bytes = images_.external_image_artifact_bytes;
  report_.notes = std::move(notes_);
  report_.status = verify_report::decide_health(report_);

  if (!settings_.options.skip_status_updates) {
    if (settings_.status_update != nullptr) settings_.status_update(repository_, settings_.mode, report_.status);
    telemetry::send_event_in_background(telemetry::TelemetryEventKind::verify_completed, std::nullopt);
  }
  return std::move(report_);
}

engine_error::Result<verify_report::VerifyReport> verify_repository(const restore_reader::RestoreReader& reader,
                                                                   VerifyMode mode,
                                                                   const verify_report::VerifyOptions& options,
                                                                   StatusUpdate status_update, VerifyHooks hooks) {
  return VerifyOperation(VerifyRequest{.repository = reader,
                                       .mode = mode,
                                       .options = options,
                                       .status_update = status_update,
                                       .hooks = std::move(hooks)})
      .run();
}

}  // namespace qs::verify
