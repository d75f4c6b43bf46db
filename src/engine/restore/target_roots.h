// target_roots: the folders a restore may write beneath, opened once per run. Every folder and
// file of the target is reached through the deepest root that contains it, handle-relative and
// without following links, and the identity (device and inode) of every folder used is recorded
// the first time and compared on every later use, so a folder swapped for another one or for a
// link during the restore stops the affected step instead of letting it write elsewhere.
//
// The set also keeps the handle of every folder the restore has opened, keyed by its path (a
// bounded number of them), so that each later step in a folder is one call relative to its
// handle instead of a walk from the root; a handle is still checked against the name it was
// opened under before a file is staged in it. Folders in which something was created are
// remembered until they are flushed, each once.
//
// Threads: the directory pass and the file jobs use one set from several workers. The set is
// read-only except for the identity map, the folder cache and the folders awaiting a flush, each
// guarded by one mutex that is held only for a lookup or an insert, never across a file-system
// call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "restore/restore_preview.h"

namespace qs::restore {

struct DirectoryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// A folder opened during the restore: its handle, the handle of the folder holding it (none for
// a root) with its name there, and the identity it had when opened.
struct CachedFolder {
  std::shared_ptr<const fs::BoundDirectory> dir;
  std::shared_ptr<const fs::BoundDirectory> parent;
  std::string name;
  DirectoryIdentity identity;
};

inline constexpr size_t k_folder_cache_limit = 4096;

class RestoreTargetRoots {
 public:
  RestoreTargetRoots(std::vector<std::filesystem::path> paths,
                     std::vector<fs::BoundDirectory> bound)
      : paths_(std::move(paths)), bound_(std::move(bound)) {}

  // Deepest first.
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  const std::vector<fs::BoundDirectory>& bound() const { return bound_; }
  // The index of the deepest root containing (or equal to) `path`, or nothing.
  std::optional<size_t> root_of(const std::filesystem::path& path) const;

  std::optional<DirectoryIdentity> recorded(const std::filesystem::path& folder) const;
  // Records the identity unless one is recorded; returns the one that stands afterwards.
  DirectoryIdentity record(const std::filesystem::path& folder, DirectoryIdentity identity);

  // The folder cache, by path_key of the folder.
  std::optional<CachedFolder> cached(const std::string& key) const;
  // Keeps the first folder stored under a key; returns the one that stands afterwards.
  CachedFolder remember(const std::string& key, CachedFolder folder);
  void forget(const std::string& key);

  // A folder in which something was created; flushed once by flush_created_folders.
  void note_created_in(std::shared_ptr<const fs::BoundDirectory> folder);
  std::vector<std::shared_ptr<const fs::BoundDirectory>> take_created_in();

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<fs::BoundDirectory> bound_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DirectoryIdentity> identities_;
  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, CachedFolder> folders_;
  std::mutex created_mutex_;
  std::unordered_map<const fs::BoundDirectory*, std::shared_ptr<const fs::BoundDirectory>>
      created_in_;
};

// The comparison key of a path: its components, without empty and "." pieces.
std::string path_key(const std::filesystem::path& path);
// `path` below `root` (component-wise), or nothing when `root` is not a prefix.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

}  // namespace qs::restore

namespace qs::restore::target_roots {

using restore::CachedFolder;
using restore::DirectoryIdentity;
using restore::RestoreTargetRoots;

std::vector<std::filesystem::path> collect_target_roots(const restore::RestorePreview& preview,
                                                        const std::filesystem::path& restore_root,
                                                        bool to_original_location);
engine_error::Result<std::unique_ptr<RestoreTargetRoots>> open_target_roots(
    std::vector<std::filesystem::path> roots);
engine_error::Result<fs::BoundDirectory> open_directory_under_roots(
    const RestoreTargetRoots& roots, const std::filesystem::path& folder, bool create);
engine_error::Result<DirectoryIdentity> directory_identity(const platform::Fd& fd);
engine_error::Result<void> validate_directory_identity(RestoreTargetRoots& roots,
                                                       const std::filesystem::path& folder,
                                                       const platform::Fd& fd);
// Opens (creating when missing) a folder of the restore and checks its identity; a folder opened
// before is only checked to still stand under its name.
engine_error::Result<void> create_folder(RestoreTargetRoots& roots,
                                         const std::filesystem::path& folder);
// The folder holding `target`, created when missing, from the cache when it was opened before
// (and still stands under its name), else opened from its nearest cached ancestor.
engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> open_validated_parent(
    RestoreTargetRoots& roots, const std::filesystem::path& target);
// Flushes every folder in which something was created since the last call, each once.
engine_error::Result<void> flush_created_folders(RestoreTargetRoots& roots);
// A handle on the target for changing its ownership and permissions.
engine_error::Result<platform::Fd> open_permission_target(const RestoreTargetRoots& roots,
                                                          const std::filesystem::path& target);
// A handle on a target folder for changing its times.
engine_error::Result<platform::Fd> open_metadata_target(const RestoreTargetRoots& roots,
                                                        const std::filesystem::path& target);

}  // namespace qs::restore::target_roots
