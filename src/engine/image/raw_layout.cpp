/*
 * Lists the reasons why a recorded partition table cannot be rebuilt.
 * check_partition_table_metadata picks the rules by table kind; for GPT, gpt_geometry turns sector
 * size and disk length into the usable LBA range, and check_gpt_layout measures the partitions
 * against it before the shared overlap report runs over the collected extents. A disk with no
 * sector size, or too small for the table, gets that single reason.
 */
#include "image/raw_layout.h"

#include "image/mbr.h"
#include "util/format.h"

namespace qs::image::raw_layout {

namespace {

using records::image_records::DiskInfo;
using records::image_records::PartitionInfo;

// 128 entries of 128 bytes.
constexpr uint64_t k_entry_array_bytes = 16384;

}  // namespace

// With 512-byte sectors the array takes 32 sectors. LBA 0, the header at LBA 1 and the array put
// the first usable LBA at 34, and the backup copy at the end makes the minimum 68, which leaves
// one usable sector.
GptGeometry gpt_geometry(uint64_t sector_size, uint64_t disk_sectors) {
  GptGeometry g;
  g.entry_array_sectors = k_entry_array_bytes / sector_size + (k_entry_array_bytes % sector_size != 0 ? 1 : 0);
  g.first_usable_lba = g.entry_array_sectors + 2;
  g.minimum_sectors = 2 * g.entry_array_sectors + 4;
  g.last_usable_lba = disk_sectors >= g.minimum_sectors ? disk_sectors - g.entry_array_sectors - 2 : 0;
  return g;
}

std::vector<std::string> check_gpt_layout(const DiskInfo& disk) {
  const uint64_t s = disk.logical_sector_size;
  if (s == 0) return {util::fmt(layout_extents::msg::unproven_sector_size, disk.id)};
  const uint64_t disk_sectors = disk.size_bytes / s;
  const GptGeometry geometry = gpt_geometry(s, disk_sectors);
  if (disk_sectors < geometry.minimum_sectors) return {util::fmt(msg::gpt_too_small, disk.id)};

  std::vector<std::string> reasons;
  std::vector<Extent> extents;
  for (const PartitionInfo& p : disk.partitions) {
    if (p.offset_bytes % s != 0 || p.size_bytes % s != 0) {
      reasons.push_back(util::fmt(msg::gpt_not_aligned, p.id, s));
      continue;
    }
    if (p.size_bytes == 0) {
      reasons.push_back(util::fmt(layout_extents::msg::zero_size, p.id));
      continue;
    }
    const uint64_t start = p.offset_bytes / s;
    // The size is not zero here, so the last byte exists: offset 1048576 and size 1048576 end at
    // byte 2097151, which lies in sector 4095 of 512 bytes.
    uint64_t last_byte = 0;
    // A partition whose end lies beyond 2^64 - 1 bytes is outside every usable range.
    const bool end_overflows = __builtin_add_overflow(p.offset_bytes, p.size_bytes - 1, &last_byte);
    const uint64_t end = end_overflows ? UINT64_MAX : last_byte / s;
    if (start < geometry.first_usable_lba || end_overflows || end > geometry.last_usable_lba) {
      reasons.push_back(util::fmt(msg::gpt_outside, p.id, disk.id));
    }
    // A recorded type that does not parse is no reason by itself while the role implies one.
    const bool has_type = (p.gpt_type && parse_guid_text(*p.gpt_type)) ||
                          records::image_records::implied_gpt_type(p.role);
    if (!has_type) reasons.push_back(util::fmt(msg::gpt_no_type, p.id));
    if (p.gpt_unique_guid && !parse_guid_text(*p.gpt_unique_guid)) {
      reasons.push_back(util::fmt(msg::gpt_unique_guid_unparseable, p.id));
    }
    // Partitions outside the usable range still take part in the overlap report.
    extents.push_back({start, end, p.id});
  }
  if (disk.disk_guid && !parse_guid_text(*disk.disk_guid))
    reasons.push_back(util::fmt(msg::gpt_disk_guid_unparseable, disk.id));

  std::vector<std::string> overlaps = report_extent_overlaps(disk.id, std::move(extents));
  reasons.insert(reasons.end(), overlaps.begin(), overlaps.end());
  return reasons;
}

std::vector<std::string> check_partition_table_metadata(const DiskInfo& disk) {
  switch (disk.partition_table) {
    case records::image_records::PartitionTableKind::gpt: return check_gpt_layout(disk);
    case records::image_records::PartitionTableKind::mbr: return mbr::check_mbr_layout(disk);
    case records::image_records::PartitionTableKind::unknown: break;
  }
  return {util::fmt(msg::unknown_table, disk.id)};
}

}  // namespace qs::image::raw_layout
