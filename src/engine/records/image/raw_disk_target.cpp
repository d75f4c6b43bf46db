/*
 * Ties the JSON keys of a raw-disk restore target and its partitions to their structs and reads
 * either record from a reader. Reading a target also reads its partitions through the partition
 * table, so a change to that table alters both readers.
 */
#include "records/image/raw_disk_target.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

// The six leading fields may end a positional array early, but the two required offsets come
// last, so an accepted positional partition always holds all eight elements.
const json::RecordDef<RawDiskTargetPartition>& json_record_def(const RawDiskTargetPartition*) {
  using P = RawDiskTargetPartition;
  // The first six members are optionals, so an absent number stays distinct from a written 0. The
  // two byte values have no such state and are therefore demanded.
  static const json::RecordDef<P> def{"RawDiskTargetPartition", Strictness::lenient, {
      field<&P::partition_id>("partition_id", Presence::defaulted_optional),
      field<&P::number>("number", Presence::defaulted_optional),
      field<&P::volume>("volume", Presence::defaulted_optional),
      field<&P::file_system>("file_system", Presence::defaulted_optional),
      field<&P::role>("role", Presence::defaulted_optional),
      field<&P::bitlocker>("bitlocker", Presence::defaulted_optional),
      field<&P::offset_bytes>("offset_bytes", Presence::required),
      field<&P::size_bytes>("size_bytes", Presence::required),
  }};
  return def;
}

// Only the first two elements are needed in a positional target; the other three may be left off
// the end. A missing target_partitions gives an empty list, the same as a written empty array.
const json::RecordDef<RawDiskRestoreTarget>& json_record_def(const RawDiskRestoreTarget*) {
  using T = RawDiskRestoreTarget;
  static const json::RecordDef<T> def{"RawDiskRestoreTarget", Strictness::lenient, {
      field<&T::disk_id>("disk_id", Presence::required),
      field<&T::target_path>("target_path", Presence::required),
      field<&T::expected_size_bytes>("expected_size_bytes", Presence::defaulted_optional),
      field<&T::target_partition_table>("target_partition_table", Presence::defaulted_optional),
      field<&T::target_partitions>("target_partitions", Presence::defaulted),
  }};
  return def;
}

// For example, "partition_id" gives 0 and "size_bytes" gives 7.
std::optional<size_t> visit_raw_disk_target_partition_field(std::string_view key) {
  return record_field_number<RawDiskTargetPartition>(key);
}

engine_error::Result<RawDiskRestoreTarget> deserialize_raw_disk_restore_target(json::Reader& r) {
  return json::read_one<RawDiskRestoreTarget>(r);
}

engine_error::Result<RawDiskTargetPartition> deserialize_raw_disk_target_partition(
    json::Reader& r) {
  return json::read_one<RawDiskTargetPartition>(r);
}

}  // namespace qs::records::image_records
