// The captured layout of a disk-image backup: one DiskInfo per captured disk with its
// PartitionInfo records, the BitLocker state of each partition's volume, and the enumerations
// that classify them. None of these is a document of its own; the capture manifest (and the
// raw-disk restore target) read them through the readers below. All records are lenient.
//
// Also here: GUID text, the form in which the layout carries GPT GUIDs, and the GPT type that a
// partition's role implies where the layout gives none.
//
// Records are plain values that own their data; declarations are read-only after first use, so
// any number of threads may read records at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::image_records {

enum class PartitionTableKind : uint8_t { gpt, mbr, unknown };

enum class PartitionRole : uint8_t {
  efi_system,
  microsoft_reserved,
  windows,
  recovery,
  linux_root,
  linux_boot,
  swap,
  data,
  unknown,
};

enum class RecoveryKeyAvailability : uint8_t {
  recovery_password_protector_present,
  no_recovery_password_protector,
  unknown,
};

struct BitLockerVolumeInfo {
  std::string mount_point;
  std::string volume_type;
  std::string volume_status;
  std::string lock_status;
  std::string protection_status;
  std::optional<uint8_t> encryption_percentage;
  std::optional<std::string> encryption_method;
  std::optional<bool> auto_unlock_enabled;
  std::vector<std::string> protector_types;
  bool has_recovery_password_protector = false;
  RecoveryKeyAvailability recovery_key_availability = RecoveryKeyAvailability::unknown;

  bool operator==(const BitLockerVolumeInfo&) const = default;
};

struct PartitionInfo {
  std::string id;
  std::string disk_id;
  std::optional<uint32_t> number;
  std::string name;
  std::optional<std::string> volume;
  std::optional<std::string> file_system;
  std::optional<std::string> gpt_type;
  std::optional<std::string> partition_type;
  PartitionRole role = PartitionRole::unknown;
  uint64_t offset_bytes = 0;
  uint64_t size_bytes = 0;
  bool required_for_boot = false;
  std::optional<BitLockerVolumeInfo> bitlocker;
  std::optional<std::string> gpt_unique_guid;
  std::optional<uint64_t> gpt_attributes;
  std::optional<std::string> gpt_name;

  bool operator==(const PartitionInfo&) const = default;
};

struct DiskInfo {
  std::string id;
  std::optional<uint32_t> number;
  std::string name;
  PartitionTableKind partition_table = PartitionTableKind::unknown;
  uint64_t size_bytes = 0;
  uint64_t logical_sector_size = 512;
  std::vector<PartitionInfo> partitions;
  std::optional<std::string> disk_guid;
  std::optional<uint32_t> mbr_disk_signature;
  std::optional<std::string> mbr_bootstrap_base64;

  bool operator==(const DiskInfo&) const = default;
};

const json::EnumDef<PartitionTableKind>& json_enum_def(const PartitionTableKind*);
const json::EnumDef<PartitionRole>& json_enum_def(const PartitionRole*);
const json::EnumDef<RecoveryKeyAvailability>& json_enum_def(const RecoveryKeyAvailability*);
const json::RecordDef<BitLockerVolumeInfo>& json_record_def(const BitLockerVolumeInfo*);
const json::RecordDef<PartitionInfo>& json_record_def(const PartitionInfo*);
const json::RecordDef<DiskInfo>& json_record_def(const DiskInfo*);

// The word each value is written as ("efi_system", "gpt", ...).
std::string_view partition_table_kind_name(PartitionTableKind kind);
std::string_view partition_role_name(PartitionRole role);

// Exact match of a role's word; anything else is the reader's unknown-variant error.
engine_error::Result<PartitionRole> match_partition_role_name(std::string_view text);

// One value at the reader's position each (an object or a positional array for records; a
// string or a one-key object for enumerations); nothing after it is read.
engine_error::Result<DiskInfo> deserialize_disk_info(json::Reader& r);
engine_error::Result<PartitionInfo> deserialize_partition_info(json::Reader& r);
engine_error::Result<BitLockerVolumeInfo> deserialize_bitlocker_volume_info(json::Reader& r);
engine_error::Result<PartitionTableKind> deserialize_partition_table_kind(json::Reader& r);
engine_error::Result<PartitionRole> deserialize_partition_role(json::Reader& r);
engine_error::Result<RecoveryKeyAvailability> deserialize_recovery_key_availability(
    json::Reader& r);
// `null` gives none; anything else is read as the value.
engine_error::Result<std::optional<PartitionTableKind>> deserialize_option_partition_table_kind(
    json::Reader& r);
engine_error::Result<std::optional<PartitionRole>> deserialize_option_partition_role(
    json::Reader& r);
engine_error::Result<std::optional<BitLockerVolumeInfo>> deserialize_option_bitlocker_volume_info(
    json::Reader& r);

// The field a key names in a record of this family, by exact comparison: its zero-based place
// in declaration order, or none for a key whose value the reader skips.
template <class R>
std::optional<size_t> record_field_number(std::string_view key) {
  int index = json_record_def(static_cast<const R*>(nullptr)).find(key);
  if (index < 0) return std::nullopt;
  return static_cast<size_t>(index);
}

// ---------------------------------------------------------------- GUID text

// A GUID as the GPT stores it: the first three fields little-endian (32, 16 and 16 bits), the
// last eight bytes in order.
using GuidBytes = std::array<uint8_t, 16>;

// The 36-character text of 16 on-disk GUID bytes: the first three fields read little-endian
// (32, 16 and 16 bits), the last eight bytes in order, lowercase, grouped 8-4-4-4-12.
std::string format_guid_text(const GuidBytes& bytes);
// The on-disk bytes of a GUID text as layouts record it, read leniently: surrounding white
// space, any number of leading "{" and trailing "}", and hyphens anywhere are allowed around
// exactly 32 hexadecimal digits of either case. None for anything else.
std::optional<GuidBytes> parse_guid_text(std::string_view text);
// 32 hexadecimal digits (either case) in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool is_guid_text(std::string_view text);
// Recorded GUID text against the text of an on-disk GUID: equal without regard to ASCII case.
bool guid_text_equals(std::string_view a, std::string_view b);

// The published GPT type GUID that a role implies; none for "unknown".
std::optional<std::string_view> implied_gpt_type(PartitionRole role);
// The GPT type a partition is expected to carry: its `gpt_type` when that is GUID text (as
// recorded), else the type its role implies; none when neither gives one.
std::optional<std::string> expected_gpt_type(const PartitionInfo& partition);

}  // namespace qs::records::image_records
