#include "restore_target/dirs.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_set>

#include "fs/local_fs.h"
#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "restore_target/path_text.h"
#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "util/format.h"
#include "util/text.h"
#include "util/worker_pool.h"

namespace qs::restore_target {

bool is_network_location(const std::filesystem::path& path) {
  std::string text = util::text::to_valid_utf8(path.string());
  if (text.starts_with("\\\\") || text.starts_with("//")) return true;
  if (!path.is_absolute()) return false;
  if (std::string_view plain = path.native(); path_text::is_plain_path_text(plain)) {
    // Up on the text: a parse per level would cost a deep path the square of its depth. A text
    // too long to be looked at is passed over; its look would answer nothing but the length.
    for (std::string_view current = plain;;) {
      if (current.size() < PATH_MAX && platform::stat_text(current).ok()) {
        auto network = platform::is_network_file_system(std::filesystem::path(current));
        return network.ok() && *network;
      }
      std::string_view parent = path_text::parent_text(current);
      if (parent == current || parent.empty()) return false;
      current = parent;
    }
  }
  std::filesystem::path current = path;
  while (true) {
    auto st = platform::stat_path(current);
    if (st.ok()) {
      auto network = platform::is_network_file_system(current);
      return network.ok() && *network;
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

namespace dirs {

namespace {

namespace msg {
constexpr std::string_view outside_root = "restore directory {} is outside the restore target root {}";
constexpr std::string_view unsupported_component = "restore directory {} contains an unsupported path component";
constexpr std::string_view link = "restore directory is a symlink or reparse point: {}";
constexpr std::string_view not_directory = "restore directory is not a directory: {}";
constexpr std::string_view not_bound = "restore directory {} could not be bound without following links: {}";
constexpr std::string_view no_anchor = "restore root has no existing directory anchor";
constexpr std::string_view escaped_anchor = "restore root escaped its creation anchor";
}  // namespace msg

bool only_normal_names(const std::filesystem::path& relative) {
  if (relative.has_root_path()) return false;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == ".." || s.find('\0') != std::string::npos) return false;
  }
  return true;
}

std::string error_text(const engine_error::EngineError& error) {
  return error.is_io() ? fs::confined_fs::io_text(error) : error.to_string();
}

engine_error::EngineError explain_bind_failure(const std::filesystem::path& root,
                                               const engine_error::EngineError& error) {
  auto own = platform::stat_path_nofollow(root);
  if (own.ok() && own->kind == platform::FileKind::symlink)
    return engine_error::EngineError::message(util::fmt(msg::link, root.string()));
  return engine_error::EngineError::message(
      util::fmt(msg::not_bound, root.string(), error_text(error)));
}

// is_network_location, remembering the answer for each existing folder asked about and for the
// highest missing folder of the last walk up (every folder beneath it shares its answer): a walk
// up is a loop, and no missing level is kept under its whole path.
struct NetworkAnswers {
  hashing::KeyedTextMap<bool> existing;
  std::optional<std::pair<std::string, bool>> missing_top;
};

bool on_network(std::string_view path, NetworkAnswers& known) {
  // On the bytes as they are: repairing the text's UTF-8 first would cost every folder its whole
  // length, and changes no ASCII separator at its start.
  if (path.starts_with("\\\\") || path.starts_with("//")) return true;
  if (!path.starts_with('/')) return false;
  const bool plain = path_text::is_plain_path_text(path);
  if (plain && known.missing_top) {
    const std::string& top = known.missing_top->first;
    if (path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/')) return known.missing_top->second;
  }
  // A path is built only for a look at the file system; the walk up is on the text.
  std::filesystem::path current{std::string(path)};
  std::string highest_missing;
  bool answer = false;
  while (true) {
    if (auto it = known.existing.find(current.native()); it != known.existing.end()) {
      answer = it->second;
      break;
    }
    // A text too long to be looked at is passed over unparsed.
    if (current.native().size() < PATH_MAX && platform::stat_path(current).ok()) {
      auto network = platform::is_network_file_system(current);
      answer = network.ok() && *network;
      known.existing.emplace(current.native(), answer);
      break;
    }
    std::filesystem::path parent = plain ? std::filesystem::path(path_text::parent_text(current.native()))
                                         : current.parent_path();
    if (parent == current || parent.empty()) break;
    highest_missing = current.native();
    current = std::move(parent);
  }
  if (plain && !highest_missing.empty()) known.missing_top.emplace(std::move(highest_missing), answer);
  return answer;
}

}  // namespace

engine_error::EngineError diagnose_directory_failure(const std::filesystem::path& root_path,
                                                     const std::filesystem::path& folder,
                                                     const engine_error::EngineError& error) {
  std::string root_key = path_key(root_path);
  const bool plain = path_text::is_plain_path_text(folder.native()) && path_text::is_plain_path_text(root_path.native());
  auto walk = [&](auto&& found) -> std::optional<std::filesystem::path> {
    if (plain) {
      // On the text, and from the deepest folder whose path can be looked at at all: a longer
      // text is refused by the system unread, and parsing each level would cost each its depth.
      std::string_view current = folder.native();
      while (current.size() >= PATH_MAX) current = path_text::parent_text(current);
      while (!current.empty() && current != root_path.native()) {
        std::filesystem::path at{std::string(current)};
        auto st = platform::stat_path_nofollow(at);
        if (st.ok() && found(*st)) return at;
        std::string_view parent = path_text::parent_text(current);
        if (parent == current) break;
        current = parent;
      }
      return std::nullopt;
    }
    std::filesystem::path current = folder;
    while (!current.empty() && path_key(current) != root_key) {
      auto st = platform::stat_path_nofollow(current);
      if (st.ok() && found(*st)) return current;
      std::filesystem::path parent = current.parent_path();
      if (parent == current) break;
      current = parent;
    }
    return std::nullopt;
  };
  if (auto link = walk([](const platform::FileStat& st) { return st.kind == platform::FileKind::symlink; })) {
    return engine_error::EngineError::message(util::fmt(msg::link, link->string()));
  }
  if (platform::os_error(error) == ENOTDIR)
    return engine_error::EngineError::message(util::fmt(msg::not_directory, folder.string()));
  if (walk([](const platform::FileStat& st) {
        return st.kind != platform::FileKind::directory && st.kind != platform::FileKind::symlink;
      })) {
    return engine_error::EngineError::message(util::fmt(msg::not_directory, folder.string()));
  }
  return engine_error::EngineError::message(
      util::fmt(msg::not_bound, folder.string(), error_text(error)));
}

engine_error::Result<fs::BoundDirectory> bind_restore_root(const std::filesystem::path& root,
                                                           bool create) {
  auto own = platform::stat_path_nofollow(root);
  if (own.ok()) {
    std::filesystem::path canonical = QS_TRY(platform::canonical_path(root));
    auto fd = fs::confined_fs::open_directory_no_reparse(canonical);
    if (!fd.ok()) return explain_bind_failure(root, fd.error());
    return fs::BoundDirectory(canonical, std::move(fd).value());
  }
  if (!create || !own.error().is_io_not_found()) return std::move(own).take_error();
  std::filesystem::path absolute = QS_TRY(fs::local_fs::absolute_path(root));
  std::filesystem::path candidate = absolute;
  std::filesystem::path canonical;
  while (true) {
    auto found = platform::canonical_path(candidate);
    if (found.ok()) {
      canonical = std::move(found).value();
      break;
    }
    if (!found.error().is_io_not_found()) return std::move(found).take_error();
    std::filesystem::path parent = candidate.parent_path();
    if (parent == candidate || parent.empty())
      return engine_error::EngineError::message(std::string(msg::no_anchor));
    candidate = parent;
  }
  auto fd = fs::confined_fs::open_directory_no_reparse(canonical);
  if (!fd.ok()) return explain_bind_failure(candidate, fd.error());
  auto part = relative_below(absolute, candidate);
  if (!part) return engine_error::EngineError::message(std::string(msg::escaped_anchor));
  if (!only_normal_names(*part))
    return engine_error::EngineError::message(util::fmt(msg::unsupported_component, root.string()));
  fs::BoundDirectory anchor(canonical, std::move(fd).value());
  auto made = fs::confined_fs::open_confined_subdirectory(
      anchor, *part, fs::confined_fs::Create::yes, k_restored_folder_mode);
  if (!made.ok()) return diagnose_directory_failure(candidate, absolute, made.error());
  return made;
}

engine_error::Result<std::filesystem::path> restore_folder_relative(
    const std::filesystem::path& root_path, const std::filesystem::path& folder) {
  auto relative = relative_below(folder, root_path);
  if (!relative)
    return engine_error::EngineError::message(
        util::fmt(msg::outside_root, folder.string(), root_path.string()));
  if (!only_normal_names(*relative))
    return engine_error::EngineError::message(util::fmt(msg::unsupported_component, folder.string()));
  return *relative;
}

engine_error::Result<fs::BoundDirectory> open_restore_directory(
    const std::filesystem::path& root_path, const fs::BoundDirectory& root,
    const std::filesystem::path& folder, bool create) {
  std::filesystem::path relative = QS_TRY(restore_folder_relative(root_path, folder));
  auto opened = fs::confined_fs::open_confined_subdirectory(
      root, relative, create ? fs::confined_fs::Create::yes : fs::confined_fs::Create::no,
      k_restored_folder_mode);
  if (!opened.ok()) return diagnose_directory_failure(root_path, folder, opened.error());
  return opened;
}

namespace {

// The dedupe key of a folder: separators of either kind, trailing separators and "." pieces do
// not make two folders differ; a drive letter's case does not either.
std::string dedupe_key(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.size() >= 2 && s[1] == ':' && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return path_key(std::string_view(s));
}

// The text of a folder, held as a path or as a text of the caller's.
std::string_view text_of(const std::filesystem::path& folder) { return folder.native(); }
std::string_view text_of(std::string_view folder) { return folder; }

template <class Folder>
std::vector<Folder> dedupe(const std::vector<std::pair<std::filesystem::path, Folder>>& folders) {
  std::vector<Folder> out;
  // By the id of each key: the keys of a deep chain share their leading pieces, and each one
  // costs the set its new pieces only.
  InternedTexts keys;
  InternedTexts::Recent recent;
  std::unordered_set<uint32_t> seen;
  for (const auto& [root, folder] : folders) {
    if (folder.empty()) continue;
    if (!seen.insert(keys.intern(dedupe_key(std::string(text_of(folder))), recent)).second) continue;
    out.push_back(folder);
  }
  return out;
}

template <class Folder>
size_t workers_for(const std::vector<Folder>& folders, std::optional<uint64_t> requested) {
  uint64_t wish = 1;
  if (requested) {
    wish = *requested;
  } else {
    // Folders of one restore share their ancestors: each is asked about once, not once for
    // every folder beneath it.
    NetworkAnswers known;
    for (const auto& folder : folders) {
      if (on_network(text_of(folder), known)) {
        wish = 16;
        break;
      }
    }
  }
  return static_cast<size_t>(std::min<uint64_t>({wish, folders.size(), k_max_directory_workers}));
}

template <class Folder>
engine_error::Result<std::vector<Folder>> directory_pass(
    const std::vector<std::pair<std::filesystem::path, Folder>>& folders, RestoreTargetRoots& roots,
    std::optional<uint64_t> requested_workers, size_t most_workers) {
  std::vector<Folder> list = dedupe(folders);
  if (list.empty()) return list;
  if (list.size() == 1) {
    QS_CHECK(target_roots::create_folder(roots, text_of(list.front())));
    QS_CHECK(target_roots::flush_created_folders(roots));
    return list;
  }
  size_t workers = std::min(workers_for(list, requested_workers), std::max<size_t>(most_workers, 1));
  auto outcome =
      util::worker_pool::run(workers, list.size(), [&](size_t i) -> engine_error::Result<bool> {
        QS_CHECK(target_roots::create_folder(roots, text_of(list[i])));
        return true;
      });
  if (!outcome.ok()) return std::move(outcome).take_error();
  QS_CHECK(target_roots::flush_created_folders(roots));
  return list;
}

}  // namespace

std::vector<std::filesystem::path> dedupe_folders(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders) {
  return dedupe(folders);
}

size_t directory_workers(const std::vector<std::filesystem::path>& folders, std::optional<uint64_t> requested) {
  return workers_for(folders, requested);
}

engine_error::Result<void> create_restore_directory(RestoreTargetRoots& roots,
                                                    const std::filesystem::path& folder) {
  return target_roots::create_folder(roots, folder);
}

engine_error::Result<std::vector<std::filesystem::path>> run_directory_pass(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders,
    RestoreTargetRoots& roots, std::optional<uint64_t> requested_workers, size_t most_workers) {
  return directory_pass(folders, roots, requested_workers, most_workers);
}

engine_error::Result<size_t> run_directory_pass(const std::vector<std::string_view>& folders,
                                                RestoreTargetRoots& roots,
                                                std::optional<uint64_t> requested_workers,
                                                size_t most_workers) {
  // The pass keeps its list as pairs; the roots are not read.
  std::vector<std::pair<std::filesystem::path, std::string_view>> pairs;
  pairs.reserve(folders.size());
  for (std::string_view folder : folders) pairs.emplace_back(std::filesystem::path(), folder);
  std::vector<std::string_view> made = QS_TRY(directory_pass(pairs, roots, requested_workers, most_workers));
  return made.size();
}

}  // namespace dirs
}  // namespace qs::restore_target
