#include "restore/target_roots.h"

#include <algorithm>

#include "restore/dirs.h"
#include "util/format.h"
#include "util/text.h"

namespace qs {

namespace restore {

std::string path_key(const std::filesystem::path& path) {
  std::string key;
  bool absolute = path.has_root_directory();
  for (const auto& part : path.relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (!key.empty() || absolute) key += '/';
    key += s;
  }
  if (key.empty() && absolute) key = "/";
  return key;
}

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

std::optional<size_t> RestoreTargetRoots::root_of(const std::filesystem::path& path) const {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (relative_below(path, paths_[i])) return i;
  }
  return std::nullopt;
}

std::optional<DirectoryIdentity> RestoreTargetRoots::recorded(const std::filesystem::path& folder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = identities_.find(path_key(folder));
  if (it == identities_.end()) return std::nullopt;
  return it->second;
}

DirectoryIdentity RestoreTargetRoots::record(const std::filesystem::path& folder, DirectoryIdentity identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return identities_.try_emplace(path_key(folder), identity).first->second;
}

}  // namespace restore

namespace target_roots {

namespace {

constexpr std::string_view k_outside_every_root = "restore directory {} is outside every restore target root";
constexpr std::string_view k_identity_changed = "restore directory identity changed during validation: {}";
constexpr std::string_view k_no_parent = "restore target has no parent directory";
constexpr std::string_view k_parent_changed_after = "restore parent directory identity changed after validation: {}";
constexpr std::string_view k_parent_changed_during = "restore parent directory identity changed during validation: {}";

struct TargetTexts {
  std::string_view outside;
  std::string_view escaped;
  std::string_view parent_refused;
  std::string_view target_refused;
};
constexpr TargetTexts k_permission_texts{"restore permission target {} is outside every restore target root",
                                         "restore permission target {} escaped {}",
                                         "restore permission parent refused: {}",
                                         "restore permission target refused: {}"};
constexpr TargetTexts k_metadata_texts{"restore metadata target {} is outside every restore target root",
                                       "restore metadata target {} escaped {}", "restore metadata parent refused: {}",
                                       "restore metadata target refused: {}"};

size_t component_count(const std::filesystem::path& p) {
  std::string key = restore::path_key(p);
  return static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + (key.empty() || key == "/" ? 0 : 1);
}

bool root_order(const std::filesystem::path& a, const std::filesystem::path& b) {
  size_t ca = component_count(a), cb = component_count(b);
  if (ca != cb) return ca > cb;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string error_text(const EngineError& error) {
  return error.is_io() ? confined_fs::io_text(error) : error.to_string();
}

template <class OpenChild>
Result<platform::Fd> open_target(const RestoreTargetRoots& roots, const std::filesystem::path& target,
                                 const TargetTexts& texts, OpenChild open_child) {
  auto index = roots.root_of(target);
  if (!index) return EngineError::message(fmt(texts.outside, target.string()));
  const std::filesystem::path& root_path = roots.paths()[*index];
  auto relative = restore::relative_below(target, root_path);
  if (!relative) return EngineError::message(fmt(texts.escaped, target.string(), root_path.string()));
  const BoundDirectory& root = roots.bound()[*index];
  if (relative->empty()) return platform::duplicate(root.fd());
  auto parent = confined_fs::open_confined_subdirectory(root, relative->parent_path(), confined_fs::Create::no);
  if (!parent.ok()) return EngineError::message(fmt(texts.parent_refused, error_text(parent.error())));
  std::string name = relative->filename().string();
  auto checked = confined_fs::check_child_name(name);
  if (!checked.ok()) return EngineError::message(fmt(texts.target_refused, error_text(checked.error())));
  auto opened = open_child(parent->fd(), name);
  if (!opened.ok()) return EngineError::message(fmt(texts.target_refused, error_text(opened.error())));
  return opened;
}

}  // namespace

std::vector<std::filesystem::path> collect_target_roots(const restore::RestorePreview& preview,
                                                        const std::filesystem::path& restore_root,
                                                        bool to_original_location) {
  std::vector<std::filesystem::path> roots = {restore_root};
  if (!to_original_location) return roots;
  std::vector<std::string> added;
  std::string root_key = restore::path_key(restore_root);
  for (const auto& item : preview.items) {
    if (!item.source_root_path) continue;
    std::string trimmed(text::trim(*item.source_root_path));
    if (trimmed.empty() || restore::path_key(trimmed) == root_key) continue;
    if (std::find(added.begin(), added.end(), trimmed) != added.end()) continue;
    added.push_back(trimmed);
    roots.emplace_back(trimmed);
  }
  return roots;
}

Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(std::vector<std::filesystem::path> roots) {
  if (!std::is_sorted(roots.begin(), roots.end(), root_order)) std::stable_sort(roots.begin(), roots.end(), root_order);
  std::vector<BoundDirectory> bound;
  bound.reserve(roots.size());
  for (const auto& root : roots) bound.push_back(QS_TRY(dirs::bind_restore_root(root, true)));
  return std::make_unique<RestoreTargetRoots>(std::move(roots), std::move(bound));
}

Result<BoundDirectory> open_directory_under_roots(const RestoreTargetRoots& roots, const std::filesystem::path& folder,
                                                  bool create) {
  auto index = roots.root_of(folder);
  if (!index) return EngineError::message(fmt(k_outside_every_root, folder.string()));
  return dirs::open_restore_directory(roots.paths()[*index], roots.bound()[*index], folder, create);
}

Result<DirectoryIdentity> directory_identity(const platform::Fd& fd) {
  platform::FileStat st = QS_TRY(platform::stat_fd(fd));
  return DirectoryIdentity{st.dev, st.ino};
}

Result<void> validate_directory_identity(RestoreTargetRoots& roots, const std::filesystem::path& folder,
                                         const platform::Fd& fd) {
  DirectoryIdentity identity = QS_TRY(directory_identity(fd));
  if (roots.record(folder, identity) != identity) {
    return EngineError::message(fmt(k_identity_changed, folder.string()));
  }
  return success();
}

Result<BoundDirectory> open_validated_parent(RestoreTargetRoots& roots, const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || parent == target) return EngineError::message(std::string(k_no_parent));
  std::optional<DirectoryIdentity> before = roots.recorded(parent);
  BoundDirectory opened = QS_TRY(open_directory_under_roots(roots, parent, true));
  DirectoryIdentity identity = QS_TRY(directory_identity(opened.fd()));
  if (before) {
    if (*before != identity) return EngineError::message(fmt(k_parent_changed_after, parent.string()));
  } else if (roots.record(parent, identity) != identity) {
    return EngineError::message(fmt(k_parent_changed_during, parent.string()));
  }
  return opened;
}

Result<platform::Fd> open_permission_target(const RestoreTargetRoots& roots, const std::filesystem::path& target) {
  return open_target(roots, target, k_permission_texts,
                     [](const platform::Fd& dir, std::string_view name) {
                       return confined_fs::open_security_target(dir, name);
                     });
}

Result<platform::Fd> open_metadata_target(const RestoreTargetRoots& roots, const std::filesystem::path& target) {
  return open_target(roots, target, k_metadata_texts,
                     [](const platform::Fd& dir, std::string_view name) {
                       return confined_fs::open_child_directory_attributes(dir, name);
                     });
}

}  // namespace target_roots
}  // namespace qs
