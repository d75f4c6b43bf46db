#include "restore_target/target_roots.h"

#include <algorithm>
#include <cerrno>

#include "fs/local_fs.h"
#include "platform/file_system_sync.h"
#include "platform/open_files.h"
#include "platform/platform.h"
#include "restore_target/dirs.h"
#include "restore_target/path_text.h"
#include "util/format.h"

namespace qs::restore_target {

namespace {

// Whether `key` is `root` or lies beneath it, both path keys.
bool key_within(std::string_view key, std::string_view root) {
  if (key == root) return true;
  if (root == "/") return key.starts_with('/');
  if (root.empty()) return !key.starts_with('/');
  return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

}  // namespace

size_t folder_cache_limit(uint64_t soft_limit) {
  return static_cast<size_t>(std::clamp<uint64_t>(soft_limit / 8, 8, 256));
}

RestoreTargetRoots::RestoreTargetRoots(std::vector<std::filesystem::path> paths,
                                       std::vector<fs::BoundDirectory> bound)
    : RestoreTargetRoots(std::move(paths), std::move(bound),
                         folder_cache_limit(platform::open_files_soft_limit())) {}

RestoreTargetRoots::RestoreTargetRoots(std::vector<std::filesystem::path> paths,
                                       std::vector<fs::BoundDirectory> bound, size_t folder_limit)
    : paths_(std::move(paths)), bound_(std::move(bound)), folder_limit_(std::max<size_t>(folder_limit, 1)) {
  for (const auto& root : paths_) {
    root_keys_.push_back(path_key(root));
    root_ids_.push_back(keys_.intern(root_keys_.back()));
  }
}

std::optional<size_t> RestoreTargetRoots::root_of_key(std::string_view key) const {
  for (size_t i = 0; i < root_keys_.size(); ++i) {
    if (key_within(key, root_keys_[i])) return i;
  }
  return std::nullopt;
}

std::optional<size_t> RestoreTargetRoots::root_of(const std::filesystem::path& path) const {
  return root_of_key(path_key(path));
}

uint32_t RestoreTargetRoots::key_id(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.intern(key, recent_key_);
}

RestoreTargetRoots::KeyIds RestoreTargetRoots::key_ids(std::string_view key, size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  KeyIds ids{keys_.intern(key, recent_key_), root_ids_[index], root_keys_[index].size()};
  // The pieces of the key just interned, with their ids: the one before the last is the folder
  // holding it, unless that is the root (or lies above it).
  const auto& ends = recent_key_.ends;
  if (ends.size() >= 2 && ends[ends.size() - 2] > root_keys_[index].size()) {
    ids.parent = recent_key_.ids[ends.size() - 2];
    ids.parent_end = ends[ends.size() - 2];
  }
  return ids;
}

std::string RestoreTargetRoots::key_text(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.text(id);
}

std::vector<RestoreTargetRoots::Level> RestoreTargetRoots::level_ids(std::string_view key, size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.intern(key, recent_key_);
  std::vector<Level> levels{{root_keys_[index].size(), root_ids_[index]}};
  for (size_t i = 0; i < recent_key_.ends.size(); ++i) {
    if (recent_key_.ends[i] > root_keys_[index].size()) levels.push_back({recent_key_.ends[i], recent_key_.ids[i]});
  }
  return levels;
}

std::optional<DirectoryIdentity> RestoreTargetRoots::recorded_id(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = identities_.find(id);
  if (it == identities_.end()) return std::nullopt;
  return it->second;
}

std::optional<DirectoryIdentity> RestoreTargetRoots::recorded(const std::filesystem::path& folder) const {
  return recorded_id(key_id(path_key(folder)));
}

DirectoryIdentity RestoreTargetRoots::record_id(uint32_t id, DirectoryIdentity identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return identities_.try_emplace(id, identity).first->second;
}

DirectoryIdentity RestoreTargetRoots::record(const std::filesystem::path& folder, DirectoryIdentity identity) {
  return record_id(key_id(path_key(folder)), identity);
}

std::optional<CachedFolder> RestoreTargetRoots::cached(uint32_t id) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.folder;
}

CachedFolder RestoreTargetRoots::remember(uint32_t id, CachedFolder folder) {
  std::shared_ptr<const fs::BoundDirectory> dropped;
  uint64_t dropped_device = 0;
  CachedFolder standing;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (auto it = folders_.find(id); it != folders_.end()) {
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return it->second.folder;
    }
    if (folders_.size() >= folder_limit_) {
      auto last = folders_.find(uses_.back());
      if (last->second.created_in) {
        dropped = last->second.folder.dir;
        dropped_device = last->second.folder.identity.device;
      }
      uses_.pop_back();
      folders_.erase(last);
    }
    auto [it, inserted] = folders_.emplace(id, Slot{std::move(folder), false, {}});
    uses_.push_front(id);
    it->second.use = uses_.begin();
    standing = it->second.folder;
  }
  // Outside the lock: a flush waits for the device.
  if (dropped) flush_dropped(dropped, dropped_device);
  return standing;
}

CachedFolder RestoreTargetRoots::rename(uint32_t id, const CachedFolder& before,
                                        std::shared_ptr<const fs::BoundDirectory> named) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end() || it->second.folder.dir != before.dir) {
    // Dropped or replaced meanwhile: the named handle serves this caller alone.
    CachedFolder own = before;
    own.dir = std::move(named);
    return own;
  }
  it->second.folder.dir = std::move(named);
  return it->second.folder;
}

void RestoreTargetRoots::forget(uint32_t id) {
  std::shared_ptr<const fs::BoundDirectory> dropped;
  uint64_t dropped_device = 0;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return;
    if (it->second.created_in) {
      dropped = it->second.folder.dir;
      dropped_device = it->second.folder.identity.device;
    }
    uses_.erase(it->second.use);
    folders_.erase(it);
  }
  if (dropped) flush_dropped(dropped, dropped_device);
}

size_t RestoreTargetRoots::open_folder_count() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return folders_.size();
}

void RestoreTargetRoots::flush_dropped(const std::shared_ptr<const fs::BoundDirectory>& folder, uint64_t device) {
  std::optional<bool> covers;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (auto it = sync_covers_.find(device); it != sync_covers_.end()) covers = it->second;
  }
  // Looked at outside the lock: it asks the file system.
  if (!covers) covers = platform::file_system_sync_covers_files(folder->fd());
  if (*covers) {
    // This handle was open before anything was created in the folder, so the syncfs made through
    // it (or an older one on the same device) also answers a failed write of the folder.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    sync_covers_.try_emplace(device, true);
    owed_syncs_.try_emplace(device, folder);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    sync_covers_.try_emplace(device, false);
  }
  auto flushed = fs::local_fs::flush_directory_best_effort(folder->fd());
  if (flushed.ok()) return;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (!flush_failure_) flush_failure_ = flushed.error();
}

void RestoreTargetRoots::note_created_in(uint32_t id, const CachedFolder& folder) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = folders_.find(id);
    // By identity: the handle may have been swapped for a named one of the same folder meanwhile.
    if (it != folders_.end() && it->second.folder.identity == folder.identity) {
      it->second.created_in = true;
      return;
    }
  }
  // Dropped from the cache since the creation (by another worker): nothing would flush it later.
  flush_dropped(folder.dir, folder.identity.device);
}

RestoreTargetRoots::CreatedIn RestoreTargetRoots::take_created_in() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  CreatedIn out;
  for (auto& [key, slot] : folders_) {
    if (!slot.created_in) continue;
    slot.created_in = false;
    out.folders.push_back(slot.folder.dir);
  }
  for (auto& [device, handle] : owed_syncs_) out.file_systems.push_back(std::move(handle));
  owed_syncs_.clear();
  out.earlier_failure = std::move(flush_failure_);
  flush_failure_.reset();
  return out;
}

namespace target_roots {

namespace {

// The refusals of one kind of target opened for its attributes.
struct TargetTexts {
  std::string_view outside;
  std::string_view escaped;
  std::string_view parent_refused;
  std::string_view target_refused;
};

namespace msg {
constexpr std::string_view outside_every_root = "restore directory {} is outside every restore target root";
constexpr std::string_view identity_changed = "restore directory identity changed during validation: {}";
constexpr std::string_view no_parent = "restore target has no parent directory";
constexpr std::string_view parent_changed_after = "restore parent directory identity changed after validation: {}";
constexpr std::string_view parent_changed_during = "restore parent directory identity changed during validation: {}";
constexpr TargetTexts permission_target{"restore permission target {} is outside every restore target root",
                                        "restore permission target {} escaped {}",
                                        "restore permission parent refused: {}",
                                        "restore permission target refused: {}"};
constexpr TargetTexts metadata_target{"restore metadata target {} is outside every restore target root",
                                      "restore metadata target {} escaped {}", "restore metadata parent refused: {}",
                                      "restore metadata target refused: {}"};
}  // namespace msg

size_t component_count(const std::filesystem::path& p) {
  std::string key = path_key(p);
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

// Whether every piece of a path key below a root is a normal name (the key has no empty and no
// "." pieces; ".." and NUL remain to be refused).
bool only_normal_names(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The folder with the path key `key` below the root at `index`, opened from the handle of its
// nearest cached ancestor (the root at worst) one name at a time, created when missing with
// `create`, and kept in the cache. A folder opened again whose identity was recorded before must
// still have it. The errors are the raw ones of the failing step.
//
// Each folder is known by the id of its key, and the key of each ancestor is a prefix of it: a
// folder whose parent is cached costs one open, whatever its depth.
engine_error::Result<CachedFolder> open_folder_raw(RestoreTargetRoots& roots, size_t index, std::string_view key,
                                                   fs::confined_fs::Create create) {
  using Level = RestoreTargetRoots::Level;
  std::vector<Level> levels;  // levels[0]: the cached ancestor (or the root); last: the folder
  std::optional<CachedFolder> parent;
  if (key.size() > roots.root_key(index).size()) {
    RestoreTargetRoots::KeyIds ids = roots.key_ids(key, index);
    if ((parent = roots.cached(ids.parent))) levels = {{ids.parent_end, ids.parent}, {key.size(), ids.folder}};
  }
  if (!parent) {
    levels = roots.level_ids(key, index);
    size_t at = levels.size() - 1;
    if (at == 0) parent = roots.cached(levels[0].id);
    while (!parent && at > 0) parent = roots.cached(levels[--at].id);
    if (!parent) {
      fs::BoundDirectory root = QS_TRY(roots.bound()[index].duplicate());
      DirectoryIdentity identity = QS_TRY(directory_identity(root.fd()));
      parent = roots.remember(levels[0].id, CachedFolder{std::make_shared<const fs::BoundDirectory>(std::move(root)),
                                                         nullptr, std::string(), identity});
    }
    levels.erase(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (size_t depth = 1; depth < levels.size(); ++depth) {
    size_t start = levels[depth - 1].end;
    if (start < key.size() && key[start] == '/') ++start;  // a root "/" ends in its separator
    std::string_view name = key.substr(start, levels[depth].end - start);
    fs::confined_fs::OpenedChildDirectory child =
        QS_TRY(fs::confined_fs::open_or_create_child_directory(
            parent->dir->fd(), name, create,
            dirs::k_restored_folder_mode));
    if (child.created) roots.note_created_in(levels[depth - 1].id, *parent);
    DirectoryIdentity identity = QS_TRY(directory_identity(child.fd));
    if (auto before = roots.recorded_id(levels[depth].id); before && *before != identity) {
      return engine_error::EngineError::message(util::fmt(msg::identity_changed, key.substr(0, levels[depth].end)));
    }
    // Without a path: see CachedFolder.
    auto dir = std::make_shared<const fs::BoundDirectory>(std::filesystem::path(), std::move(child.fd));
    parent = roots.remember(levels[depth].id,
                            CachedFolder{std::move(dir), std::move(parent->dir), std::string(name), identity});
  }
  return *std::move(parent);
}

// Whether a cached folder still stands under the name it was opened under.
bool still_named(const CachedFolder& folder) {
  if (!folder.parent) return true;
  auto st = platform::stat_at_nofollow(folder.parent->fd(), folder.name);
  return st.ok() && st->kind == platform::FileKind::directory && st->dev == folder.identity.device &&
         st->ino == folder.identity.inode;
}

// A folder of the restore as asked for: its text, its path key and the key's id.
struct FolderKey {
  std::string_view text;
  std::string key;
  uint32_t id;
};

FolderKey folder_key(const RestoreTargetRoots& roots, std::string_view folder) {
  FolderKey out{folder, path_key(folder), 0};
  out.id = roots.key_id(out.key);
  return out;
}

// The folder, from the cache or opened (the identity recorded by the caller's rules).
engine_error::Result<CachedFolder> open_folder(RestoreTargetRoots& roots, const FolderKey& folder, fs::confined_fs::Create create) {
  auto index = roots.root_of_key(folder.key);
  if (!index) return engine_error::EngineError::message(util::fmt(msg::outside_every_root, folder.text));
  const std::string& root_key = roots.root_key(*index);
  std::string_view relative = std::string_view(folder.key).substr(std::min(folder.key.size(), root_key.size()));
  if (relative.starts_with('/') && root_key != "/") relative.remove_prefix(1);
  const std::filesystem::path& root_path = roots.paths()[*index];
  // The refusal's sentence is the folder pass's own.
  if (!only_normal_names(relative)) {
    auto refused = dirs::restore_folder_relative(root_path, std::filesystem::path(std::string(folder.text)));
    if (!refused.ok()) return std::move(refused).take_error();
  }
  auto opened = open_folder_raw(roots, *index, folder.key, create);
  if (!opened.ok() && opened.error().is_io())
    return dirs::diagnose_directory_failure(root_path, std::filesystem::path(std::string(folder.text)), opened.error());
  return opened;
}

// The handle of a cached folder handed to a caller, with its path (the root's bound path and the
// folder's key below it).
std::shared_ptr<const fs::BoundDirectory> handed_out(RestoreTargetRoots& roots, const FolderKey& folder,
                                                     const CachedFolder& cached) {
  if (!cached.dir->path().empty()) return cached.dir;
  auto index = roots.root_of_key(folder.key);
  auto duplicate = platform::duplicate(cached.dir->fd());
  if (!index || !duplicate.ok()) return cached.dir;
  const std::string& root_key = roots.root_key(*index);
  std::string_view relative = std::string_view(folder.key).substr(std::min(folder.key.size(), root_key.size()));
  if (relative.starts_with('/')) relative.remove_prefix(1);
  auto named = std::make_shared<const fs::BoundDirectory>(roots.bound()[*index].path() / std::string(relative),
                                                          std::move(duplicate).value());
  return roots.rename(folder.id, cached, std::move(named)).dir;
}

template <class OpenChild>
engine_error::Result<platform::Fd> open_target(const RestoreTargetRoots& roots,
                                               const std::filesystem::path& target,
                                               const TargetTexts& texts, OpenChild open_child) {
  auto index = roots.root_of(target);
  if (!index) return engine_error::EngineError::message(util::fmt(texts.outside, target.string()));
  const std::filesystem::path& root_path = roots.paths()[*index];
  auto relative = relative_below(target, root_path);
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

engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots) {
  return open_target_roots(std::move(roots), folder_cache_limit(platform::open_files_soft_limit()));
}

engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots, size_t folder_limit) {
  if (!std::is_sorted(roots.begin(), roots.end(), root_order)) std::stable_sort(roots.begin(), roots.end(), root_order);
  std::vector<fs::BoundDirectory> bound;
  bound.reserve(roots.size());
  for (const auto& root : roots) bound.push_back(QS_TRY(dirs::bind_restore_root(root, fs::confined_fs::Create::yes)));
  return std::make_unique<RestoreTargetRoots>(std::move(roots), std::move(bound), folder_limit);
}

engine_error::Result<fs::BoundDirectory> open_directory_under_roots(
    const RestoreTargetRoots& roots, const std::filesystem::path& folder, fs::confined_fs::Create create) {
  auto index = roots.root_of(folder);
  if (!index)
    return engine_error::EngineError::message(util::fmt(msg::outside_every_root, folder.string()));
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
    return engine_error::EngineError::message(util::fmt(msg::identity_changed, folder.string()));
  }
  return engine_error::success();
}

engine_error::Result<void> create_folder(RestoreTargetRoots& roots, std::string_view folder_text) {
  FolderKey folder = folder_key(roots, folder_text);
  if (auto hit = roots.cached(folder.id)) {
    if (still_named(*hit)) return engine_error::success();
    // Swapped since it was opened: open what stands there now, which the identity check refuses.
    roots.forget(folder.id);
  }
  CachedFolder opened = QS_TRY(open_folder(roots, folder, fs::confined_fs::Create::yes));
  if (roots.record_id(folder.id, opened.identity) != opened.identity) {
    roots.forget(folder.id);
    return engine_error::EngineError::message(util::fmt(msg::identity_changed, folder.text));
  }
  return engine_error::success();
}

engine_error::Result<void> create_folder(RestoreTargetRoots& roots, const std::filesystem::path& folder) {
  return create_folder(roots, std::string_view(folder.native()));
}

engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_validated_parent(
    RestoreTargetRoots& roots, const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || parent == target)
    return engine_error::EngineError::message(std::string(msg::no_parent));
  FolderKey folder = folder_key(roots, parent.native());
  if (auto hit = roots.cached(folder.id)) {
    if (still_named(*hit)) return handed_out(roots, folder, *hit);
    roots.forget(folder.id);
    return engine_error::EngineError::message(util::fmt(msg::parent_changed_after, parent.string()));
  }
  std::optional<DirectoryIdentity> before = roots.recorded_id(folder.id);
  CachedFolder opened = QS_TRY(open_folder(roots, folder, fs::confined_fs::Create::yes));
  if (before) {
    if (*before != opened.identity) {
      roots.forget(folder.id);
      return engine_error::EngineError::message(util::fmt(msg::parent_changed_after, parent.string()));
    }
  } else if (roots.record_id(folder.id, opened.identity) != opened.identity) {
    roots.forget(folder.id);
    return engine_error::EngineError::message(util::fmt(msg::parent_changed_during, parent.string()));
  }
  return handed_out(roots, folder, opened);
}

engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_existing_folder(
    RestoreTargetRoots& roots, const std::filesystem::path& folder) {
  return open_existing_folder(roots, std::string_view(folder.native()));
}

engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_existing_folder(RestoreTargetRoots& roots,
                                                                                  std::string_view folder_text) {
  FolderKey folder = folder_key(roots, folder_text);
  if (auto hit = roots.cached(folder.id)) {
    if (still_named(*hit)) return handed_out(roots, folder, *hit);
    roots.forget(folder.id);
  }
  CachedFolder opened = QS_TRY(open_folder(roots, folder, fs::confined_fs::Create::no));
  return handed_out(roots, folder, opened);
}

engine_error::Result<void> flush_created_folders(RestoreTargetRoots& roots) {
  RestoreTargetRoots::CreatedIn created = roots.take_created_in();
  for (const auto& folder : created.folders)
    QS_CHECK(fs::local_fs::flush_directory_best_effort(folder->fd()));
  for (const auto& file_system : created.file_systems) QS_CHECK(platform::sync_file_system(file_system->fd()));
  if (created.earlier_failure) return *std::move(created.earlier_failure);
  return engine_error::success();
}

engine_error::Result<platform::Fd> open_permission_target(const RestoreTargetRoots& roots,
                                                          const std::filesystem::path& target) {
  return open_target(roots, target, msg::permission_target,
                     [](const platform::Fd& dir, std::string_view name) {
                       return fs::confined_fs::open_security_target(dir, name);
                     });
}

engine_error::Result<platform::Fd> open_metadata_target(const RestoreTargetRoots& roots,
                                                        const std::filesystem::path& target) {
  return open_target(roots, target, msg::metadata_target,
                     [](const platform::Fd& dir, std::string_view name) {
                       return fs::confined_fs::open_child_directory_attributes(dir, name);
                     });
}

}  // namespace target_roots

namespace {

// A folder's handle during a walk down: the root's, one the roots keep open, or one opened for
// the walk alone.
struct WalkHandle {
  const platform::Fd* root = nullptr;
  std::shared_ptr<const fs::BoundDirectory> kept;
  std::optional<platform::Fd> own;
  const platform::Fd& fd() const { return own ? *own : kept ? kept->fd() : *root; }
};

// Whether a look or an open found nothing of the folder's kind under the name (gone, or something
// else there), rather than failing.
bool nothing_there(const engine_error::EngineError& error) {
  if (error.is_io_not_found()) return true;
  const engine_error::IoError* io = error.io_error();
  return io != nullptr && io->kind() == engine_error::IoErrorKind::invalid_input;
}

// The name of `levels[i]` in `key`, below the level before it.
std::string_view level_name(std::string_view key, const std::vector<RestoreTargetRoots::Level>& levels, size_t i) {
  size_t start = levels[i - 1].end;
  if (start < key.size() && key[start] == '/') ++start;  // a root "/" ends in its separator
  return key.substr(start, levels[i].end - start);
}

}  // namespace

engine_error::Result<std::optional<std::string>> FolderPlaceCheck::misplaced(std::string_view key) {
  using Found = std::optional<std::string>;
  auto index = roots_.root_of_key(key);
  if (!index) return Found(std::string(key));
  const std::vector<RestoreTargetRoots::Level> levels = roots_.level_ids(key, *index);
  const size_t last = levels.size() - 1;
  // From the deepest folder this check found in place (the root at worst) down.
  size_t from = last;
  while (from > 0 && !in_place_.contains(levels[from].id)) --from;
  if (from == last) return Found();
  // The root's handle, and where a level's path below it starts in the key.
  const platform::Fd& root = roots_.bound()[*index].fd();
  size_t below = levels[0].end;
  if (below < key.size() && key[below] == '/') ++below;
  auto look = [&](size_t i) { return platform::stat_at_nofollow(root, key.substr(below, levels[i].end - below)); };
  // Level `i` is out of place. A folder above it found in place earlier in this check may have
  // moved since, taking level `i` along: the highest folder out of place now is named, and what
  // this check found in place before is looked at anew when asked again.
  auto out_of_place = [&](size_t i) {
    for (size_t above = 1; above < i; ++above) {
      engine_error::Result<platform::FileStat> st = look(above);
      if (!st.ok() && platform::os_error(st.error()) == ENAMETOOLONG) break;
      const auto known = in_place_.find(levels[above].id);
      const std::optional<DirectoryIdentity> expected =
          known != in_place_.end() ? std::optional(known->second) : roots_.recorded_id(levels[above].id);
      if (st.ok() && st->kind == platform::FileKind::directory &&
          (!expected || *expected == DirectoryIdentity{st->dev, st->ino}))
        continue;
      i = above;
      break;
    }
    in_place_.clear();
    return Found(std::string(key.substr(0, levels[i].end)));
  };
  // Whether `st`, the look at level `i`, found the folder recorded there (a folder, no link, of
  // its identity); records it when it did.
  auto found_in_place = [&](size_t i, engine_error::Result<platform::FileStat> st) -> engine_error::Result<bool> {
    if (!st.ok()) {
      if (nothing_there(st.error())) return false;
      return std::move(st).take_error();
    }
    const DirectoryIdentity identity{st->dev, st->ino};
    if (st->kind != platform::FileKind::directory) return false;
    if (std::optional<DirectoryIdentity> recorded = roots_.recorded_id(levels[i].id); recorded && *recorded != identity)
      return false;
    in_place_.emplace(levels[i].id, identity);
    return true;
  };

  // Each level is looked at by its path below the root's handle, one look whatever its depth and
  // no folder opened: the folders above it were found in place (folders, not links) by this check
  // just before, so the look passes through them alone. (A folder swapped for a link between the
  // two looks was in place at the first, as one moved just after the check is.)
  size_t level = from + 1;
  for (; level <= last; ++level) {
    engine_error::Result<platform::FileStat> st = look(level);
    // A path longer than one look takes is walked below, a folder at a time.
    if (!st.ok() && platform::os_error(st.error()) == ENAMETOOLONG) break;
    if (!QS_TRY(found_in_place(level, std::move(st)))) return out_of_place(level);
  }
  if (level > last) return Found();
  from = level - 1;

  WalkHandle at{&root, nullptr, std::nullopt};
  // Opens the folder of level `i` below `at` when the roots keep no handle of it, and makes it
  // the walk's; false when what stands there is not the folder of `identity`.
  auto descend = [&](size_t i, DirectoryIdentity identity) -> engine_error::Result<bool> {
    if (std::optional<CachedFolder> kept = roots_.cached(levels[i].id); kept && kept->identity == identity) {
      at = WalkHandle{nullptr, std::move(kept->dir), std::nullopt};
      return true;
    }
    engine_error::Result<platform::Fd> opened = fs::confined_fs::open_child_directory(at.fd(), level_name(key, levels, i));
    if (!opened.ok()) {
      if (nothing_there(opened.error())) return false;
      return std::move(opened).take_error();
    }
    if (QS_TRY(target_roots::directory_identity(*opened)) != identity) return false;
    at = WalkHandle{nullptr, nullptr, std::move(opened).value()};
    return true;
  };
  // Where the walk starts: a folder found in place already, from its kept handle or else walked
  // down to again.
  if (std::optional<CachedFolder> kept = from > 0 ? roots_.cached(levels[from].id) : std::nullopt;
      kept && kept->identity == in_place_.at(levels[from].id)) {
    at = WalkHandle{nullptr, std::move(kept->dir), std::nullopt};
  } else {
    for (size_t i = 1; i <= from; ++i) {
      if (!QS_TRY(descend(i, in_place_.at(levels[i].id)))) return out_of_place(i);
    }
  }
  for (size_t i = from + 1; i <= last; ++i) {
    if (!QS_TRY(found_in_place(i, platform::stat_at_nofollow(at.fd(), level_name(key, levels, i)))))
      return out_of_place(i);
    if (i < last && !QS_TRY(descend(i, in_place_.at(levels[i].id)))) return out_of_place(i);
  }
  return Found();
}

}  // namespace qs::restore_target
