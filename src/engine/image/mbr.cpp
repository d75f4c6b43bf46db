/*
 * Decides whether a recorded partition list fits an MBR and collects a reason sentence for each
 * problem found. check_mbr_layout tests the partitions one by one, hands the extents of the
 * whole-sector, non-empty ones to the shared overlap report and, for five or more partitions,
 * follows the EBR chain over the list that order_mbr_partitions sorted. In that list the first
 * three entries stand for primary slots and the rest for logical partitions. The list points into
 * the caller's disk record.
 */
#include "image/mbr.h"

#include <algorithm>
#include <optional>

#include "image/layout_extents.h"
#include "image/type_codes.h"
#include "util/format.h"

namespace qs::image::mbr {

namespace {

using records::image_records::DiskInfo;
using records::image_records::PartitionInfo;
using records::image_records::PartitionRole;

constexpr uint64_t k_u32_max = 0xFFFFFFFFull;

// Sector geometry of one partition for a sector size s (non-zero).
struct Sectors {
  uint64_t start = 0;
  uint64_t count = 0;
  uint64_t end = 0;  // inclusive
};

// Divides bytes down to whole sectors and drops any remainder. Offset 1048576 and size 1048576
// with 512-byte sectors give start 2048, count 2048 and end 4095. A sum past 64 bits is capped,
// and an empty partition at LBA 0 ends at 0 instead of wrapping.
Sectors sectors_of(const PartitionInfo& p, uint64_t s) {
  Sectors g;
  g.start = p.offset_bytes / s;
  g.count = p.size_bytes / s;
  uint64_t past = 0;
  if (__builtin_add_overflow(g.start, g.count, &past)) past = UINT64_MAX;
  g.end = past == 0 ? 0 : past - 1;
  return g;
}

bool layout_before(const PartitionInfo* a, const PartitionInfo* b) {
  if (a->offset_bytes != b->offset_bytes) return a->offset_bytes < b->offset_bytes;
  // The numbers differ here, so at most one is missing, and a missing one sorts first.
  if (a->number != b->number) {
    if (!a->number) return true;
    if (!b->number) return false;
    return *a->number < *b->number;
  }
  return a->id < b->id;  // std::string compares byte by byte, a prefix first
}

// The partition the system starts from: the first bootable one that is neither Microsoft
// reserved nor recovery, else the first bootable one.
const PartitionInfo* boot_partition(const DiskInfo& disk) {
  // Searches in recorded order, not layout order.
  for (const PartitionInfo& p : disk.partitions) {
    if (p.required_for_boot && p.role != PartitionRole::microsoft_reserved && p.role != PartitionRole::recovery) {
      return &p;
    }
  }
  for (const PartitionInfo& p : disk.partitions) {
    if (p.required_for_boot) return &p;
  }
  return nullptr;
}

// Entries from index 3 on are logical. The caller passes at least five, which the fixed indexes
// below rely on.
void check_ebr_chain(const DiskInfo& disk, const std::vector<const PartitionInfo*>& order, uint64_t s,
                     std::vector<std::string>& reasons) {
  if (const PartitionInfo* boot = boot_partition(disk)) {
    for (size_t i = 3; i < order.size(); ++i) {
      if (order[i]->id == boot->id) {
        reasons.push_back(util::fmt(msg::boot_in_logical_chain, boot->id));
        break;
      }
    }
  }

  uint64_t primary_end = 0;
  for (size_t i = 0; i < 3; ++i) primary_end = std::max(primary_end, sectors_of(*order[i], s).end);

  const PartitionInfo& first_logical = *order[3];
  if (first_logical.offset_bytes < s) {
    reasons.push_back(util::fmt(msg::ebr_at_lba_0, first_logical.id));
    return;
  }

  const uint64_t container_start = sectors_of(first_logical, s).start;
  uint64_t logical_end = 0;
  for (size_t i = 3; i < order.size(); ++i) logical_end = std::max(logical_end, sectors_of(*order[i], s).end);
  // From the first EBR (one sector before the first logical partition) to the last sector used.
  const unsigned __int128 container_length = static_cast<unsigned __int128>(logical_end) + 2;
  // The widened sum cannot wrap. Logical partitions from LBA 2048 to 4095 give 4095 + 2 - 2048 =
  // 2049 sectors, the EBR at 2047 included.
  if (container_length > container_start && container_length - container_start > k_u32_max) {
    reasons.push_back(util::fmt(msg::container_exceeds_32_bit, disk.id));
  }

  uint64_t last_used = primary_end;
  for (size_t i = 3; i < order.size(); ++i) {
    const PartitionInfo& p = *order[i];
    if (p.offset_bytes < s) {
      reasons.push_back(util::fmt(msg::ebr_at_lba_0, p.id));
      continue;
    }
    const Sectors g = sectors_of(p, s);
    // The EBR takes the sector just before the partition, and that sector must lie past last_used:
    // after an end at 4095, a start at 4097 fits and 4096 does not.
    if (g.start - 1 > last_used) {
      last_used = g.end;
      if (i + 1 < order.size() && order[i + 1]->offset_bytes >= s) {
        const PartitionInfo& next = *order[i + 1];
        const uint64_t next_start = sectors_of(next, s).start;
        // Each EBR sits one sector before its partition, so the distance between the two starts is
        // also the distance from the container's first sector to the next EBR.
        if (next_start >= container_start && next_start - container_start > k_u32_max) {
          reasons.push_back(util::fmt(msg::link_exceeds_32_bit, next.id));
        }
      }
    } else {
      reasons.push_back(util::fmt(msg::no_ebr_sector, p.id));
    }
  }
}

}  // namespace

std::vector<const PartitionInfo*> order_mbr_partitions(const DiskInfo& disk) {
  std::vector<const PartitionInfo*> order;
  order.reserve(disk.partitions.size());
  for (const PartitionInfo& p : disk.partitions) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), layout_before);
  return order;
}

std::vector<std::string> check_mbr_layout(const DiskInfo& disk) {
  const uint64_t s = disk.logical_sector_size;
  if (s == 0) return {util::fmt(layout_extents::msg::unproven_sector_size, disk.id)};
  if (disk.size_bytes < s) return {util::fmt(msg::too_small, disk.id)};

  const uint64_t disk_sectors = disk.size_bytes / s;
  const std::vector<const PartitionInfo*> order = order_mbr_partitions(disk);
  std::vector<std::string> reasons;
  std::vector<layout_extents::Extent> extents;

  for (const PartitionInfo& p : disk.partitions) {
    // Without whole sectors there is no exact extent, so the partition skips the remaining rules
    // and the overlap report.
    if (p.offset_bytes % s != 0 || p.size_bytes % s != 0) {
      reasons.push_back(util::fmt(msg::not_aligned, p.id, s));
      continue;
    }
    if (p.size_bytes == 0) {
      reasons.push_back(util::fmt(layout_extents::msg::zero_size, p.id));
      continue;
    }
    const Sectors g = sectors_of(p, s);
    // Sector 0 holds the MBR itself, so no partition may begin there.
    if (p.offset_bytes < s || g.end >= disk_sectors)
      reasons.push_back(util::fmt(msg::outside, p.id, disk.id));
    if (g.start > k_u32_max || g.count > k_u32_max)
      reasons.push_back(util::fmt(msg::exceeds_32_bit, p.id));
    if (!type_codes::resolve_mbr_type_code(p))
      reasons.push_back(util::fmt(msg::no_type_code, p.id));
    extents.push_back({g.start, g.end, p.id});
  }

  std::vector<std::string> overlaps = layout_extents::report_extent_overlaps(disk.id, std::move(extents));
  reasons.insert(reasons.end(), overlaps.begin(), overlaps.end());

  // Up to four partitions fit the primary slots and need no EBR.
  if (order.size() >= 5) check_ebr_chain(disk, order, s, reasons);
  return reasons;
}

}  // namespace qs::image::mbr
