// Restoring an external image (a full member file and the delta members beside it) into raw
// disk images: the members of one image are gathered from the target's folder and checked to
// form one chain, each partition's newest blocks are worked out, and one sparse raw image per
// disk is written into a target folder and flushed.
//
// A restore runs on one thread from start to end; it holds each member file open once, and one
// data block in memory at a time. The unlocked key lives only as long as the chain.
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
#include "image_external/external_layout/external_crypto.h"
#include "image_external/external_layout/external_layout.h"

namespace qs::image_external::external_layout {

namespace msg {
inline constexpr std::string_view needs_passphrase = "external encrypted image restore requires a passphrase";
inline constexpr std::string_view needs_extension = "external image path must have an extension";
inline constexpr std::string_view different_encryption = "external chain member {} has different encryption metadata";
inline constexpr std::string_view duplicate_file_number = "external image chain has duplicate file number {} ({} and {})";
inline constexpr std::string_view no_full_in_folder =
    "external delta image has no prior full-index member in the same folder";
inline constexpr std::string_view no_prior_full = "external delta image has no prior full-index member";
inline constexpr std::string_view layout_mismatch = "external chain member {} does not match target disk/partition layout";
inline constexpr std::string_view delta_outside_base = "external delta block {} is outside the base index";
inline constexpr std::string_view boot_too_large = "{} boot metadata is larger than the target disk image";
inline constexpr std::string_view ebr_outside = "{} extended MBR record exceeds the target disk image";
inline constexpr std::string_view ordinal_exceeds_u16 = "external ordinal exceeds u16";
inline constexpr std::string_view reserved_sectors =
    "{} has reserved-sector restore metadata, which is not implemented in the native external reader yet";
inline constexpr std::string_view block_size_zero = "{} has an invalid external block size of 0";
inline constexpr std::string_view slot_count = "{} external block index has {} slot(s), expected {}";
inline constexpr std::string_view lcn0_before_fs = "{} has inconsistent LCN0/file-system offsets";
inline constexpr std::string_view restore_offset_overflow = "{} external restore offset overflows";
inline constexpr std::string_view write_offset_overflow = "{} external restore write offset overflows";
inline constexpr std::string_view member_missing = "external chain member {} is required but missing";
inline constexpr std::string_view chain_note = "Resolved {} external chain member(s) from the source folder.";
// Limits of this reader that keep a hostile file from growing memory or the staged images.
inline constexpr std::string_view disk_too_large = "{} external disk size {} exceeds the captured disk size {}";
inline constexpr std::string_view block_outside_disk = "{} external block {} lies outside the target disk image";
inline constexpr std::string_view block_size_too_large = "{} external block size {} exceeds the largest accepted {}";
inline constexpr std::string_view block_outside_compared = "{} external block {} lies outside the captured partitions";
}  // namespace msg

struct ExternalImageChain {
  std::vector<std::string> notes;
  std::vector<ExternalImageMember> members;  // highest file number first
  std::optional<external_crypto::ExternalImageKey> key;
  std::map<uint16_t, std::filesystem::path> member_paths;
  size_t target_index = 0;
};

struct ExternalPartitionOutput {
  std::string label;
  std::string disk_id;
  std::filesystem::path image_path;
  uint64_t restore_offset = 0;
  uint64_t length = 0;
  uint64_t blocks_written = 0;
};

struct ExternalDiskOutput {
  std::string disk_id;
  std::filesystem::path image_path;
  std::vector<ExternalPartitionOutput> partitions;
  uint64_t disk_size = 0;
  bool boot_track_written = false;
};

struct ExternalImageRestore {
  std::filesystem::path source_path;
  std::filesystem::path target_folder;
  std::string image_id;
  std::string backup_type;
  uint16_t file_number = 0;
  uint64_t increment_number = 0;
  bool delta_index = false;
  std::string compression;
  std::vector<ExternalDiskOutput> disks;
  std::vector<std::string> notes;
  uint64_t member_count = 0;
  uint64_t total_bytes = 0;
  uint64_t blocks_written = 0;
};

// A byte range of a restored disk image.
struct ByteExtent {
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const ByteExtent&) const = default;
};

// For the disks of the target (their `disk_id`s in the target's disk order), the ranges of each
// disk image that the caller will read back; any order, overlaps allowed.
using ComparedExtents = std::function<engine_error::Result<std::vector<std::vector<ByteExtent>>>(
    const std::vector<std::string>& disk_ids)>;

struct ExternalRestoreOptions {
  // The largest disk image the caller accepts (the captured disk's size): a member declaring a
  // larger disk fails before any image file is created.
  std::optional<uint64_t> max_disk_size;
  // When set, only blocks lying wholly inside these ranges are restored: a stored block reaching
  // outside them fails the restore before it is read, so what the images take on disk is bound by
  // what the caller compares, not by the sizes the member declares.
  ComparedExtents compared_extents;
};

engine_error::Result<ExternalImageChain> resolve_chain(
    const std::filesystem::path& target, const std::optional<std::string>& passphrase);
engine_error::Result<std::vector<ExternalBlockSlot>> partition_slots(
    const ExternalImageChain& chain, size_t disk_position, size_t partition_position);
engine_error::Result<ExternalImageRestore> restore_external_image_set(
    const std::filesystem::path& target, const std::filesystem::path& target_folder,
    const std::optional<std::string>& passphrase, const ExternalRestoreOptions& options = {});

// Sorted, disjoint ranges covering the same bytes as `extents` (empty ones dropped).
std::vector<ByteExtent> merge_extents(std::vector<ByteExtent> extents);

// The name of a restored raw disk image.
std::string raw_image_name(std::string_view image_id, uint16_t file_number, uint64_t disk_ordinal);

}  // namespace qs::image_external::external_layout
