// TextIds: texts stored once each and numbered from 0 in the order they were first met, for a
// compact form that keeps a 4-byte number where a text repeats (the folder of each entry of a
// snapshot, of each search hit). Each text is copied once into a util::TextArena and handed out
// as a view that lasts as long as the set; a util::FlatTable placed by this process's keyed hash
// leads from a text to its number, because the texts come from documents.
//
// restore_target::InternedTexts is the engine's other interning of texts, on purpose: it stores a
// path a piece at a time, so that the deep chains of a restore target's identities and folders
// share their leading pieces, and it builds a text again by walking its pieces. Here a text is
// stored whole and handed out as a view at once, for the forms that read a text back for every
// entry that names it.
//
// Threads: a finished set may be read from several threads at once; adding is one thread's work.
// Move-only: the views it hands out point into blocks that a move keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/flat_table.h"
#include "util/text_arena.h"

namespace qs::hashing {

class TextIds {
 public:
  static constexpr size_t k_default_block_size = 64 * 1024;

  explicit TextIds(size_t block_size = k_default_block_size) : arena_(block_size) {}

  // The number of `text`, stored when new. Numbers stay below util::FlatTable::k_max_entries.
  uint32_t id_of(std::string_view text);
  std::string_view text(uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }

 private:
  util::TextArena arena_;
  std::vector<std::string_view> texts_;  // by number, into arena_
  util::FlatTable table_;                // over the numbers of texts_
};

}  // namespace qs::hashing
