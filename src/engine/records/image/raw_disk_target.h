// The raw-disk restore targets that a clone definition of the desktop settings lists: the disk
// a target stands for, the path to be written, its expected size and the partition table and
// partitions expected on it. Both records are lenient. The system reads them with the settings
// document and uses none of their values.
//
// Records are plain values that own their data; declarations are read-only after first use, so
// any number of threads may read records at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/image/image_layout.h"

namespace qs::records::image_records {

struct RawDiskTargetPartition {
  std::optional<std::string> partition_id;
  std::optional<uint32_t> number;
  std::optional<std::string> volume;
  std::optional<std::string> file_system;
  std::optional<PartitionRole> role;
  std::optional<BitLockerVolumeInfo> bitlocker;
  uint64_t offset_bytes = 0;
  uint64_t size_bytes = 0;

  bool operator==(const RawDiskTargetPartition&) const = default;
};

struct RawDiskRestoreTarget {
  std::string disk_id;
  std::string target_path;
  std::optional<uint64_t> expected_size_bytes;
  std::optional<PartitionTableKind> target_partition_table;
  std::vector<RawDiskTargetPartition> target_partitions;

  bool operator==(const RawDiskRestoreTarget&) const = default;
};

const json::RecordDef<RawDiskTargetPartition>& json_record_def(const RawDiskTargetPartition*);
const json::RecordDef<RawDiskRestoreTarget>& json_record_def(const RawDiskRestoreTarget*);

// The field a key names, by exact comparison (its zero-based place in declaration order); none
// for any other key, whose value the reader skips.
std::optional<size_t> visit_raw_disk_target_partition_field(std::string_view key);

// One value at the reader's position each (an object or a positional array); nothing after it
// is read.
engine_error::Result<RawDiskRestoreTarget> deserialize_raw_disk_restore_target(json::Reader& r);
engine_error::Result<RawDiskTargetPartition> deserialize_raw_disk_target_partition(json::Reader& r);

}  // namespace qs::records::image_records
