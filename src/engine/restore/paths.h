// paths: a restore request turned into paths, before anything touches the file system. The
// restore root, the normalised selection, the snapshot entries a selection covers, the
// selection base of a "selected item only" restore, each entry's target root and relative path
// under it, and the rules that keep a relative path portable (no reserved device names, no
// characters a Windows folder refuses, no "." or ".." steps).
//
// Everything here is pure text and path logic on values the caller owns; the entry lists hold
// pointers into the caller's Snapshot. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore/restore_records.h"
#include "restore_target/path_text.h"
#include "util/index_iterator.h"

namespace qs::restore {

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

// One selected snapshot path ('/' separators; empty = the whole snapshot), optionally restricted
// to the entries of one source root.
struct RestoreSelectionItem {
  std::string path;
  std::optional<std::string> source_root_id;

  bool operator==(const RestoreSelectionItem&) const = default;
};

class SnapshotEntries;

}  // namespace qs::restore

namespace qs::restore::paths {

using restore::ParentFolderMode;
using restore::RestoreSelectionItem;

engine_error::Result<std::filesystem::path> resolve_restore_root(
    const records::repo_records::Snapshot& snapshot,
    const std::optional<std::filesystem::path>& target, bool to_original_location);
// Never empty: an empty selection becomes the whole snapshot.
std::vector<RestoreSelectionItem> normalize_selection(std::vector<RestoreSelectionItem> selection);
std::vector<const records::repo_records::ManifestEntry*> select_entries(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection);
// Whether the normalised selection covers the entry (select_entries takes it).
bool selection_covers(const std::vector<RestoreSelectionItem>& selection,
                      const records::repo_records::ManifestEntry& entry);
// As select_entries, by index.
restore::EntryIndices select_entry_indices(const restore::SnapshotEntries& entries,
                                           const std::vector<RestoreSelectionItem>& selection);
std::optional<std::string> selection_base(const std::vector<RestoreSelectionItem>& selection,
                                          bool to_original_location, ParentFolderMode mode);
std::optional<std::string> relative_target_path(const restore_target::SourceRootFolderNames& names,
                                                const records::repo_records::ManifestEntry& entry,
                                                const std::optional<std::string>& base, bool to_original_location,
                                                ParentFolderMode mode);
std::filesystem::path item_target_root(const std::optional<std::string>& source_root_path,
                                       const std::filesystem::path& restore_root, bool to_original_location);
bool is_portable_relative_path(std::string_view path);
// The root joined with the relative path, only when the relative path is portable and holds no
// prefix, root or ".." component; anything else is an unsafe path for the caller.
std::optional<std::filesystem::path> join_target(const std::filesystem::path& root, std::string_view relative);
// join_target's text, the same bytes, with no path parsed: a deep target's path is parsed into
// one piece per folder, which a caller that only needs the text need not pay for.
std::optional<std::string> join_target_text(std::string_view root, std::string_view relative);

}  // namespace qs::restore::paths
