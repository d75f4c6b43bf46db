#include "restore_target/path_text.h"

#include <algorithm>
#include <climits>
#include <string>

#include "hashing/keyed_text.h"

namespace qs::restore_target {

std::string path_key(std::string_view text) {
  // On the text: a path's components are its pieces between separators, and parsing a deep path
  // into them would cost each call its whole depth in allocations.
  // A plain text is its own key: one copy instead of a piece at a time.
  if (path_text::is_plain_path_text(text)) return std::string(text);
  std::string key;
  const bool absolute = text.starts_with('/');
  key.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    size_t slash = std::min(text.find('/', start), text.size());
    std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (!key.empty() || absolute) key += '/';
    key += part;
  }
  if (key.empty() && absolute) key.push_back('/');
  return key;
}

std::string path_key(const std::filesystem::path& path) { return path_key(std::string_view(path.native())); }

std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root) {
  std::string p = path_key(path);
  std::string r = path_key(root);
  if (p == r) return std::filesystem::path();
  if (r == "/") {
    if (!p.starts_with('/')) return std::nullopt;
    return std::filesystem::path(p.substr(1));
  }
  if (r.empty()) {
    if (p.starts_with('/')) return std::nullopt;
    return std::filesystem::path(p);
  }
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return std::filesystem::path(p.substr(r.size() + 1));
  return std::nullopt;
}

}  // namespace qs::restore_target

namespace qs::restore_target::path_text {

bool is_portable_name(std::string_view name) {
  if (name.find_first_of("\\:\"*<>?|") != std::string_view::npos) return false;
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return false;
  if (name.size() < 3) return true;
  std::string_view stem_text = name.substr(0, name.find('.'));
  while (!stem_text.empty() && (stem_text.back() == '.' || stem_text.back() == ' ')) stem_text.remove_suffix(1);
  if (stem_text.size() > 6) return true;  // longer than every reserved name
  std::string stem(stem_text);
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const hashing::KeyedTextViewSet k_reserved_names = {
      "CON", "PRN", "AUX", "NUL", "CLOCK$", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return !k_reserved_names.contains(stem);
}

bool is_plain_path_text(std::string_view p) {
  if (p == "/") return true;
  // One pass over the pieces between separators: no "." piece, and no empty one but a leading
  // one. (Searching for "//" and "/./" would stop at every separator of a deep path, twice.)
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    size_t length = i - start;
    if ((length == 0 && start != 0) || (length == 1 && p[start] == '.')) return false;
    start = i + 1;
  }
  return true;
}

std::string_view parent_text(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  return p.substr(0, slash == 0 ? 1 : slash);
}

LookLimit split_at_look_limit(std::string_view p) {
  constexpr size_t k_limit = PATH_MAX;
  if (p.size() < k_limit) return {p, {}};
  // The folders above are the prefixes ending before each separator ("/" for a leading one): the
  // longest one short enough ends at the last separator before the limit, and the next separator
  // (or the text's end) ends the shortest one too long.
  const size_t slash = p.rfind('/', k_limit - 1);
  if (slash == std::string_view::npos) return {{}, p.substr(0, p.find('/'))};
  const size_t next = p.find('/', slash + 1);
  return {slash == 0 ? p.substr(0, 1) : p.substr(0, slash), next == std::string_view::npos ? p : p.substr(0, next)};
}

std::optional<std::string_view> text_below(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || !path.starts_with(prefix) || !is_plain_path_text(path) || !is_plain_path_text(prefix)) {
    return std::nullopt;
  }
  if (prefix == "/") {
    if (path.size() == 1) return std::nullopt;
    return path.substr(1);
  }
  if (path.size() <= prefix.size() || path[prefix.size()] != '/') return std::nullopt;
  return path.substr(prefix.size() + 1);
}

}  // namespace qs::restore_target::path_text
