/*
 * Checks image backups by walking the complete records of each image set, resolving each record's
 * capture chain, testing the resolved block layout by arithmetic and, where an external artifact
 * is recorded, restoring and comparing it. The first stage that fails yields at most one issue and
 * ends that record, so the verified counters cover only records that passed every stage. Manifest
 * ids gathered on the walk then decide which manifest files no complete record refers to. Failing
 * to load the sets or list the manifest files ends the whole run with an error instead of an
 * issue.
 */
#include "verify_image/image_chain.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "image_manifests/image_documents.h"
#include "image_manifests/image_ids.h"
#include "image_manifests/image_manifests.h"
#include "restore_reader/repo_artifacts.h"
#include "restore_reader/restore_reader.h"
#include "verify_image/external_artifacts.h"
#include "verify_image/restored_outputs.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::verify_image {

namespace msg {
constexpr const char* manifest_unreadable = "image manifest {} is not readable: {}";
constexpr const char* orphan = "image manifest has no complete image-set record: {}";
// Appended directly to the orphan text, hence the leading semicolon.
constexpr const char* removable = "; repairing orphan image manifests can remove it safely";
constexpr const char* no_partitions = "resolved image chain has no captured partitions";
constexpr const char* zero_block_size = "partition {} has zero image block size";
constexpr const char* total_bytes = "resolved image chain total_bytes is {}, expected {}";
constexpr const char* block_count = "resolved image chain block_count is {}, expected {}";
constexpr const char* resolved_blocks = "partition {} has {} resolved block(s), expected {}";
constexpr const char* out_of_range = "partition {} has out-of-range block ordinal {}";
constexpr const char* duplicate_ordinal = "partition {} has duplicate block ordinal {}";
constexpr const char* block_offset = "partition {} block {} offset is {}, expected {}";
constexpr const char* block_size = "partition {} block {} size is {}, expected {}";
constexpr const char* empty_hash = "partition {} block {} has an empty object hash";
}  // namespace msg

namespace {

using records::image_records::ImageBackupKind;
using records::image_records::ImageBackupRecord;
using records::image_records::ImageCaptureManifest;

// The comparison itself cannot wrap. Sums of sizes taken from documents stop at the maximum
// instead of wrapping to a small number that might match a recorded total.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

verify_report::ImageBackupKind report_kind(ImageBackupKind kind) {
  // There is no default label, so compilers that warn about unhandled enumerators point here when
  // a kind is added. A value outside the named ones is reported as full.
  switch (kind) {
    case ImageBackupKind::differential:
      return verify_report::ImageBackupKind::differential;
    case ImageBackupKind::incremental:
      return verify_report::ImageBackupKind::incremental;
    case ImageBackupKind::full:
      break;
  }
  return verify_report::ImageBackupKind::full;
}

// The check of a backup's recorded external image artifact: found, staged and restored into raw
// disk images in a private folder, which are then proved against the backup's capture, every
// captured block of `resolved` against its captured hash. Only the ranges that capture covers are
// restored. A record without one passes; the staging folder is gone when this returns.
std::optional<std::string> check_recorded_external_artifact(
    image_manifests::ImageDocuments& documents, const ImageBackupRecord& record,
    const ImageCaptureManifest& resolved, std::string_view backup_id,
    const std::optional<std::string>& passphrase, std::optional<uint64_t> requested_block_workers) {
  if (!record.external_image_artifact) return std::nullopt;
  // This callable and the two below refer to locals and parameters by reference, so none of them
  // may be kept beyond this call.
  auto extents = [&resolved](const std::vector<std::string>& disk_ids) {
    return compared_extents(resolved, disk_ids);
  };
  // The check asks only about `backup_id`, whose capture, once its mirror agrees, resolves to the
  // chain resolved already.
  ResolveCaptureChain resolve = [&documents, &resolved](const restore_reader::RestoreReader&, std::string_view id)
      -> engine_error::Result<ImageCaptureManifest> {
    // The manifest itself is discarded; the call is made for its failure, which stops the
    // comparison before the resolved chain is used.
    QS_CHECK(documents.capture_manifest_with_mirror(id));
    return resolved;
  };
  auto check = [&documents, &resolve, &requested_block_workers](
                   std::string_view id,
                   const image_external::external_layout::ExternalImageRestore& restore) {
    std::vector<DiskImageOutput> outputs;
    for (const auto& disk : restore.disks)
      outputs.push_back(DiskImageOutput{disk.disk_id, disk.image_path});
    return verify_restored_image_outputs(documents.artifacts().reader(), id, outputs, resolve,
                                         requested_block_workers);
  };
  return external_artifacts::verify_recorded_external_artifact(documents, record, backup_id, passphrase, extents,
                                                               check);
}

// The file's stem decoded as UTF-8; "unknown" for a file without a name or a stem that is not
// valid UTF-8.
std::string file_stem(const std::filesystem::path& path) {
  // Only the last extension is dropped, so "a.b.json" gives "a.b".
  if (!path.has_filename()) return "unknown";
  std::string stem = path.stem().native();
  if (!util::text::is_valid_utf8(stem)) return "unknown";
  return stem;
}

}  // namespace

// Issues start as not repairable; the orphan pass alone raises that flag.
verify_report::ImageChainIssue make_chain_issue(std::string backup_id, std::string set_id, ImageBackupKind kind,
                                         std::string error) {
  return verify_report::ImageChainIssue{std::move(backup_id), std::move(set_id), report_kind(kind), std::move(error), false};
}

// Compares all five fields, so issues that tie are identical and the unstable std::sort still
// gives one fixed order.
bool compare_chain_issues(const verify_report::ImageChainIssue& a, const verify_report::ImageChainIssue& b) {
  return std::tie(a.set_id, a.backup_id, a.error, a.kind, a.repairable) <
         std::tie(b.set_id, b.backup_id, b.error, b.kind, b.repairable);
}

// Compares a block's recorded offset and size with those its ordinal implies. The caller must have
// ruled out a zero block size and an ordinal at or above the block count. For a partition of 10000
// bytes in blocks of 4096, ordinals 0, 1 and 2 belong at 0, 4096 and 8192 with sizes 4096, 4096
// and 1808.
std::optional<std::string> check_block_placement(
    const records::image_records::ImagePartitionCapture& partition,
    const records::image_records::ImageBlockRef& block) {
  const uint64_t b = partition.block_size_bytes;
  const uint64_t s = partition.size_bytes;
  // The ordinal is below the block count here, so ordinal × B stays below S + B.
  uint64_t offset = 0;
  // Clamping puts the expected offset at or past the partition's end, so the size below becomes 0
  // rather than following from a wrapped product.
  if (__builtin_mul_overflow(block.ordinal, b, &offset)) offset = UINT64_MAX;
  if (block.offset_bytes != offset) {
    return util::fmt(msg::block_offset, partition.partition_id, block.ordinal, block.offset_bytes,
                     offset);
  }
  // Testing the offset first keeps `s - offset` from wrapping; the minimum shortens the last
  // block.
  const uint64_t size = offset >= s ? 0 : std::min(b, s - offset);
  if (block.size_bytes != size)
    return util::fmt(msg::block_size, partition.partition_id, block.ordinal, block.size_bytes, size);
  // A hash made only of whitespace counts as empty.
  if (util::text::trim(block.hash).empty())
    return util::fmt(msg::empty_hash, partition.partition_id, block.ordinal);
  return std::nullopt;
}

// Works in two passes: the first derives block counts and compares the totals, the second walks
// the block lists. A wrong total is therefore reported before any fault in a single block, and
// only the first finding is returned.
std::optional<std::string> check_resolved_chain(const ImageCaptureManifest& resolved) {
  if (resolved.partitions.empty()) return msg::no_partitions;
  std::vector<uint64_t> counts;
  counts.reserve(resolved.partitions.size());
  uint64_t bytes = 0;
  uint64_t blocks = 0;
  for (const auto& partition : resolved.partitions) {
    const uint64_t b = partition.block_size_bytes;
    // Must precede the next line, where zero would make `b - 1` wrap and then divide by zero.
    if (b == 0) return util::fmt(msg::zero_block_size, partition.partition_id);
    // Rounds up: 10000 bytes in blocks of 4096 give 14095 / 4096 = 3 blocks, and an empty
    // partition gives 0.
    const uint64_t count = saturating_add(partition.size_bytes, b - 1) / b;
    counts.push_back(count);
    bytes = saturating_add(bytes, partition.size_bytes);
    blocks = saturating_add(blocks, count);
  }
  if (resolved.total_bytes != bytes) return util::fmt(msg::total_bytes, resolved.total_bytes, bytes);
  if (resolved.block_count != blocks) return util::fmt(msg::block_count, resolved.block_count, blocks);
  for (size_t p = 0; p < resolved.partitions.size(); ++p) {
    const auto& partition = resolved.partitions[p];
    const uint64_t n = counts[p];
    // With exactly n blocks, ordinals that are all below n and all different must cover every
    // block once, so no separate search for gaps is needed.
    if (partition.blocks.size() != n)
      return util::fmt(msg::resolved_blocks, partition.partition_id, partition.blocks.size(), n);
    // From here n equals the length of the list, so the table below is as large as the list.
    std::vector<bool> seen;
    for (size_t i = 0; i < partition.blocks.size(); ++i) {
      const auto& block = partition.blocks[i];
      // While the list is in order, each ordinal equals its index and needs neither a range nor a
      // duplicate test. The table is built at the first departure: for ordinals 0, 1, 3, 2 it
      // appears at index 2, and the list passes; for 0, 1, 1 the last block is found to be a
      // duplicate.
      if (seen.empty() && block.ordinal != i) {
        seen.assign(n, false);
        // Every block before this one had an ordinal equal to its index, so exactly those entries
        // are marked.
        for (size_t j = 0; j < i; ++j) seen[j] = true;
      }
      if (!seen.empty()) {
        // The range test has to come before the ordinal is used as an index into the table.
        if (block.ordinal >= n)
          return util::fmt(msg::out_of_range, partition.partition_id, block.ordinal);
        if (seen[block.ordinal])
          return util::fmt(msg::duplicate_ordinal, partition.partition_id, block.ordinal);
        seen[block.ordinal] = true;
      }
      // By now the ordinal is known to be below n on either route, as the placement check
      // requires.
      if (auto finding = check_block_placement(partition, block)) return finding;
    }
  }
  return std::nullopt;
}

namespace {

// The capture manifests that no complete backup of any set names: each is an orphan, or
// unreadable (unless the manifest pass named it so already).
engine_error::Result<void> add_unreferenced_manifests(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts, const std::set<std::string>& failed_image_manifests,
    const std::set<std::string, std::less<>>& referenced_manifest_ids,
    std::vector<verify_report::ImageChainIssue>& issues) {
  const restore_reader::RestoreReader& reader = artifacts.reader();
  std::vector<std::filesystem::path> files = QS_TRY(image_manifests::list_capture_manifest_files(reader));
  for (const auto& path : files) {
    const std::string stem = file_stem(path);
    // A referenced file name is skipped without reading the file, since the walk over the records
    // has dealt with that manifest.
    if (referenced_manifest_ids.contains(stem)) continue;
    auto manifest = restore_reader::repo_artifacts::read_image_capture_manifest(
        artifacts, crypto::ArtifactKind::image_manifest, path, path.native());
    if (!manifest.ok()) {
      // The set and kind are inside the document that could not be read, so the issue carries
      // "unknown" and full.
      if (!failed_image_manifests.contains(stem)) {
        issues.push_back(
            make_chain_issue(stem, "unknown", ImageBackupKind::full,
                             util::fmt(msg::manifest_unreadable, stem,
                                       engine_error::display_engine_error(manifest.error()))));
      }
      continue;
    }
    // Tests again with the id inside the document, because the file name may differ from it.
    if (referenced_manifest_ids.contains(manifest->backup_id)) continue;
    image_manifests::OrphanManifestCause cause = image_manifests::explain_orphan_manifest(reader, manifest->backup_id);
    std::string error = util::fmt(msg::orphan, cause.explanation);
    // The hint in the text and the repairable flag below come from the same answer and must stay
    // in agreement.
    if (!cause.refuse_removal) error += msg::removable;
    verify_report::ImageChainIssue orphan = make_chain_issue(manifest->backup_id, manifest->set_id, manifest->kind, error);
    orphan.repairable = !cause.refuse_removal;
    issues.push_back(std::move(orphan));
  }
  return engine_error::success();
}

}  // namespace

engine_error::Result<ImageChainSummary> verify_image_chain(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts,
    const std::set<std::string>& failed_image_manifests,
    const std::optional<std::string>& external_image_passphrase,
    std::optional<uint64_t> requested_block_workers) {
  ImageChainSummary summary;
  std::vector<records::image_records::ImageSetManifest> sets =
      QS_TRY(image_manifests::load_all_image_sets(artifacts));
  image_manifests::ImageDocuments documents(artifacts, sets);
  std::set<std::string, std::less<>> referenced_manifest_ids;

  for (const auto& set : sets) {
    for (const auto& record : set.backups) {
      // An incomplete record does not protect its manifest: the id is not gathered, so the later
      // pass can report that manifest as an orphan.
      if (!record.complete) continue;
      // Counted before any check, so these totals include artifacts that fail later; the verified
      // counter is raised separately.
      if (record.external_image_artifact) {
        ++summary.external_image_artifact_count;
        summary.external_image_artifact_bytes =
            saturating_add(summary.external_image_artifact_bytes, record.external_image_artifact->bytes_written);
      }
      // A record without a capture manifest id of its own uses its record id for the lookup.
      const std::string manifest_id = record.capture_manifest_id.value_or(record.id);
      // Inserted before the read, so a manifest that proves unreadable is not reported a second
      // time by the orphan pass.
      referenced_manifest_ids.insert(manifest_id);

      auto manifest = documents.capture_manifest(manifest_id);
      if (!manifest.ok()) {
        // A manifest that already failed in the manifest pass adds no second issue, but its record
        // is still left out of the verified count.
        if (!failed_image_manifests.contains(manifest_id)) {
          summary.issues.push_back(
              make_chain_issue(manifest_id, record.set_id, record.kind,
                               util::fmt(msg::manifest_unreadable, manifest_id,
                                         engine_error::display_engine_error(manifest.error()))));
        }
        continue;
      }
      // The capture stays in `documents` while its own chain is the one resolved last.
      const ImageCaptureManifest& capture = **manifest;
      // Issues from here on carry the ids and kind of the capture, not those of the set's record.
      auto issue = [&](std::string error) {
        summary.issues.push_back(make_chain_issue(capture.backup_id, capture.set_id, capture.kind, std::move(error)));
      };
      auto resolved = documents.resolve_restore_chain(capture);
      if (!resolved.ok()) {
        issue(engine_error::display_engine_error(resolved.error()));
        continue;
      }
      // Comes before the external check, so a bad layout is reported without restoring any disk
      // image.
      if (auto finding = check_resolved_chain(*resolved)) {
        issue(std::move(*finding));
        continue;
      }
      if (auto failure =
              check_recorded_external_artifact(documents, record, *resolved, capture.backup_id,
                                               external_image_passphrase, requested_block_workers)) {
        issue(std::move(*failure));
        continue;
      }
      ++summary.verified_image_chain_count;
      // Reaching this line means the artifact, if recorded, was restored and matched.
      if (record.external_image_artifact) ++summary.verified_external_image_artifact_count;
    }
  }

  // Has to follow the loop, because the referenced ids are complete only after every set has been
  // walked.
  QS_CHECK(add_unreferenced_manifests(artifacts, failed_image_manifests, referenced_manifest_ids, summary.issues));

  // Makes the report's order independent of the order in which sets and manifest files were
  // listed.
  std::sort(summary.issues.begin(), summary.issues.end(), compare_chain_issues);
  return summary;
}

}  // namespace qs::verify_image
