// repo_lock, local road: repository locks held by lock files and claim folders in
// `<lock root>/locks`, with heartbeat threads, swap claims and the clearing of stale owners.
//
// The protocol rests on existence alone: lock files and claim folders are created atomically (a
// file only when nothing is at its name, a folder without its parents) and never held open for
// locking; each holder writes its owner record into a file of its own and a heartbeat thread
// renews that file's last-write time. Before every acquisition, entries whose owner ran on this
// computer and provably exited are moved aside and deleted.
//
// Every step works relative to the lock root's open directory descriptor, one normal name at a
// time and never through a symbolic link, so a `locks` folder, claim or entry that is a link
// makes nothing outside the lock root be created, renamed or deleted.
//
// Ownership and threads: a `LocalRepositoryLock` owns its entries and its heartbeat thread (the
// system's "quorrelstone-repo-lock-heartbeat", named "qs-repo-lock-hb" within Linux's 15-byte
// limit); it
// is movable, not copyable, and releases everything when destroyed (the thread is stopped and
// joined before the files go). Acquisition and release run on the caller's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "repo_lock/lock_common.h"

namespace qs::repo_lock {

inline constexpr std::string_view k_locks_folder = "locks";
inline constexpr std::string_view k_exclusive_lock = "exclusive.lock";
inline constexpr std::string_view k_exclusive_claim = "exclusive.claim";
inline constexpr std::string_view k_writer_claim = "writer.claim";
inline constexpr std::string_view k_swap_claims_folder = ".quorrelstone-repo-swap-claims";
inline constexpr std::string_view k_owner_metadata_label = "repository lock owner metadata";
inline constexpr uint64_t k_owner_metadata_limit = 65536;
inline constexpr std::string_view k_reclaimed_prefix = ".reclaimed-";
// A claim folder is prepared under this name and a holder token, with its owner file inside, and
// then moved to the claim's name: a holder killed half-way never leaves a claim without an owner.
inline constexpr std::string_view k_claiming_prefix = ".claiming-";
// A claim whose owner record is missing or unreadable, and whose owner file (or, without one,
// the claim itself) has not been written for this long, belongs to no live holder: a live
// holder's heartbeat renews its owner file every 180 seconds, and a claim made in place (where no
// staged claim can be moved) stands empty only between its creation and the owner file's. The same holds for an unreadable `shared-` file and
// for a file or link at a claim's name. An entry whose name carries another computer's holder
// token is never cleared by age; one whose name proves an exited process of this computer is
// cleared at once.
inline constexpr std::chrono::seconds k_unreadable_claim_stale_age{360};

class LocalRepositoryLock {
 public:
  LocalRepositoryLock();
  ~LocalRepositoryLock();
  LocalRepositoryLock(LocalRepositoryLock&&) noexcept;
  LocalRepositoryLock& operator=(LocalRepositoryLock&&) noexcept;
  LocalRepositoryLock(const LocalRepositoryLock&) = delete;
  LocalRepositoryLock& operator=(const LocalRepositoryLock&) = delete;

  // Stops and joins the heartbeat, deletes the holder's file and removes its claim folder;
  // failures are ignored. Runs once; later calls do nothing.
  void release();

  bool held() const;
  // The full path of the holder's own file, and of its claim folder on the writer and
  // exclusive roads.
  std::optional<std::filesystem::path> lock_file() const;
  std::optional<std::filesystem::path> claim_folder() const;
  bool has_heartbeat() const;

  // What a held lock owns; defined where locks are acquired.
  struct State;
  explicit LocalRepositoryLock(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Takes a lock of `mode` for `operation` in `<lock root>/locks`. The path form binds the lock
// root (creating it and its missing parents beneath the nearest existing folder); the bound form
// uses the descriptor it is given, and its path only for swap claims and messages.
// With ReadOnlyStorage::go_on_unlocked, a `locks` folder or claim that cannot be created on
// read-only storage answers a lock that is not held (`held()` false) instead of the error.
engine_error::Result<LocalRepositoryLock> acquire_local_lock(
    const std::filesystem::path& lock_root, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings = {}, ReadOnlyStorage read_only = ReadOnlyStorage::fail);
engine_error::Result<LocalRepositoryLock> acquire_local_lock(
    const fs::BoundDirectory& lock_root, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings = {}, ReadOnlyStorage read_only = ReadOnlyStorage::fail);

// Succeeds when no swap claim for the lock root exists beside it; otherwise the claim message,
// or the sentence that says why the claims could not be inspected.
engine_error::Result<void> check_swap_claims(const std::filesystem::path& lock_root);

// Creates `name` in `dir` (never replacing anything) holding this process's owner record;
// the file system's error is returned unchanged, and a failed write leaves no file behind.
engine_error::Result<void> serialize_lock_owner(const platform::Fd& dir, std::string_view name,
                                                LockMode mode, std::string_view operation,
                                                const LockIdentity& identity);

// The refusal for a busy lock file `name` in `dir` (its owner and age), and for a busy claim
// (the first owner file inside it, or else the claim itself, aged by its own last write).
engine_error::EngineError describe_busy_lock_file(const platform::Fd& dir, std::string_view name);
engine_error::EngineError describe_busy_claim(const platform::Fd& dir, std::string_view name);
// The refusal for a busy `exclusive.claim` or `writer.claim` in `locks`: the claim message, or,
// when the claim holds no owner file or its owner record cannot be read, the sentence that the
// lock record is unreadable, naming its full path.
engine_error::EngineError describe_busy_lock_claim(const platform::Fd& locks,
                                                   const std::filesystem::path& locks_path,
                                                   std::string_view name);

// Moves aside and deletes every entry of `locks` whose owner is stale, and deletes what earlier
// reclaims left under ".reclaimed-" names; never fails.
void clear_stale_local_locks(const platform::Fd& locks, const LockIdentity& identity);

// Sets the last-write time of the holder's file `name` in `dir` to now; fails with
// "repository lock heartbeat marker is not a regular file" for anything but a regular file.
engine_error::Result<void> refresh_heartbeat_marker(const platform::Fd& dir, std::string_view name);

}  // namespace qs::repo_lock
