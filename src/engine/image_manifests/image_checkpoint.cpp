/*
 * Rebuilds the state of an image capture from its checkpoint and numbered block-delta files, and
 * uses it to decide whether a capture manifest without a set record may be removed.
 * load_capture_checkpoint reads the base document, then apply_block_deltas lists the delta files
 * in number order, merges them into the partitions and recounts the totals.
 * explain_orphan_manifest turns the outcome, read failures included, into a refusal flag and an
 * explanation. The first failed read or conflicting delta ends the load, so a partly merged
 * checkpoint is not returned.
 */
#include "image_manifests/image_checkpoint.h"

#include <algorithm>

#include "hashing/keyed_int.h"
#include "hashing/keyed_text.h"
#include "image_manifests/image_folders.h"
#include "restore_reader/repo_artifacts.h"
#include "image_manifests/image_manifests.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_manifests {

namespace repo_artifacts = restore_reader::repo_artifacts;

namespace image_checkpoint {

namespace {

namespace msg {
constexpr const char* partition_conflict = "image checkpoint delta for {} conflicts with inline partition authority";
constexpr const char* block_conflict = "image checkpoint delta for {} block {} conflicts with inline authority";

constexpr const char* no_checkpoint =
    "no capture checkpoint exists, so this is an interrupted synthetic-full consolidation that never committed its "
    "set record";
constexpr const char* unreadable =
    "its capture checkpoint could not be read ({}); refusing to remove a manifest whose history is unknown";
constexpr const char* incomplete =
    "its capture checkpoint never completed, so the capture was interrupted before its set record was written";
constexpr const char* complete =
    "its capture checkpoint is marked complete, so the set record was lost some other way and the manifest may be the "
    "only restorable copy";
}  // namespace msg

}  // namespace

std::filesystem::path capture_checkpoints_dir(const restore_reader::RestoreReader& reader) {
  return reader.path / "images" / "checkpoints";
}

engine_error::Result<std::filesystem::path> capture_checkpoint_path(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  QS_CHECK(image_manifests::check_image_id(backup_id));
  // The suffix is appended rather than set as an extension because ids may contain dots: a.b gives
  // a.b.json, where replacing the extension would give a.json.
  return capture_checkpoints_dir(reader) / (std::string(backup_id) + ".json");
}

engine_error::Result<std::vector<BlockDeltaFile>> list_block_delta_files(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  QS_CHECK(image_manifests::check_image_id(backup_id));
  auto entries = QS_TRY(image_manifests::list_repository_folder(reader.path, "images/checkpoints"));
  std::vector<BlockDeltaFile> out;
  if (!entries) return out;
  const std::string prefix = std::string(backup_id) + ".blocks-";
  constexpr std::string_view k_suffix = ".ndjson";
  const std::filesystem::path dir = capture_checkpoints_dir(reader);
  for (const auto& entry : *entries) {
    // Matching runs on text made valid UTF-8, while the path below is built from the raw name so
    // that it still names the listed entry.
    const std::string name = util::text::to_valid_utf8(entry.name);
    if (name.starts_with(".tmp-") || !name.ends_with(k_suffix) || !name.starts_with(prefix)) continue;
    // Keeps the length passed to substr from wrapping below zero. For id b1, b1.blocks-12.ndjson
    // has 19 characters; less 10 for the prefix and 7 for the suffix, 2 remain for the number.
    if (name.size() < prefix.size() + k_suffix.size()) continue;
    // The number is an unsigned decimal that fits 64 bits, with an optional leading "+" and any
    // leading zeros.
    auto number = util::text::parse_count(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - k_suffix.size()));
    if (!number) continue;
    if (entry.kind == platform::FileKind::directory || entry.kind == platform::FileKind::symlink) continue;
    out.push_back(BlockDeltaFile{*number, dir / entry.name});
  }
  // The order is numeric, so 10 follows 9, which sorting by name would not give. Files with equal
  // numbers, such as 7 and 07, both stay, in listing order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

engine_error::Result<ImageCaptureCheckpoint> load_capture_checkpoint(
    const restore_reader::RestoreReader& reader, std::string_view backup_id) {
  const std::filesystem::path path = QS_TRY(capture_checkpoint_path(reader, backup_id));
  ImageCaptureCheckpoint checkpoint = QS_TRY(repo_artifacts::read_image_capture_checkpoint(
      repo_artifacts::ArtifactReader(reader), crypto::ArtifactKind::image_manifest, path, path.native()));
  QS_CHECK(apply_block_deltas(reader, backup_id, checkpoint));
  return checkpoint;
}

engine_error::Result<void> apply_block_deltas(const restore_reader::RestoreReader& reader,
                                              std::string_view backup_id,
                                              ImageCaptureCheckpoint& checkpoint) {
  std::vector<BlockDeltaFile> files = QS_TRY(list_block_delta_files(reader, backup_id));
  if (files.empty()) return engine_error::success();
  for (const auto& file : files) {
    std::vector<ImageCheckpointBlockDelta> deltas = QS_TRY(repo_artifacts::read_image_checkpoint_deltas(
        repo_artifacts::ArtifactReader(reader), crypto::ArtifactKind::image_manifest, file.path, file.path.native()));
    for (const auto& delta : deltas) QS_CHECK(merge_block_delta(checkpoint.partitions, delta));
  }
  // Totals are recounted only when there are delta files; without them the checkpoint keeps the
  // totals it was read with.
  recount_checkpoint_totals(checkpoint);
  return engine_error::success();
}

// Adds what the delta knows beyond the partitions and refuses what contradicts them. An error can
// leave earlier blocks and the larger size in place, so the caller must drop the partitions then,
// as load_capture_checkpoint does.
engine_error::Result<void> merge_block_delta(std::vector<ImagePartitionCapture>& partitions,
                                             const ImageCheckpointBlockDelta& delta) {
  auto found = std::find_if(partitions.begin(), partitions.end(),
                            [&](const auto& p) { return p.partition_id == delta.partition_id; });
  if (found == partitions.end()) {
    // A partition not held yet is taken whole from the delta, and later deltas for it are checked
    // against this copy.
    partitions.push_back(ImagePartitionCapture{delta.partition_id, delta.disk_id, delta.volume, delta.role,
                                               delta.size_bytes, delta.block_size_bytes, delta.blocks});
    return engine_error::success();
  }
  ImagePartitionCapture& partition = *found;
  if (partition.disk_id != delta.disk_id || partition.volume != delta.volume || partition.role != delta.role ||
      partition.block_size_bytes != delta.block_size_bytes) {
    return engine_error::EngineError::message(
        util::fmt(msg::partition_conflict, partition.partition_id));
  }
  // The size is the one partition property that may differ: it can grow from delta to delta, and a
  // smaller value never shrinks it.
  partition.size_bytes = std::max(partition.size_bytes, delta.size_bytes);
  // Blocks are matched through an index by ordinal rather than a scan of the list, so that a
  // delta of many blocks against a large partition stays linear.
  hashing::KeyedIntMap<uint64_t, size_t> by_ordinal;
  by_ordinal.reserve(partition.blocks.size());
  for (size_t i = 0; i < partition.blocks.size(); ++i) by_ordinal.try_emplace(partition.blocks[i].ordinal, i);
  for (const auto& block : delta.blocks) {
    // The position offered is the one push_back is about to fill, so an ordinal repeated within
    // the same delta is also found and compared. With ordinals 0 and 1 held, a delta of 1 and 3
    // compares 1 and appends 3 at position 2.
    auto [at, inserted] = by_ordinal.try_emplace(block.ordinal, partition.blocks.size());
    if (inserted) {
      partition.blocks.push_back(block);
      continue;
    }
    const auto& held = partition.blocks[at->second];
    if (held.offset_bytes != block.offset_bytes || held.size_bytes != block.size_bytes || held.hash != block.hash) {
      return engine_error::EngineError::message(
          util::fmt(msg::block_conflict, partition.partition_id, block.ordinal));
    }
  }
  // New blocks were appended at the end, so ordinal order has to be restored; the index positions
  // are stale from here on.
  std::stable_sort(partition.blocks.begin(), partition.blocks.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  return engine_error::success();
}

void recount_checkpoint_totals(ImageCaptureCheckpoint& checkpoint) {
  uint64_t bytes = 0;
  uint64_t blocks = 0;
  hashing::KeyedTextViewSet hashes;
  for (const auto& partition : checkpoint.partitions) {
    // The sum stops at UINT64_MAX instead of wrapping: at UINT64_MAX - 10, a partition of 20 bytes
    // gives UINT64_MAX.
    bytes = bytes > UINT64_MAX - partition.size_bytes ? UINT64_MAX : bytes + partition.size_bytes;
    blocks += partition.blocks.size();
    // Equal hashes count once across all partitions: three blocks with hashes a, a and b give a
    // block count of 3 and an object count of 2.
    for (const auto& block : partition.blocks) hashes.insert(block.hash);
  }
  checkpoint.total_bytes = bytes;
  checkpoint.block_count = blocks;
  checkpoint.object_count = hashes.size();
}

}  // namespace image_checkpoint

OrphanManifestCause explain_orphan_manifest(const restore_reader::RestoreReader& reader,
                                            std::string_view backup_id) {
  // An id that breaks the id rule gives no path to look at, so removal is refused just as for a
  // checkpoint that cannot be read.
  auto path = image_checkpoint::capture_checkpoint_path(reader, backup_id);
  if (!path.ok())
    return {true, util::fmt(image_checkpoint::msg::unreadable, engine_error::display_engine_error(path.error()))};
  // Only a checkpoint that is really absent lets the manifest go; one that exists but cannot be
  // examined (a dangling link, a permission error) is the unreadable case below.
  auto st = platform::stat_path_nofollow(*path);
  if (!st.ok() && st.error().is_io_not_found()) return {false, image_checkpoint::msg::no_checkpoint};
  // This load includes the delta files, so one unreadable or conflicting delta is enough to refuse
  // removal.
  auto checkpoint = image_checkpoint::load_capture_checkpoint(reader, backup_id);
  if (!checkpoint.ok())
    return {true, util::fmt(image_checkpoint::msg::unreadable, engine_error::display_engine_error(checkpoint.error()))};
  // Merging deltas leaves this flag alone; it is the value stored in the checkpoint document
  // itself.
  if (!checkpoint->complete) return {false, image_checkpoint::msg::incomplete};
  return {true, image_checkpoint::msg::complete};
}

}  // namespace qs::image_manifests
