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
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore/restore_records.h"
#include "restore_entries/entry_indices.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/path_text.h"
#include "util/index_iterator.h"

namespace qs::restore {

// One selected snapshot path ('/' separators; empty = the whole snapshot), optionally restricted
// to the entries of one source root.
struct RestoreSelectionItem {
  std::string path;
  std::optional<std::string> source_root_id;

  bool operator==(const RestoreSelectionItem&) const = default;
};

}  // namespace qs::restore

namespace qs::restore::paths {

using restore::ParentFolderMode;
using restore::RestoreSelectionItem;

// Where a restore puts the entries it selects: back beneath each entry's recorded source root
// (to_original_location) or beneath the one target, with the folders above the selection or
// without them. Only a restore into a new location can leave them out: in_effect() gives the mode
// that holds.
struct Placement {
  bool to_original_location = false;
  ParentFolderMode parent_folder_mode = ParentFolderMode::full_hierarchy;

  Placement in_effect() const;
  bool operator==(const Placement&) const = default;
};

// Never empty: an empty selection becomes the whole snapshot.
std::vector<RestoreSelectionItem> normalize_selection(std::vector<RestoreSelectionItem> selection);

// A restore's selection, resolved once from its request and handed to every step that forms a
// target: the items normalised, the placement in effect, and the base a "selected item only"
// restore strips from each entry's path.
class ResolvedSelection {
 public:
  explicit ResolvedSelection(std::vector<RestoreSelectionItem> selection, Placement placement = {});

  const std::vector<RestoreSelectionItem>& items() const { return items_; }
  const Placement& placement() const { return placement_; }
  const std::optional<std::string>& base() const { return base_; }

 private:
  std::vector<RestoreSelectionItem> items_;
  Placement placement_;
  std::optional<std::string> base_;
};

engine_error::Result<std::filesystem::path> resolve_restore_root(
    const records::repo_records::Snapshot& snapshot,
    const std::optional<std::filesystem::path>& target, const Placement& placement);
std::vector<const records::repo_records::ManifestEntry*> select_entries(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection);
// Whether the normalised selection covers the entry (select_entries takes it).
bool selection_covers(const std::vector<RestoreSelectionItem>& selection,
                      const records::repo_records::ManifestEntry& entry);
// As select_entries, by index.
restore_entries::EntryIndices select_entry_indices(const restore_entries::SnapshotEntries& entries,
                                           const std::vector<RestoreSelectionItem>& selection);
std::optional<std::string> selection_base(const std::vector<RestoreSelectionItem>& selection,
                                          const Placement& placement);
std::optional<std::string> relative_target_path(const restore_target::SourceRootFolderNames& names,
                                                const records::repo_records::ManifestEntry& entry,
                                                const std::optional<std::string>& base, const Placement& placement);
std::filesystem::path item_target_root(const std::optional<std::string>& source_root_path,
                                       const std::filesystem::path& restore_root, const Placement& placement);
bool is_portable_relative_path(std::string_view path);
// The root joined with the relative path, only when the relative path is portable and holds no
// prefix, root or ".." component; anything else is an unsafe path for the caller.
std::optional<std::filesystem::path> join_target(const std::filesystem::path& root, std::string_view relative);
// join_target's text, the same bytes, with no path parsed: a deep target's path is parsed into
// one piece per folder, which a caller that only needs the text need not pay for.
std::optional<std::string> join_target_text(std::string_view root, std::string_view relative);

}  // namespace qs::restore::paths
