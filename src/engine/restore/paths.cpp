/*
 * Decides which snapshot entries a restore selection covers and where each of them lands. A raw
 * selection is first normalized, then matched against entries by path prefix and source root,
 * which yields entries in path order. For each entry, a relative path is formed from the selection
 * base and the source root's folder name, a root is picked, and the two are joined after a
 * portability check. An empty optional along that path means the entry gets no target. The
 * functions share no state, so callers pass the normalized selection, base and placement from step
 * to step.
 */
#include "restore/paths.h"

#include <algorithm>

#include "hashing/keyed_text.h"
#include "util/text.h"

namespace qs::restore::paths {

using records::repo_records::ManifestEntry;

namespace {

namespace msg {
constexpr std::string_view no_source_path = "snapshot does not record an original source path";
constexpr std::string_view target_required = "restore target is required";
}  // namespace msg

// `prefix` is empty, equal to `path`, or a proper prefix of it followed by '/'.
bool path_covers(std::string_view prefix, std::string_view path) {
  // "docs" covers "docs" and "docs/a" but not "docs2", because the character after the prefix must
  // be a slash.
  if (prefix.empty() || prefix == path) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// Absent sorts before present; present ones by bytes.
int compare_ids(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return a->compare(*b) < 0 ? -1 : (*a == *b ? 0 : 1);
}

// Root first, then path, with items that name no root in front. normalize_selection relies on
// this: an item that covers another one sorts before it.
bool selection_less(const RestoreSelectionItem& a, const RestoreSelectionItem& b) {
  int ids = compare_ids(a.source_root_id, b.source_root_id);
  if (ids != 0) return ids < 0;
  return a.path < b.path;
}

// Path first, then root, the reverse of the selection order, so entries of different roots with
// the same path end up side by side.
bool entry_less(const ManifestEntry* a, const ManifestEntry* b) {
  if (a->path != b->path) return a->path < b->path;
  return compare_ids(a->source_root_id, b->source_root_id) < 0;
}

bool item_matches(const RestoreSelectionItem& item, const ManifestEntry& entry) {
  // An item without a root id matches entries of any root; an item with one also rejects entries
  // that have no root id.
  if (item.source_root_id && (!entry.source_root_id || *entry.source_root_id != *item.source_root_id)) return false;
  return path_covers(item.path, entry.path);
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// The selected-item mode counts only when restoring to another location; in all other cases the
// full hierarchy applies.
Placement Placement::in_effect() const {
  return Placement{.to_original_location = to_original_location,
                   .parent_folder_mode = parent_folder_mode == ParentFolderMode::selected_item_only && !to_original_location
                                             ? ParentFolderMode::selected_item_only
                                             : ParentFolderMode::full_hierarchy};
}

ResolvedSelection::ResolvedSelection(std::vector<RestoreSelectionItem> selection, Placement placement)
    : items_(normalize_selection(std::move(selection))), placement_(placement.in_effect()) {
  // Computed from the normalized items and the placement in effect, not from the raw arguments, so
  // both must be set by then.
  base_ = selection_base(items_, placement_);
}

engine_error::Result<std::filesystem::path> resolve_restore_root(
    const records::repo_records::Snapshot& snapshot,
    const std::optional<std::filesystem::path>& target, const Placement& placement) {
  if (placement.to_original_location) {
    // Trimming only tests for a blank path; the path returned is the recorded text itself.
    if (util::text::trim(snapshot.source_path).empty())
      return engine_error::EngineError::message(std::string(msg::no_source_path));
    return std::filesystem::path(snapshot.source_path);
  }
  if (!target) return engine_error::EngineError::message(std::string(msg::target_required));
  return *target;
}

std::vector<RestoreSelectionItem> normalize_selection(std::vector<RestoreSelectionItem> selection) {
  for (auto& item : selection) {
    // "/docs/" becomes "docs", and "/" becomes the empty path, which covers everything in its
    // root.
    item.path = std::string(strip_slashes(item.path));
    if (item.source_root_id) {
      std::string_view trimmed = util::text::trim(*item.source_root_id);
      if (trimmed.empty()) {
        // A blank root id counts as none, so the item then applies to all roots.
        item.source_root_id.reset();
      } else {
        item.source_root_id = std::string(trimmed);
      }
    }
  }
  // An empty selection means the whole snapshot: the single default item has no root and an empty
  // path.
  if (selection.empty()) return {RestoreSelectionItem{}};
  if (selection.size() == 1) return selection;
  if (!std::is_sorted(selection.begin(), selection.end(), selection_less)) {
    std::stable_sort(selection.begin(), selection.end(), selection_less);
  }
  selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  std::vector<RestoreSelectionItem> kept;
  for (auto& item : selection) {
    // All kept items are searched, not just the last one. In "a", "a-b", "a/b" the middle item
    // sorts between "a" and the "a/b" it covers, since '-' is below '/'.
    bool covered = std::any_of(kept.begin(), kept.end(), [&](const RestoreSelectionItem& k) {
      return (!k.source_root_id || k.source_root_id == item.source_root_id) && path_covers(k.path, item.path);
    });
    if (!covered) kept.push_back(std::move(item));
  }
  return kept;
}

namespace {

// The indices of the entries the selection covers, in path order; `at(i, scratch)` gives entry i.
template <class At>
std::vector<size_t> select_indices(size_t count, const At& at, const std::vector<RestoreSelectionItem>& selection) {
  std::vector<size_t> out;
  // Here an empty selection selects nothing; turning it into "everything" is left to
  // normalize_selection.
  if (selection.empty()) return out;
  bool sorted = true;
  ManifestEntry scratch, previous_scratch;
  const ManifestEntry* previous = nullptr;
  auto take = [&](size_t index, const ManifestEntry& entry) {
    // Notes whether entries arrive in order, so the sort at the end is skipped when the snapshot
    // is already sorted.
    if (previous != nullptr && entry_less(&entry, previous)) sorted = false;
    out.push_back(index);
    // The address tells whether `at` filled the scratch or returned an entry that lives elsewhere.
    // After the swap, `entry` refers to the older contents and must not be read again.
    if (&entry == &scratch) {
      // A rebuilt entry: keep it for the next comparison, as the next one reuses the scratch.
      std::swap(scratch, previous_scratch);
      previous = &previous_scratch;
    } else {
      previous = &entry;
    }
  };
  if (selection.size() <= 8) {
    for (size_t i = 0; i < count; ++i) {
      const ManifestEntry& entry = at(i, scratch);
      if (selection_covers(selection, entry)) take(i, entry);
    }
  } else {
    // Many items: look each entry up by its own path and every ancestor prefix, so the cost per
    // entry does not grow with the selection.
    hashing::KeyedTextViewSet unqualified;
    // Keeps rooted items apart by id, so an item for one root cannot match the same path in
    // another.
    hashing::KeyedTextViewMap<hashing::KeyedTextViewSet> by_root;
    for (const auto& item : selection) {
      if (item.source_root_id) {
        by_root[*item.source_root_id].insert(item.path);
      } else {
        unqualified.insert(item.path);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      const ManifestEntry& entry = at(i, scratch);
      const hashing::KeyedTextViewSet* rooted = nullptr;
      if (entry.source_root_id) {
        auto it = by_root.find(*entry.source_root_id);
        if (it != by_root.end()) rooted = &it->second;
      }
      auto has = [&](std::string_view key) {
        return unqualified.contains(key) || (rooted != nullptr && rooted->contains(key));
      };
      std::string_view path = entry.path;
      bool hit = has("") || has(path);
      // For "a/b/c" the probes are "", "a/b/c", "a" and "a/b", the same prefixes path_covers would
      // accept. The loop ends at the first hit.
      for (size_t slash = path.find('/'); !hit && slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        hit = has(path.substr(0, slash));
      }
      if (hit) take(i, entry);
    }
  }
  if (!sorted) {
    // Two buffers, because both entries of a comparison are in use at once and may each be
    // rebuilt.
    ManifestEntry left, right;
    std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) {
      const ManifestEntry& first = at(a, left);
      const ManifestEntry& second = at(b, right);
      return entry_less(&first, &second);
    });
  }
  return out;
}

}  // namespace

// The pointers refer into snapshot.entries and hold only while that vector lives and is not
// changed.
std::vector<const ManifestEntry*> select_entries(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection) {
  std::vector<size_t> indices = select_indices(
      snapshot.entries.size(), [&](size_t i, ManifestEntry&) -> const ManifestEntry& { return snapshot.entries[i]; },
      selection);
  std::vector<const ManifestEntry*> out;
  out.reserve(indices.size());
  for (size_t i : indices) out.push_back(&snapshot.entries[i]);
  return out;
}

bool selection_covers(const std::vector<RestoreSelectionItem>& selection, const ManifestEntry& entry) {
  return std::any_of(selection.begin(), selection.end(),
                     [&entry](const RestoreSelectionItem& item) { return item_matches(item, entry); });
}

restore_entries::EntryIndices select_entry_indices(const restore_entries::SnapshotEntries& entries,
                                           const std::vector<RestoreSelectionItem>& selection) {
  return select_indices(
      entries.size(), [&](size_t i, ManifestEntry& scratch) -> const ManifestEntry& { return entries.entry(i, scratch); },
      selection);
}

// The deepest folder that contains all selected items, which is then cut from the target paths.
// "docs/a/x" and "docs/b/y" give "docs"; "docs/a/x" alone gives "docs/a", so it lands as "x".
std::optional<std::string> selection_base(const std::vector<RestoreSelectionItem>& selection,
                                          const Placement& placement) {
  if (placement.to_original_location || placement.parent_folder_mode != ParentFolderMode::selected_item_only ||
      selection.empty()) {
    return std::nullopt;
  }
  auto parent_of = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  };
  std::vector<std::string_view> base = split(parent_of(selection.front().path));
  // An item at the top level has no parent, so there is no common folder to remove.
  if (parent_of(selection.front().path).empty()) return std::nullopt;
  for (size_t i = 1; i < selection.size(); ++i) {
    std::string_view parent = parent_of(selection[i].path);
    if (parent.empty()) return std::nullopt;
    std::vector<std::string_view> other = split(parent);
    size_t common = 0;
    while (common < base.size() && common < other.size() && base[common] == other[common]) ++common;
    base.resize(common);
    if (base.empty()) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < base.size(); ++i) {
    if (i > 0) out += '/';
    out += base[i];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// With base "docs", entry "docs/a/x" becomes "a/x"; if its root's folder is named "C", the result
// is "C/a/x". An entry outside the base, or one whose root has no folder name when names are
// enabled, gets no target.
std::optional<std::string> relative_target_path(const restore_target::SourceRootFolderNames& names, const ManifestEntry& entry,
                                                const std::optional<std::string>& base, const Placement& placement) {
  const bool to_original_location = placement.to_original_location;
  std::string relative;
  if (to_original_location || placement.parent_folder_mode == ParentFolderMode::full_hierarchy || !base) {
    relative = entry.path;
  } else if (entry.path == *base) {
    // The entry is the base folder itself and maps to the target root.
    relative.clear();
  } else if (entry.path.size() > base->size() && entry.path.starts_with(*base) && entry.path[base->size()] == '/') {
    relative = entry.path.substr(base->size() + 1);
  } else {
    return std::nullopt;
  }
  if (to_original_location || !names.enabled) return relative;
  if (!entry.source_root_id) return std::nullopt;
  auto it = names.names.find(util::text::trim(*entry.source_root_id));
  if (it == names.names.end()) return std::nullopt;
  // An empty remainder returns the bare folder name; a trailing slash would fail the portability
  // check in join_target_text.
  return relative.empty() ? it->second : it->second + "/" + relative;
}

std::filesystem::path item_target_root(const std::optional<std::string>& source_root_path,
                                       const std::filesystem::path& restore_root, const Placement& placement) {
  // An entry's own recorded root wins only for a restore to the original location; a missing or
  // blank one falls back to the common root.
  if (placement.to_original_location && source_root_path) {
    std::string_view trimmed = util::text::trim(*source_root_path);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return restore_root;
}

bool is_portable_relative_path(std::string_view path) {
  if (path.empty()) return true;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - start);
    // Empty pieces also rule out "/a", "a/" and "a//b", while "." and ".." could lead away from
    // the intended folder.
    if (component.empty() || component == "." || component == "..") return false;
    size_t pos = 0;
    while (pos < component.size()) {
      // decode_utf8 moves `pos` forward, which is what ends this loop. The test works on code
      // points, so the control range 0x80 to 0x9F is caught without rejecting UTF-8 continuation
      // bytes.
      char32_t c = util::text::decode_utf8(component, pos);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    if (!restore_target::path_text::is_portable_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> join_target_text(std::string_view root, std::string_view relative) {
  if (!is_portable_relative_path(relative)) return std::nullopt;
  if (relative.empty()) return std::string(root);
  // A portable relative path has no root and no ".." piece, so joining is joining texts.
  if (relative.starts_with('/')) return std::nullopt;
  std::string joined;
  joined.reserve(root.size() + 1 + relative.size());
  joined += root;
  // Avoids a doubled slash: "/" and "a" give "/a". An empty root adds none, so the result stays
  // relative.
  if (!root.empty() && !root.ends_with('/')) joined += '/';
  joined += relative;
  return joined;
}

std::optional<std::filesystem::path> join_target(const std::filesystem::path& root, std::string_view relative) {
  // With nothing to append, the root is returned as the path object it already is, without going
  // through text.
  if (relative.empty()) return is_portable_relative_path(relative) ? std::optional<std::filesystem::path>(root) : std::nullopt;
  // The result is parsed once, not the relative path and then the result again.
  auto joined = join_target_text(root.native(), relative);
  if (!joined) return std::nullopt;
  return std::filesystem::path(std::move(*joined));
}

}  // namespace qs::restore::paths
