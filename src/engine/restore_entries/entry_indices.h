// entry_indices: the indices of the snapshot entries a restore selected, held in runs.
// A value; a const one may be read from any number of threads at once.
#pragma once

#include <cstddef>
#include <vector>

#include "util/index_iterator.h"

namespace qs::restore_entries {

// The indices of selected entries, in the order a restore takes them. Where they form runs of
// consecutive indices (a whole snapshot, a folder: each folder's files follow one another), each
// run is held as its first index and where it ends: a restore of millions of files then holds
// next to nothing per file while it is previewed.
class EntryIndices {
 public:
  EntryIndices() = default;
  EntryIndices(std::vector<size_t> indices);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t operator[](size_t i) const;
  bool operator==(const EntryIndices&) const = default;

  using const_iterator = util::IndexIterator<EntryIndices, size_t>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Run {
    size_t first;  // the run's first index
    size_t end;    // the position past the run's last index
    bool operator==(const Run&) const = default;
  };
  size_t size_ = 0;
  std::vector<Run> runs_;
  std::vector<size_t> listed_;  // instead, when runs would hold more
};

}  // namespace qs::restore_entries
