// What the GPT rules (raw_layout) and the MBR rules (mbr) share: a partition's sectors as an
// extent, the overlap test over a disk's extents, and the reasons both tables give alike. It
// sits below both, so that the entry point in raw_layout can pick the MBR rules while the MBR
// rules use these.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs::image::layout_extents {

namespace msg {
inline constexpr std::string_view unproven_sector_size =
    "{} has an unproven logical sector size; raw restore refuses to write it until it is captured.";
inline constexpr std::string_view zero_size = "{} has zero size.";
inline constexpr std::string_view overlaps = "{} overlaps {} in {}.";
}  // namespace msg

// The sectors a partition would occupy: first and last LBA (inclusive), named for messages.
struct Extent {
  uint64_t start_lba = 0;
  uint64_t end_lba = 0;
  std::string name;
};

// "{} overlaps {} in {}." for every pair of neighbours (by start LBA, then name) that share a
// sector; non-empty exactly when some two extents share one.
std::vector<std::string> report_extent_overlaps(std::string_view label, std::vector<Extent> extents);

}  // namespace qs::image::layout_extents
