// target_roots: the folders a restore may write beneath, opened once per run. Every folder and
// file of the target is reached through the deepest root that contains it, handle-relative and
// without following links, and the identity (device and inode) of every folder used is recorded
// the first time and compared on every later use, so a folder swapped for another one or for a
// link during the restore stops the affected step instead of letting it write elsewhere.
//
// The set also keeps the handles of the folders the restore used last, keyed by the interned ids
// of their paths (a deep folder's key costs its new pieces, not its depth), so that each later
// step in a folder is one call relative to its handle instead of a walk from the root, and a
// folder whose parent is open costs one open whatever its depth; a handle is still checked
// against the name it was opened under before a file is staged in it. Only a bounded number stay open (least recently used go first, the bound given when
// the set is opened, by default taken from the process's open-files limit); a folder dropped is opened again from its nearest open ancestor,
// one name at a time, and compared with the identity recorded for it. A folder in which
// something was created is flushed once before its handle is closed, or by
// flush_created_folders, whichever comes first.
//
// Threads: the directory pass and the file jobs use one set from several workers. The set is
// read-only except for the identity map, the folder cache and the folders awaiting a flush, each
// guarded by one mutex that is held only for a lookup or an insert, never across a file-system
// call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "hashing/keyed_int.h"
#include "restore_target/target_identity.h"

namespace qs::restore_target {

struct DirectoryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// A folder opened during the restore: its handle, the handle of the folder holding it (none for
// a root) with its name there, and the identity it had when opened. A folder opened on the way
// down to another one carries no path in its handle (building a deep folder's path costs its
// whole depth); it is given one when a caller asks for the folder itself.
struct CachedFolder {
  std::shared_ptr<const fs::BoundDirectory> dir;
  std::shared_ptr<const fs::BoundDirectory> parent;
  std::string name;
  DirectoryIdentity identity;
};

// How many folder handles a restore keeps open under a soft open-files limit of `soft_limit`:
// an eighth of it (each cached folder may hold its parent's handle too, and packs, staged files
// and workers need theirs), at least 8 and at most 256; fewer when what the limit leaves the
// restore is too little for that.
size_t folder_cache_limit(uint64_t soft_limit);

class RestoreTargetRoots {
 public:
  RestoreTargetRoots(std::vector<std::filesystem::path> paths,
                     std::vector<fs::BoundDirectory> bound);
  RestoreTargetRoots(std::vector<std::filesystem::path> paths,
                     std::vector<fs::BoundDirectory> bound, size_t folder_limit);

  // Deepest first.
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  const std::vector<fs::BoundDirectory>& bound() const { return bound_; }
  // The index of the deepest root containing (or equal to) `path`, or nothing.
  std::optional<size_t> root_of(const std::filesystem::path& path) const;
  // The same for the path_key of a path.
  std::optional<size_t> root_of_key(std::string_view key) const;
  // The path_key of the root at `index`.
  const std::string& root_key(size_t index) const { return root_keys_[index]; }

  // Folders are known by the id of their path_key. The keys of one restore's folders share their
  // leading pieces, and a key asked right after a neighbouring one costs only its new pieces.
  uint32_t key_id(std::string_view key) const;
  // The path key a key id stands for.
  std::string key_text(uint32_t id) const;
  // The id of `key` (strictly below the root at `index`) and of the folder holding it, with the
  // length of the holding folder's key (a prefix of `key`).
  struct KeyIds {
    uint32_t folder;
    uint32_t parent;
    size_t parent_end;
  };
  KeyIds key_ids(std::string_view key, size_t index) const;
  // The ids of the root at `index` and of each folder from it down to `key`, with the length of
  // each one's key.
  struct Level {
    size_t end;
    uint32_t id;
  };
  std::vector<Level> level_ids(std::string_view key, size_t index) const;

  std::optional<DirectoryIdentity> recorded(const std::filesystem::path& folder) const;
  std::optional<DirectoryIdentity> recorded_id(uint32_t id) const;
  // Records the identity unless one is recorded; returns the one that stands afterwards.
  DirectoryIdentity record(const std::filesystem::path& folder, DirectoryIdentity identity);
  DirectoryIdentity record_id(uint32_t id, DirectoryIdentity identity);

  // The folder cache, by key id. A lookup makes the folder the most recently used one.
  std::optional<CachedFolder> cached(uint32_t id);
  // Keeps the first folder stored under an id; returns the one that stands afterwards. Past the
  // bound the least recently used folder is dropped, flushed first when something was created
  // in it.
  CachedFolder remember(uint32_t id, CachedFolder folder);
  // Gives the cached folder `id` the handle `named` (the same folder, now with its path), unless
  // another folder stands under the id by now; returns the folder that stands afterwards.
  CachedFolder rename(uint32_t id, const CachedFolder& before, std::shared_ptr<const fs::BoundDirectory> named);
  void forget(uint32_t id);
  size_t folder_limit() const { return folder_limit_; }
  size_t open_folder_count() const;

  // Something was created in the folder `folder` cached under `id`. It is
  // flushed once: when its handle leaves the cache or by take_created_in, whichever is first; a
  // folder no longer cached under that id is flushed at once.
  void note_created_in(uint32_t id, const CachedFolder& folder);
  // The cached folders something was created in since they were last flushed, and the first
  // failure of a flush made when a handle left the cache.
  // A folder dropped on a file system whose one syncfs flushes every folder is not flushed on
  // its own: one handle per such file system is kept instead, and that file system is synced
  // once (a deep chain of new folders would otherwise cost one flush per level).
  struct CreatedIn {
    std::vector<std::shared_ptr<const fs::BoundDirectory>> folders;
    std::vector<std::shared_ptr<const fs::BoundDirectory>> file_systems;
    std::optional<engine_error::EngineError> earlier_failure;
  };
  CreatedIn take_created_in();

 private:
  struct Slot {
    CachedFolder folder;
    bool created_in = false;
    std::list<uint32_t>::iterator use;
  };
  void flush_dropped(const std::shared_ptr<const fs::BoundDirectory>& folder, uint64_t device);

  std::vector<std::filesystem::path> paths_;
  std::vector<fs::BoundDirectory> bound_;
  std::vector<std::string> root_keys_;
  size_t folder_limit_;
  mutable std::mutex mutex_;  // guards keys_, recent_key_, root_ids_ and identities_
  mutable InternedTexts keys_;
  mutable InternedTexts::Recent recent_key_;
  mutable std::vector<uint32_t> root_ids_;
  // By the ids keys_ hands out in order, never by a number of the target's: the standard hash
  // places them well.
  std::unordered_map<uint32_t, DirectoryIdentity> identities_;
  mutable std::mutex cache_mutex_;
  std::unordered_map<uint32_t, Slot> folders_;
  std::list<uint32_t> uses_;  // ids of folders_, most recently used first
  std::optional<engine_error::EngineError> flush_failure_;  // guarded by cache_mutex_
  // By device, guarded by cache_mutex_: whether one syncfs flushes its folders, and a handle on
  // it when a dropped folder awaits that syncfs.
  hashing::KeyedIntMap<uint64_t, bool> sync_covers_;
  hashing::KeyedIntMap<uint64_t, std::shared_ptr<const fs::BoundDirectory>> owed_syncs_;
};

// Whether folders of the restore still stand where the restore made or found them: a folder is in
// place when it, and every folder above it up to its root, stands under its name as a folder (not
// a link) with the identity recorded for it. A step that holds a folder's handle writes into the
// folder wherever it went, and a look at it from its parent's handle sees no change when the
// parent moved with it: this looks from the root down. One check serves one batch of
// publications, or the end of a run: each folder is looked at once per check, however many
// folders below it are asked about.
//
// One thread at a time. It looks at each folder by its path below its root's handle; a path too
// long for one look is walked down a folder at a time, through the handles the roots keep or one
// opened for a moment (at most two at once).
class FolderPlaceCheck {
 public:
  explicit FolderPlaceCheck(RestoreTargetRoots& roots) : roots_(roots) {}
  // Nothing when the folder with the path key `key` is in place; else the path key of the highest
  // folder on its way down that is not (moved, renamed, removed or replaced).
  engine_error::Result<std::optional<std::string>> misplaced(std::string_view key);

 private:
  RestoreTargetRoots& roots_;
  // By the ids the roots hand out in order: the standard hash places them well.
  std::unordered_map<uint32_t, DirectoryIdentity> in_place_;
};

}  // namespace qs::restore_target

namespace qs::restore_target::target_roots {

engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots);
// As above, keeping at most `folder_limit` folder handles open.
engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots, size_t folder_limit);
engine_error::Result<fs::BoundDirectory> open_directory_under_roots(
    const RestoreTargetRoots& roots, const std::filesystem::path& folder, fs::confined_fs::Create create);
engine_error::Result<DirectoryIdentity> directory_identity(const platform::Fd& fd);
engine_error::Result<void> validate_directory_identity(RestoreTargetRoots& roots,
                                                       const std::filesystem::path& folder,
                                                       const platform::Fd& fd);
// Opens (creating when missing) a folder of the restore and checks its identity; a folder opened
// before is only checked to still stand under its name.
engine_error::Result<void> create_folder(RestoreTargetRoots& roots,
                                         const std::filesystem::path& folder);
// As above, with the folder's path as text.
engine_error::Result<void> create_folder(RestoreTargetRoots& roots, std::string_view folder);
// The folder holding `target`, created when missing, from the cache when it was opened before
// (and still stands under its name), else opened from its nearest cached ancestor.
engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_validated_parent(
    RestoreTargetRoots& roots, const std::filesystem::path& target);
// An existing folder of the restore, from the cache when it was opened before (and still stands
// under its name), else opened from its nearest cached ancestor without creating anything.
engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_existing_folder(
    RestoreTargetRoots& roots, const std::filesystem::path& folder);
// As above, with the folder's path as text.
engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_existing_folder(RestoreTargetRoots& roots,
                                                                                  std::string_view folder);
// Flushes every folder in which something was created since the last call, each once.
engine_error::Result<void> flush_created_folders(RestoreTargetRoots& roots);
// A handle on the target for changing its ownership and permissions.
engine_error::Result<platform::Fd> open_permission_target(const RestoreTargetRoots& roots,
                                                          const std::filesystem::path& target);
// A handle on a target folder for changing its times.
engine_error::Result<platform::Fd> open_metadata_target(const RestoreTargetRoots& roots,
                                                        const std::filesystem::path& target);

}  // namespace qs::restore_target::target_roots
