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

namespace qs::restore {

// One selected snapshot path ('/' separators; empty = the whole snapshot), optionally restricted
// to the entries of one source root.
struct RestoreSelectionItem {
  std::string path;
  std::optional<std::string> source_root_id;

  bool operator==(const RestoreSelectionItem&) const = default;
};

// Lets a map or set keyed by text be asked with a string_view: a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class SnapshotEntries;

// Folder names under which a snapshot of several source roots is laid out in a new location.
struct SourceRootFolderNames {
  std::unordered_map<std::string, std::string> names;  // trimmed source-root id -> folder name
  bool enabled = false;
};

}  // namespace qs::restore

namespace qs::restore::paths {

using restore::ParentFolderMode;
using restore::RestoreSelectionItem;
using restore::SourceRootFolderNames;

engine_error::Result<std::filesystem::path> resolve_restore_root(
    const records::repo_records::Snapshot& snapshot,
    const std::optional<std::filesystem::path>& target, bool to_original_location);
// Never empty: an empty selection becomes the whole snapshot.
std::vector<RestoreSelectionItem> normalize_selection(std::vector<RestoreSelectionItem> selection);
std::vector<const records::repo_records::ManifestEntry*> select_entries(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection);
// As select_entries, by index.
std::vector<size_t> select_entry_indices(const restore::SnapshotEntries& entries,
                                         const std::vector<RestoreSelectionItem>& selection);
std::optional<std::string> selection_base(const std::vector<RestoreSelectionItem>& selection,
                                          bool to_original_location, ParentFolderMode mode);
std::optional<std::string> relative_target_path(const SourceRootFolderNames& names,
                                                const records::repo_records::ManifestEntry& entry,
                                                const std::optional<std::string>& base, bool to_original_location,
                                                ParentFolderMode mode);
std::filesystem::path item_target_root(const std::optional<std::string>& source_root_path,
                                       const std::filesystem::path& restore_root, bool to_original_location);
bool is_portable_name(std::string_view name);
bool is_portable_relative_path(std::string_view path);
// The root joined with the relative path, only when the relative path is portable and holds no
// prefix, root or ".." component; anything else is an unsafe path for the caller.
std::optional<std::filesystem::path> join_target(const std::filesystem::path& root, std::string_view relative);
// Whether a path text has no empty or "." pieces and no trailing separator: its parent is then
// the text before its last separator, and the folders above it are prefixes of its text, so a
// deep path's ancestors are walked without parsing the path again at every step.
bool is_plain_path_text(std::string_view path);
// parent_path of a plain path text.
std::string_view parent_text(std::string_view path);
// What lies below `prefix` in `path` when both are plain texts and `path` is strictly beneath
// `prefix`, as a component-wise comparison finds it; nothing otherwise (the caller then parses).
std::optional<std::string_view> text_below(std::string_view path, std::string_view prefix);


}  // namespace qs::restore::paths
