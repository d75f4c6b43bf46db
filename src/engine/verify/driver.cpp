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

engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, VerifyMode mode,
    const verify_report::VerifyOptions& options, StatusUpdate status_update, const VerifyProgress& progress) {
  const bool full = mode == VerifyMode::full;
  auto tell = [&progress](VerifyStep step) {
    if (progress.step) progress.step(step);
  };
  // Every setting the run takes from the environment, read once.
  const VerifyEnvironment environment = read_verify_environment();
  // The run's one identity check: every repository artifact it reads goes through this reader.
  const restore_reader::repo_artifacts::ArtifactReader artifacts(reader);
  QS_CHECK(artifacts.unlocked());
  const store::RepositoryStore store = restore_reader::open_repository_store(reader);

  verify_report::VerifyReport report;
  HashSet referenced_objects;
  HashSet referenced_image_blocks;
  verify_blobs::IdSet referenced_blobs;
  // The blobs the file pass will read from their packs (files it rebuilds rather than knows from
  // the blob pass), when packs are read whole: their packs' checks are left to that pass.
  const bool collect_file_pass_reads = full && !blob_store::range_restore::verification_reads_ranges(store);
  verify_blobs::IdSet file_pass_reads;
  std::set<std::string> failed_image_manifests;
  std::vector<std::string> loaded_keys;
  // What the file pass will rebuild, for its progress.
  uint64_t rebuilt_files = 0;
  uint64_t rebuilt_bytes = 0;

  tell(VerifyStep::reading_snapshots);
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "snapshots/"));
  for (const auto& key : keys) {
    if (!restore_reader::classify_snapshot_key(key)) continue;
    ++report.manifest_count;
    // The manifest's entries are taken in as they are read, never held all at once; what a
    // manifest added to the referenced sets is taken back when it turns out unreadable.
    const verify_blobs::IdSet::Mark blobs_before = referenced_blobs.mark();
    const verify_blobs::IdSet::Mark reads_before = file_pass_reads.mark();
    std::vector<const std::string*> added_objects;
    uint64_t file_count = 0;
    uint64_t logical_bytes = 0;
    restore_reader::snapshot_checks::NestedEntryCheck nesting;
    uint64_t chunked_files = 0;
    uint64_t chunked_bytes = 0;
    auto loaded = restore_reader::stream_snapshot_manifest_by_key(
        store, key, [&](const records::repo_records::ManifestEntry& entry) {
          nesting.add(entry);
          if (entry.chunks) {
            if (entry.hash) {
              ++chunked_files;
              chunked_bytes += entry.size;
            }
            for (const auto& chunk : *entry.chunks) referenced_blobs.insert(chunk.hash);
            const bool one_blob_file = entry.chunks->size() == 1 && entry.hash && entry.chunks->front().hash == *entry.hash;
            if (collect_file_pass_reads && entry.hash && !one_blob_file) {
              for (const auto& chunk : *entry.chunks) file_pass_reads.insert(chunk.hash);
            }
          } else if (entry.hash) {
            auto [it, inserted] = referenced_objects.insert(*entry.hash);
            if (inserted) added_objects.push_back(&*it);
          }
          if (entry.file_type == records::repo_records::EntryKind::File) {
            ++file_count;
            logical_bytes += entry.size;
          }
        });
    if (!loaded.ok()) {
      referenced_blobs.roll_back(blobs_before);
      for (const std::string* hash : added_objects) referenced_objects.erase(std::string(*hash));
      file_pass_reads.roll_back(reads_before);
      report.unreadable_snapshots.push_back(verify_report::UnreadableSnapshot{manifest_id(key), engine_error::display_engine_error(loaded.error())});
      continue;
    }
    // An entry beneath a file or a link cannot be restored beside it: the snapshot fails, its data
    // is still verified.
    auto nested = nesting.finish([&](const auto& each) -> engine_error::Result<void> {
      (void)QS_TRY(restore_reader::stream_snapshot_manifest_by_key(
          store, key, [&](const records::repo_records::ManifestEntry& entry) { each(entry); }));
      return engine_error::success();
    });
    if (!nested.ok()) {
      report.unreadable_snapshots.push_back(
          verify_report::UnreadableSnapshot{manifest_id(key), engine_error::display_engine_error(nested.error())});
    } else if (*nested) {
      report.unreadable_snapshots.push_back(verify_report::UnreadableSnapshot{
          manifest_id(key), util::fmt(msg::nested_entry, manifest_id(key),
                                      restore_reader::snapshot_checks::describe_nested_entry(**nested))});
    }
    if (full) loaded_keys.push_back(key);
    rebuilt_files += chunked_files;
    rebuilt_bytes += chunked_bytes;
    ++report.snapshot_count;
    report.file_count += file_count;
    report.logical_bytes += logical_bytes;
  }

  std::vector<std::filesystem::path> capture_files = QS_TRY(image_manifests::list_capture_manifest_files(reader));
  for (const auto& path : capture_files) {
    ++report.manifest_count;
    auto captured = restore_reader::repo_artifacts::read_image_capture_manifest(
        artifacts, crypto::ArtifactKind::image_manifest, path, path.native());
    if (!captured.ok()) {
      std::string backup_id = path.has_filename() ? util::text::to_valid_utf8(path.stem().string())
                                                  : util::text::to_valid_utf8(path.string());
      failed_image_manifests.insert(backup_id);
      report.unreadable_snapshots.push_back(verify_report::UnreadableSnapshot{
          util::fmt("image:{}", backup_id), engine_error::display_engine_error(captured.error())});
      continue;
    }
    report.logical_bytes = report.logical_bytes > UINT64_MAX - captured->total_bytes
                               ? UINT64_MAX
                               : report.logical_bytes + captured->total_bytes;
    for (auto& partition : captured->partitions) {
      for (auto& block : partition.blocks) referenced_image_blocks.insert(std::move(block.hash));
    }
  }

  tell(VerifyStep::checking_objects);
  LooseObjectOutcome loose = QS_TRY(verify_loose_objects(reader, referenced_objects, referenced_image_blocks));
  tell(VerifyStep::checking_blobs);
  verify_blobs::BlobVerificationOutcome blobs =
      QS_TRY(verify_blobs::run_blob_verification(reader, referenced_blobs, full, environment.concurrency,
                                                 collect_file_pass_reads ? &file_pass_reads : nullptr, progress.pass));
  file_pass_reads = {};
  // Only their number is wanted from here on; the file pass runs without them.
  const size_t referenced_blob_count = referenced_blobs.size();
  referenced_blobs = {};
  // The blob pass's workers and the referenced sets are done: their memory goes back before the
  // file pass's workers take their own.
  platform::return_free_memory();

  std::vector<std::string> notes = std::move(blobs.notes);
  if (full) {
    const store::RepositoryStore content_store = restore_reader::open_repository_store(reader);
    tell(VerifyStep::checking_files);
    if (progress.pass.counted) progress.pass.counted(rebuilt_files, rebuilt_bytes);
    file_contents::FileContentOutcome contents =
        file_contents::verify_file_contents(content_store, loaded_keys, std::move(blobs.blob_map),
                                            environment.concurrency, std::move(blobs.proved_locations),
                                            std::move(blobs.deferred_packs), progress.pass);
    verify_blobs::take_deferred_findings(blobs, std::move(contents.deferred_findings));
    // The pooled buffers of packs read whole are of no use once both passes are through.
    pack::pack_buffers::release_idle_pack_buffers();
    for (auto& issue : contents.issues) report.unreadable_snapshots.push_back(std::move(issue));
    verify_report::sort_snapshots(report.unreadable_snapshots);
    for (auto& note : contents.notes) notes.push_back(std::move(note));
  }

  tell(VerifyStep::checking_images);
  verify_image::ImageChainSummary images = QS_TRY(
      verify_image::verify_image_chain(artifacts, failed_image_manifests, options.external_image_passphrase,
                                       environment.image_concurrency));

  report.object_count = loose.object_count;
  report.referenced_object_count =
      referenced_objects.size() + loose.image_only_block_count + referenced_blob_count;
  report.verified_object_count = loose.verified_count + blobs.verified_blob_count;
  report.object_bytes = loose.object_bytes;
  report.missing_objects = std::move(loose.missing_objects);
  report.corrupt_objects = std::move(loose.corrupt_objects);
  report.unreadable_objects = std::move(loose.unreadable_objects);
  report.orphan_objects = std::move(loose.orphan_objects);
  report.missing_blobs = std::move(blobs.missing_blobs);
  report.corrupt_blobs = std::move(blobs.corrupt_blobs);
  report.orphan_packs = std::move(blobs.orphan_packs);
  report.unreadable_packs = std::move(blobs.unreadable_packs);
  report.verification_incomplete = blobs.verification_incomplete;
  report.image_chain_issues = std::move(images.issues);
  report.verified_image_chain_count = images.verified_image_chain_count;
  report.external_image_artifact_count = images.external_image_artifact_count;
  report.verified_external_image_artifact_count = images.verified_external_image_artifact_count;
  report.external_image_artifact_bytes = images.external_image_artifact_bytes;
  report.notes = std::move(notes);
  report.status = verify_report::decide_health(report);

  if (!options.skip_status_updates) {
    if (status_update != nullptr) status_update(reader, mode, report.status);
    telemetry::send_event_in_background(telemetry::TelemetryEventKind::verify_completed, std::nullopt);
  }
  return report;
}

}  // namespace qs::verify
