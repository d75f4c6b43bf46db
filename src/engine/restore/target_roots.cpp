#include "restore/target_roots.h"

#include <algorithm>

#include "fs/local_fs.h"
#include "platform/platform.h"
#include "restore/dirs.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore {

std::string path_key(const std::filesystem::path& path) {
  std::string key;
  bool absolute = path.has_root_directory();
  for (const auto& part : path.relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (!key.empty() || absolute) key += '/';
    key += s;
  }
  if (key.empty() && absolute) key.push_back('/');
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

std::optional<CachedFolder> RestoreTargetRoots::cached(const std::string& key) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = folders_.find(key);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

CachedFolder RestoreTargetRoots::remember(const std::string& key, CachedFolder folder) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (auto it = folders_.find(key); it != folders_.end()) return it->second;
  // The bound keeps the open handles few; a folder dropped here is opened again from its
  // nearest cached ancestor when it is needed once more.
  if (folders_.size() >= k_folder_cache_limit) folders_.erase(folders_.begin());
  return folders_.emplace(key, std::move(folder)).first->second;
}

void RestoreTargetRoots::forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  folders_.erase(key);
}

void RestoreTargetRoots::note_created_in(std::shared_ptr<const fs::BoundDirectory> folder) {
  std::lock_guard<std::mutex> lock(created_mutex_);
  const fs::BoundDirectory* key = folder.get();
  created_in_.try_emplace(key, std::move(folder));
}

std::vector<std::shared_ptr<const fs::BoundDirectory>> RestoreTargetRoots::take_created_in() {
  std::lock_guard<std::mutex> lock(created_mutex_);
  std::vector<std::shared_ptr<const fs::BoundDirectory>> out;
  out.reserve(created_in_.size());
  for (auto& [key, folder] : created_in_) out.push_back(std::move(folder));
  created_in_.clear();
  return out;
}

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

std::string error_text(const engine_error::EngineError& error) {
  return error.is_io() ? fs::confined_fs::io_text(error) : error.to_string();
}

// The folder `relative` below the root at `index`, from the cache or opened from its parent's
// cached handle (recursively), created when missing with `create`, and kept in the cache. The
// errors are the raw ones of the failing step.
engine_error::Result<CachedFolder> open_folder_raw(RestoreTargetRoots& roots, size_t index,
                                                   const std::filesystem::path& relative,
                                                   bool create) {
  std::string key = restore::path_key(roots.paths()[index] / relative);
  if (auto hit = roots.cached(key)) return *hit;
  if (relative.empty()) {
    fs::BoundDirectory root = QS_TRY(roots.bound()[index].duplicate());
    DirectoryIdentity identity = QS_TRY(directory_identity(root.fd()));
    return roots.remember(
        key, CachedFolder{std::make_shared<const fs::BoundDirectory>(std::move(root)), nullptr,
                          std::string(), identity});
  }
  CachedFolder parent = QS_TRY(open_folder_raw(roots, index, relative.parent_path(), create));
  std::string name = relative.filename().string();
  fs::confined_fs::OpenedChildDirectory child =
      QS_TRY(fs::confined_fs::open_or_create_child_directory(
          parent.dir->fd(), name,
          create ? fs::confined_fs::Create::yes : fs::confined_fs::Create::no));
  if (child.created) roots.note_created_in(parent.dir);
  DirectoryIdentity identity = QS_TRY(directory_identity(child.fd));
  auto dir =
      std::make_shared<const fs::BoundDirectory>(parent.dir->path() / name, std::move(child.fd));
  return roots.remember(key, CachedFolder{std::move(dir), std::move(parent.dir), std::move(name), identity});
}

// Whether a cached folder still stands under the name it was opened under.
bool still_named(const CachedFolder& folder) {
  if (!folder.parent) return true;
  auto st = platform::stat_at_nofollow(folder.parent->fd(), folder.name);
  return st.ok() && st->kind == platform::FileKind::directory && st->dev == folder.identity.device &&
         st->ino == folder.identity.inode;
}

// The folder, from the cache or opened (the identity recorded by the caller's rules).
engine_error::Result<CachedFolder> open_folder(RestoreTargetRoots& roots,
                                               const std::filesystem::path& folder, bool create) {
  auto index = roots.root_of(folder);
  if (!index)
    return engine_error::EngineError::message(util::fmt(k_outside_every_root, folder.string()));
  const std::filesystem::path& root_path = roots.paths()[*index];
  std::filesystem::path relative = QS_TRY(dirs::restore_folder_relative(root_path, folder));
  auto opened = open_folder_raw(roots, *index, relative, create);
  if (!opened.ok()) return dirs::diagnose_directory_failure(root_path, folder, opened.error());
  return opened;
}

template <class OpenChild>
engine_error::Result<platform::Fd> open_target(const RestoreTargetRoots& roots,
                                               const std::filesystem::path& target,
                                               const TargetTexts& texts, OpenChild open_child) {
  auto index = roots.root_of(target);
  if (!index) return engine_error::EngineError::message(util::fmt(texts.outside, target.string()));
  const std::filesystem::path& root_path = roots.paths()[*index];
  auto relative = restore::relative_below(target, root_path);
  if (!relative)
    return engine_error::EngineError::message(
        util::fmt(texts.escaped, target.string(), root_path.string()));
  const fs::BoundDirectory& root = roots.bound()[*index];
  if (relative->empty()) return platform::duplicate(root.fd());
  auto parent = fs::confined_fs::open_confined_subdirectory(root, relative->parent_path(),
                                                            fs::confined_fs::Create::no);
  if (!parent.ok())
    return engine_error::EngineError::message(
        util::fmt(texts.parent_refused, error_text(parent.error())));
  std::string name = relative->filename().string();
  auto checked = fs::confined_fs::check_child_name(name);
  if (!checked.ok())
    return engine_error::EngineError::message(
        util::fmt(texts.target_refused, error_text(checked.error())));
  auto opened = open_child(parent->fd(), name);
  if (!opened.ok())
    return engine_error::EngineError::message(
        util::fmt(texts.target_refused, error_text(opened.error())));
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
    std::string trimmed(util::text::trim(*item.source_root_path));
    if (trimmed.empty() || restore::path_key(trimmed) == root_key) continue;
    if (std::find(added.begin(), added.end(), trimmed) != added.end()) continue;
    added.push_back(trimmed);
    roots.emplace_back(trimmed);
  }
  return roots;
}

engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots) {
  if (!std::is_sorted(roots.begin(), roots.end(), root_order)) std::stable_sort(roots.begin(), roots.end(), root_order);
  std::vector<fs::BoundDirectory> bound;
  bound.reserve(roots.size());
  for (const auto& root : roots) bound.push_back(QS_TRY(dirs::bind_restore_root(root, true)));
  return std::make_unique<RestoreTargetRoots>(std::move(roots), std::move(bound));
}

engine_error::Result<fs::BoundDirectory> open_directory_under_roots(
    const RestoreTargetRoots& roots, const std::filesystem::path& folder, bool create) {
  auto index = roots.root_of(folder);
  if (!index)
    return engine_error::EngineError::message(util::fmt(k_outside_every_root, folder.string()));
  return dirs::open_restore_directory(roots.paths()[*index], roots.bound()[*index], folder, create);
}

engine_error::Result<DirectoryIdentity> directory_identity(const platform::Fd& fd) {
  platform::FileStat st = QS_TRY(platform::stat_fd(fd));
  return DirectoryIdentity{st.dev, st.ino};
}

engine_error::Result<void> validate_directory_identity(RestoreTargetRoots& roots,
                                                       const std::filesystem::path& folder,
                                                       const platform::Fd& fd) {
  DirectoryIdentity identity = QS_TRY(directory_identity(fd));
  if (roots.record(folder, identity) != identity) {
    return engine_error::EngineError::message(util::fmt(k_identity_changed, folder.string()));
  }
  return engine_error::success();
}

engine_error::Result<void> create_folder(RestoreTargetRoots& roots,
                                         const std::filesystem::path& folder) {
  std::string key = restore::path_key(folder);
  if (auto hit = roots.cached(key)) {
    if (still_named(*hit)) return engine_error::success();
    // Swapped since it was opened: open what stands there now, which the identity check refuses.
    roots.forget(key);
  }
  CachedFolder opened = QS_TRY(open_folder(roots, folder, true));
  if (roots.record(folder, opened.identity) != opened.identity) {
    roots.forget(key);
    return engine_error::EngineError::message(util::fmt(k_identity_changed, folder.string()));
  }
  return engine_error::success();
}

engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_validated_parent(
    RestoreTargetRoots& roots, const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || parent == target)
    return engine_error::EngineError::message(std::string(k_no_parent));
  std::string key = restore::path_key(parent);
  if (auto hit = roots.cached(key)) {
    if (still_named(*hit)) return hit->dir;
    roots.forget(key);
    return engine_error::EngineError::message(util::fmt(k_parent_changed_after, parent.string()));
  }
  std::optional<DirectoryIdentity> before = roots.recorded(parent);
  CachedFolder opened = QS_TRY(open_folder(roots, parent, true));
  if (before) {
    if (*before != opened.identity) {
      roots.forget(key);
      return engine_error::EngineError::message(util::fmt(k_parent_changed_after, parent.string()));
    }
  } else if (roots.record(parent, opened.identity) != opened.identity) {
    roots.forget(key);
    return engine_error::EngineError::message(util::fmt(k_parent_changed_during, parent.string()));
  }
  return opened.dir;
}

engine_error::Result<void> flush_created_folders(RestoreTargetRoots& roots) {
  for (const auto& folder : roots.take_created_in())
    QS_CHECK(fs::local_fs::flush_directory_best_effort(folder->fd()));
  return engine_error::success();
}

engine_error::Result<platform::Fd> open_permission_target(const RestoreTargetRoots& roots,
                                                          const std::filesystem::path& target) {
  return open_target(roots, target, k_permission_texts,
                     [](const platform::Fd& dir, std::string_view name) {
                       return fs::confined_fs::open_security_target(dir, name);
                     });
}

engine_error::Result<platform::Fd> open_metadata_target(const RestoreTargetRoots& roots,
                                                        const std::filesystem::path& target) {
  return open_target(roots, target, k_metadata_texts,
                     [](const platform::Fd& dir, std::string_view name) {
                       return fs::confined_fs::open_child_directory_attributes(dir, name);
                     });
}

}  // namespace target_roots
}  // namespace qs::restore
