/*
 * Finds partitions that share sectors by sorting the extents by start and comparing each with the
 * one before it.
 */
#include "image/layout_extents.h"

#include <algorithm>

#include "util/format.h"

namespace qs::image::layout_extents {

std::vector<std::string> report_extent_overlaps(std::string_view label, std::vector<Extent> extents) {
  std::stable_sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
    if (a.start_lba != b.start_lba) return a.start_lba < b.start_lba;
    return a.name < b.name;
  });
  std::vector<std::string> reasons;
  for (size_t i = 1; i < extents.size(); ++i) {
    // Ends are inclusive: an extent ending at 99 clears one starting at 100, but ending at 100
    // overlaps it.
    if (extents[i - 1].end_lba >= extents[i].start_lba) {
      reasons.push_back(util::fmt(msg::overlaps, extents[i - 1].name, extents[i].name, label));
    }
  }
  return reasons;
}

}  // namespace qs::image::layout_extents
