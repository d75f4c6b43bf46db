// Whether a recorded partition table could be rebuilt by a raw restore: the GPT rules (geometry
// of the sector size, a known type GUID for every partition, parseable recorded GUIDs), and the
// entry point that picks the rules by the disk's recorded table kind. The overlap test that the
// GPT and MBR rules share lies below both, in layout_extents. Every problem is a reason sentence;
// an empty list means the table can be rebuilt. Nothing here writes a table: verification checks
// a restored disk's table only when its list is empty.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/layout_extents.h"
#include "records/image/image_layout.h"

namespace qs::image::raw_layout {

namespace msg {
inline constexpr std::string_view gpt_too_small = "{} is too small to hold a GPT header, entries, and backup header.";
inline constexpr std::string_view gpt_not_aligned =
    "{} is not aligned to the {}-byte logical sector; raw GPT restore cannot recreate it safely.";
inline constexpr std::string_view gpt_outside = "{} lies outside the GPT usable range for {}.";
inline constexpr std::string_view gpt_no_type = "{} has no GPT type metadata and no safe role default.";
inline constexpr std::string_view gpt_unique_guid_unparseable =
    "{} recorded a GPT unique GUID that is not parseable; raw restore refuses to invent a replacement.";
inline constexpr std::string_view gpt_disk_guid_unparseable =
    "{} recorded a GPT disk GUID that is not parseable; raw restore refuses to invent a replacement.";
inline constexpr std::string_view unknown_table = "{} has unknown partition-table metadata; raw restore refuses to write it.";
}  // namespace msg

// The extents and their overlap test, shared with the MBR rules.
using layout_extents::Extent;
using layout_extents::report_extent_overlaps;

// The GUID text form that layouts record (see image_records::parse_guid_text).
using records::image_records::parse_guid_text;

// The geometry of a GPT on a disk of `disk_sectors` sectors of `sector_size` bytes (non-zero):
// the entry array's sectors, the first and last usable LBA, and the fewest sectors a disk needs.
struct GptGeometry {
  uint64_t entry_array_sectors = 0;
  uint64_t first_usable_lba = 0;
  uint64_t last_usable_lba = 0;  // meaningful only when the disk has at least `minimum_sectors`
  uint64_t minimum_sectors = 0;
};
GptGeometry gpt_geometry(uint64_t sector_size, uint64_t disk_sectors);

// The reasons why a GPT could not be rebuilt from the record.
std::vector<std::string> check_gpt_layout(const records::image_records::DiskInfo& disk);

// The reasons for the disk's recorded table kind: the GPT rules, the MBR rules, or the single
// refusal of an unknown table.
std::vector<std::string> check_partition_table_metadata(
    const records::image_records::DiskInfo& disk);

}  // namespace qs::image::raw_layout
