// path_text: the small rules on path texts the target tree shares with the restore's own path
// logic: the comparison key of a path and what lies below a root, the folder names of several
// source roots, the portable-name rule, and the walk up a plain path text without parsing it
// again at every step.
//
// Pure text logic on values the caller owns. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hashing/keyed_text.h"

namespace qs::restore_target {

// The comparison key of a path: its components, without empty and "." pieces.
std::string path_key(const std::filesystem::path& path);
std::string path_key(std::string_view text);
// `path` below `root` (component-wise), or nothing when `root` is not a prefix.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// Folder names under which a snapshot of several source roots is laid out in a new location.
struct SourceRootFolderNames {
  hashing::KeyedTextMap<std::string> names;  // trimmed source-root id -> folder name
  bool enabled = false;
};

}  // namespace qs::restore_target

namespace qs::restore_target::path_text {

// No reserved device name and no character a Windows folder refuses.
bool is_portable_name(std::string_view name);
// Whether a path text has no empty or "." pieces and no trailing separator: its parent is then
// the text before its last separator, and the folders above it are prefixes of its text, so a
// deep path's ancestors are walked without parsing the path again at every step.
bool is_plain_path_text(std::string_view path);
// parent_path of a plain path text.
std::string_view parent_text(std::string_view path);
// Of a plain path text and the folders above it, the longest one the system can look at (shorter
// than PATH_MAX; empty when none is) and the shortest one it cannot (empty when the text itself is
// short enough). A walk up a deep path starts from the former: every look at a longer text answers
// only that it is too long, and nothing any table holds can be one of them. Found in one search of
// the text's first PATH_MAX bytes, not a step per level.
struct LookLimit {
  std::string_view lookable;
  std::string_view first_too_long;
};
LookLimit split_at_look_limit(std::string_view plain);
// What lies below `prefix` in `path` when both are plain texts and `path` is strictly beneath
// `prefix`, as a component-wise comparison finds it; nothing otherwise (the caller then parses).
std::optional<std::string_view> text_below(std::string_view path, std::string_view prefix);

}  // namespace qs::restore_target::path_text
