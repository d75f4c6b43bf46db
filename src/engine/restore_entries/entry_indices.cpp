/*
 * Packs a list of indices into runs of consecutive values, or keeps the plain list when runs would
 * cost more, and reads either form back by position.
 */
#include "restore_entries/entry_indices.h"

#include <algorithm>

namespace qs::restore_entries {

EntryIndices::EntryIndices(std::vector<size_t> indices) : size_(indices.size()) {
  size_t runs = indices.empty() ? 0 : 1;
  for (size_t i = 1; i < indices.size(); ++i) runs += indices[i] == indices[i - 1] + 1 ? 0 : 1;
  // A run costs two indices.
  if (runs > indices.size() / 2) {
    indices.shrink_to_fit();
    listed_ = std::move(indices);
    return;
  }
  runs_.reserve(runs);
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0 && indices[i] == indices[i - 1] + 1) {
      runs_.back().end = i + 1;
    } else {
      runs_.push_back(Run{indices[i], i + 1});
    }
  }
}

size_t EntryIndices::operator[](size_t i) const {
  if (!listed_.empty()) return listed_[i];
  // Finds the first run ending past position i: 5 6 7 8 20 21 is held as {5, 4} and {20, 6}, so
  // position 4 gives 20 + (4 - 4) = 20.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), i, [](size_t at, const Run& r) { return at < r.end; });
  const size_t start = run == runs_.begin() ? 0 : std::prev(run)->end;
  return run->first + (i - start);
}

}  // namespace qs::restore_entries
