// The checks of the raw disk images restored from a recorded external image file: for each disk
// of the backup's resolved capture manifest, the restored image that stands for it is chosen,
// every captured block is read back at its position and proved against its hash (several
// workers, lowest-numbered failure reported), and then the disk's partition table is read back
// and compared with the recorded layout. The first failure ends the check of the whole backup.
//
// Every captured block is compared, whatever the repository holds for it: the restored images
// come from the artifact alone, and a block whose repository object is missing or damaged is
// exactly the one for which the artifact may be the last good copy.
//
// The caller (the external-artifact verification) owns the staging folder and the images; this
// only reads them. Runs on the caller's thread; only block verification uses workers, joined
// before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "image_external/external_layout/external_chain.h"
#include "records/image/image_capture.h"
#include "records/image/image_layout.h"
#include "restore_reader/restore_reader.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs::verify_image {

namespace msg {
inline constexpr std::string_view duplicate_partition_id = "duplicate partition id in image manifest: {}";
inline constexpr std::string_view missing_disk_output = "restore report is missing disk image output for {}";
inline constexpr std::string_view partition_without_offset = "restored partition {} has no offset";
}  // namespace msg

// One restored disk as the external restore reports it.
struct DiskImageOutput {
  std::string disk_id;
  std::filesystem::path path;
};

// One block to check in a restored disk image.
using RestoredBlockCheck = verify_image_blocks::ImageBlockCheck;

// Partition id to its `offset_bytes`, over every partition of every disk.
using PartitionOffsetMap = std::map<std::string, uint64_t, std::less<>>;
// Disk id to the captured partitions of that disk, each list sorted by partition id (byte
// order). Pointers into the manifest the groups were built from.
using CaptureGroups =
    std::map<std::string, std::vector<const records::image_records::ImagePartitionCapture*>,
             std::less<>>;

engine_error::Result<PartitionOffsetMap> map_partition_offsets(
    const records::image_records::ImageCaptureManifest& resolved);
CaptureGroups group_captures_by_disk(const records::image_records::ImageCaptureManifest& resolved);

// Checks one restored disk image: its blocks, then its partition table. Returns the number of
// blocks verified. `requested_block_workers` is the worker count
// QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY asks for, as the verify run read it (nothing when unset or
// not a count above 0); so in every function below.
engine_error::Result<uint64_t> verify_restored_disk(
    const std::filesystem::path& image_path, const records::image_records::DiskInfo& disk,
    const PartitionOffsetMap& offsets, const CaptureGroups& groups,
    std::optional<uint64_t> requested_block_workers);

// Checks the restored images against an already resolved capture manifest: the number of blocks
// verified over all disks, or the first failure.
engine_error::Result<uint64_t> verify_resolved_image_outputs(
    const records::image_records::ImageCaptureManifest& resolved,
    const std::vector<DiskImageOutput>& outputs,
    std::optional<uint64_t> requested_block_workers);

// For restored disks with these ids (in restore order), the byte ranges of each image that
// verify_resolved_image_outputs reads back: every captured block at its place. A disk that no
// captured disk chooses gets none.
engine_error::Result<std::vector<std::vector<image_external::external_layout::ByteExtent>>>
compared_extents(const records::image_records::ImageCaptureManifest& resolved,
                 const std::vector<std::string>& output_disk_ids);

// Loads a backup's capture manifest (agreeing with its mirror) and resolves its restore chain.
using ResolveCaptureChain =
    std::function<engine_error::Result<records::image_records::ImageCaptureManifest>(
        const restore_reader::RestoreReader&, std::string_view backup_id)>;

// The whole check for one backup: the resolved manifest from `resolve`, then the restored images.
engine_error::Result<uint64_t> verify_restored_image_outputs(
    const restore_reader::RestoreReader& reader, std::string_view backup_id,
    const std::vector<DiskImageOutput>& outputs, const ResolveCaptureChain& resolve,
    std::optional<uint64_t> requested_block_workers);
// The same with the backup's capture manifest loaded (agreeing with its mirror) and its restore
// chain resolved from the repository.
engine_error::Result<uint64_t> verify_restored_image_outputs(
    const restore_reader::RestoreReader& reader, std::string_view backup_id,
    const std::vector<DiskImageOutput>& outputs,
    std::optional<uint64_t> requested_block_workers);

}  // namespace qs::verify_image
