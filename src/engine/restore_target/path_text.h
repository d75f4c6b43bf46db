// path_text: the texts the target tree is keyed by, and the small rules on path texts it shares
// with the restore's own path logic: hashing that lets a text-keyed map be asked with a
// string_view, the folder names of several source roots, the portable-name rule, and the walk up
// a plain path text without parsing it again at every step.
//
// Pure text logic on values the caller owns. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qs::restore_target {

// Lets a map or set keyed by text be asked with a string_view: a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Folder names under which a snapshot of several source roots is laid out in a new location.
struct SourceRootFolderNames {
  std::unordered_map<std::string, std::string> names;  // trimmed source-root id -> folder name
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
// What lies below `prefix` in `path` when both are plain texts and `path` is strictly beneath
// `prefix`, as a component-wise comparison finds it; nothing otherwise (the caller then parses).
std::optional<std::string_view> text_below(std::string_view path, std::string_view prefix);

}  // namespace qs::restore_target::path_text
