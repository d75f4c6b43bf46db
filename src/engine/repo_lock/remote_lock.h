// repo_lock, remote road: repository locks held by lease markers under `locks/` on storage that
// offers an atomic create that never replaces and an atomic compare-and-swap of a whole object.
//
// Every marker holds one LeaseInfo. A marker is taken over only when it was released, or when
// its holder ran on this computer and its process is proven to have exited; the age of a lease
// never permits a takeover. Every change of an existing marker is a compare-and-swap against the
// exact bytes read, and a new marker is made only by an exclusive create, so a lost race shows as
// a busy refusal, never as a retry loop. All access goes through the repository store.
//
// Ownership and threads: a `RemoteRepositoryLock` owns its marker and its lease thread (the
// system's "quorrelstone-repo-lease", named "qs-repo-lease" within Linux's 15-byte limit), which
// shares only the stop flag and store clones with it; it is movable, not copyable, and releases
// the marker when destroyed. Storage that does not report both atomic writes is refused before
// anything is written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "repo_lock/lock_common.h"
#include "store/repo_store/repository_store.h"

namespace qs::repo_lock {

inline constexpr std::string_view k_exclusive_marker = "locks/exclusive.lock";
inline constexpr std::string_view k_writer_marker = "locks/writer.lock";

class RemoteRepositoryLock {
 public:
  struct State;
  RemoteRepositoryLock();
  explicit RemoteRepositoryLock(std::unique_ptr<State> state);
  ~RemoteRepositoryLock();
  RemoteRepositoryLock(RemoteRepositoryLock&&) noexcept;
  RemoteRepositoryLock& operator=(RemoteRepositoryLock&&) noexcept;
  RemoteRepositoryLock(const RemoteRepositoryLock&) = delete;
  RemoteRepositoryLock& operator=(const RemoteRepositoryLock&) = delete;

  // Stops and joins the lease thread and releases the marker; errors are ignored. Runs once.
  void release();

  bool held() const;
  std::optional<std::string> marker_key() const;
  std::optional<std::string> owner_token() const;
  bool has_lease_thread() const;

 private:
  std::unique_ptr<State> state_;
};

// A marker as read: its lease and the exact bytes, the expected value of every later
// compare-and-swap of it.
struct LeaseMarker {
  records::repo_records::LeaseInfo lease;
  std::vector<uint8_t> bytes;
};

// True for "locks/shared-<token>.lock" keys (the last component begins with "shared-").
bool is_shared_marker_key(std::string_view key);

engine_error::Result<RemoteRepositoryLock> acquire_remote_lock(
    const store::RepositoryStore& store, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings = {});

// Nothing when no object is stored under the key; a marker that is no LeaseInfo fails with
// "Quorrelstone could not validate remote lock marker {}: {}. Refusing to access the repository
// concurrently.".
engine_error::Result<std::optional<LeaseMarker>> read_lease_marker(
    const store::RepositoryStore& store, std::string_view key);
// Released, or owned by a process of this computer that has provably exited.
bool lease_owner_is_gone(const records::repo_records::LeaseInfo& lease, const LockIdentity& self);

// Nothing when the key holds no live marker (a stale one is replaced by its released form),
// else the live holder's lease.
engine_error::Result<std::optional<records::repo_records::LeaseInfo>> clear_stale_marker(
    const store::RepositoryStore& store, std::string_view key, uint64_t acquired_epoch,
    const LockIdentity& self);
// The same over every shared marker, in listing order; a released shared marker is deleted.
engine_error::Result<std::optional<records::repo_records::LeaseInfo>> clear_stale_shared_markers(
    const store::RepositoryStore& store, uint64_t acquired_epoch, const LockIdentity& self);
// Creates the marker, or takes over a stale one by compare-and-swap.
engine_error::Result<void> create_remote_marker(const store::RepositoryStore& store,
                                                std::string_view key,
                                                const records::repo_records::LeaseInfo& lease,
                                                const LockIdentity& self);
// Succeeds when the key holds this owner's live marker, proven by a swap of its exact bytes.
engine_error::Result<void> confirm_marker_owner(const store::RepositoryStore& store,
                                                std::string_view key, std::string_view owner);
// Whether this call released the owner's marker (a released shared marker is also deleted).
engine_error::Result<bool> release_marker(const store::RepositoryStore& store, std::string_view key,
                                          std::string_view owner);
// Whether the owner's marker was renewed with `renewal_epoch`.
engine_error::Result<bool> renew_lease(const store::RepositoryStore& store, std::string_view key,
                                       std::string_view owner, uint64_t renewal_epoch);

// The holder that stands for a marker that went stale again during a clearing.
records::repo_records::LeaseInfo unknown_holder_lease(uint64_t acquired_epoch);
records::repo_records::LockInfo lock_info_from_lease(const records::repo_records::LeaseInfo& lease);

// The refusals of this road.
engine_error::EngineError plain_busy_error();
engine_error::EngineError unsafe_provider_error();

}  // namespace qs::repo_lock
