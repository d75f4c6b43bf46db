#include "restore_target/directory_pass.h"

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_set>

#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "restore_target/path_text.h"
#include "restore_target/target_identity.h"
#include "util/worker_pool.h"

namespace qs::restore_target {

namespace {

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
  // The walk up is on the text, for a plain path: a path is built only for a look at the file
  // system, and a step is a search for a separator, not a copy of the text above it.
  std::string_view current = path;
  std::string parsed;  // the folder walked to, for a path that is not plain
  std::string highest_missing;
  if (plain) {
    // A text too long to be looked at is passed over unparsed, and never asked about: only
    // folders that were looked at are kept.
    const path_text::LookLimit limit = path_text::split_at_look_limit(path);
    if (!limit.first_too_long.empty()) {
      highest_missing.assign(limit.first_too_long);
      current = limit.lookable;
    }
  }
  bool answer = false;
  while (!current.empty()) {
    if (auto it = known.existing.find(current); it != known.existing.end()) {
      answer = it->second;
      break;
    }
    if (current.size() < PATH_MAX) {
      const std::filesystem::path looked{std::string(current)};
      if (platform::stat_path(looked).ok()) {
        auto network = platform::is_network_file_system(looked);
        answer = network.ok() && *network;
        known.existing.emplace(std::string(current), answer);
        break;
      }
    }
    std::string above;
    std::string_view parent;
    if (plain) {
      parent = path_text::parent_text(current);
    } else {
      above = std::filesystem::path(current).parent_path().native();
      parent = above;
    }
    if (parent == current || parent.empty()) break;
    highest_missing.assign(current);
    if (!plain) {
      parsed = std::move(above);  // current may view the text it replaces: it is read above
      parent = parsed;
    }
    current = parent;
  }
  if (plain && !highest_missing.empty()) known.missing_top.emplace(std::move(highest_missing), answer);
  return answer;
}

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

}  // namespace qs::restore_target
