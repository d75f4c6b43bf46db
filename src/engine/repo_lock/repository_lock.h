// repo_lock, the entry to locking: `acquire_repository_lock` chooses how a repository's lock is
// held by what its storage offers, and returns the `RepositoryLockGuard` whose destruction
// releases it.
//
//  1. storage with a local folder: the local lock files in `<repository root>/locks`, reached
//     through the root that the local backend bound (never by a fresh path lookup);
//  2. storage with atomic conditional create and compare-and-swap: the remote lease markers;
//  3. neither: the lineage lock, the local protocol in
//     `<application data folder>/repository-coordination/<lineage identity>`, which excludes
//     tasks on this computer only.
//
// The caller hands in the repository's store and, for the third road, a source of the
// repository's lineage identity (the reader facade's `require_lineage_identity`); it is asked
// only when that road is taken.
//
// Ownership and threads: a guard is movable, not copyable, and owns one held lock with its
// keep-alive thread. Acquisition and release run on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "repo_lock/local_lock.h"
#include "repo_lock/remote_lock.h"
#include "store/repo_store/repository_store.h"

namespace qs::repo_lock {

class RepositoryLockGuard {
 public:
  RepositoryLockGuard() = default;
  explicit RepositoryLockGuard(LocalRepositoryLock local) : local_(std::move(local)) {}
  explicit RepositoryLockGuard(RemoteRepositoryLock remote) : remote_(std::move(remote)) {}
  ~RepositoryLockGuard() { release_repository_lock(); }
  RepositoryLockGuard(RepositoryLockGuard&&) noexcept = default;
  RepositoryLockGuard& operator=(RepositoryLockGuard&& other) noexcept;
  RepositoryLockGuard(const RepositoryLockGuard&) = delete;
  RepositoryLockGuard& operator=(const RepositoryLockGuard&) = delete;

  // Releases the local lock, then the remote one; failures are ignored. Runs on destruction.
  void release_repository_lock();

  const std::optional<LocalRepositoryLock>& local() const { return local_; }
  const std::optional<RemoteRepositoryLock>& remote() const { return remote_; }

  // A guard that holds nothing because the repository's storage is read-only (see
  // ReadOnlyStorage).
  static RepositoryLockGuard unlocked_read_only();
  bool read_only_unlocked() const { return read_only_unlocked_; }

 private:
  std::optional<LocalRepositoryLock> local_;
  std::optional<RemoteRepositoryLock> remote_;
  bool read_only_unlocked_ = false;
};

// What the dispatch needs of an opened repository.
struct RepositoryLockTarget {
  // The reader's repository store (its backend decides the road).
  store::RepositoryStore store;
  // The repository's lineage identity; its error is returned unchanged. Asked only on the
  // lineage road.
  std::function<engine_error::Result<std::string>()> lineage_identity;
};

// With ReadOnlyStorage::go_on_unlocked, a repository folder whose lock entries cannot be created
// because its storage is read-only answers an unlocked guard, after writing k_read_only_no_lock
// through the settings' warning sink; any other failure is returned as before.
engine_error::Result<RepositoryLockGuard> acquire_repository_lock(
    const RepositoryLockTarget& target, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings = {}, ReadOnlyStorage read_only = ReadOnlyStorage::fail);

// Clears the stale entries of a local repository's lock folder (as every acquisition does first)
// without taking a lock and without creating anything: a task that is refused before it locks
// still leaves no dead owner's claim behind. Other roads, and every failure, do nothing.
void clear_stale_repository_locks(const RepositoryLockTarget& target);

// Refuses an identity that is not exactly 32 characters of "0"-"9" and "a"-"f" before anything
// is created.
engine_error::Result<RepositoryLockGuard> acquire_lineage_lock(
    std::string_view lineage_identity, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings = {});
// `<application data folder>/repository-coordination/<lineage identity>`.
engine_error::Result<std::filesystem::path> lineage_lock_path(std::string_view lineage_identity);

}  // namespace qs::repo_lock
