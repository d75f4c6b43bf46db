/*
 * Picks a locking method for a repository from what its storage offers and wraps the result in one
 * guard. A local backend is tried first, then a store that maps to a local path, then remote
 * markers, and last a lock folder in the application data. Local repositories are reached through
 * a verified, already opened root directory, and both acquiring and stale clearing follow the same
 * descent from it. A failure on the chosen path is returned and never leads on to the next one.
 */
#include "repo_lock/repository_lock.h"

#include "backend/local/local_backend.h"
#include "settings_io/settings_io.h"
#include "fs/bound.h"
#include "store/repo_store/repository_key.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::repo_lock {

namespace msg {
constexpr const char* lineage_not_canonical =
    "Repository lineage is not a canonical 32-character lowercase hexadecimal identity.";
// A local repository whose folder fails its check must not fall through to a lock that other
// computers cannot see.
constexpr const char* root_unverified =
    "Quorrelstone could not lock the backup location {} because its folder could not be "
    "verified: {}";
}  // namespace msg

namespace {

constexpr const char* k_coordination_folder = "repository-coordination";

// The identity becomes a folder name, so the check keeps separators and ".." out of the path.
// Accepting one case only also prevents two spellings of an identity from leading to different
// lock folders.
engine_error::Result<void> check_lineage_identity(std::string_view identity) {
  if (!util::text::is_lower_hex(identity, 32))
    return engine_error::EngineError::message(msg::lineage_not_canonical);
  return engine_error::success();
}

// The repository root of a local backend, reached by descent from the anchor it bound and
// checked against the identity it recorded.
engine_error::Result<fs::BoundDirectory> bind_local_root(
    const backend::local::LocalBackend& backend) {
  // Gives each failure below the same message with the root's path in it, so the caller sees which
  // location could not be verified.
  auto refuse = [&](const engine_error::EngineError& error) {
    return engine_error::EngineError::message(
        util::fmt(msg::root_unverified, backend.root().native(), error.to_string()));
  };
  auto inspected = backend::local::inspect_repository_root(backend);
  if (!inspected.ok()) return refuse(inspected.error());
  auto root = backend::local::open_key_parent_directory(backend, backend.root(),
                                                        fs::confined_fs::Create::no);
  if (!root.ok()) return refuse(root.error());
  // The check is made on the directory just opened, and that same handle is returned. A folder
  // swapped in under the path afterwards does not affect the lock.
  auto checked = backend::local::check_bound_root_identity(backend, *root);
  if (!checked.ok()) return refuse(checked.error());
  return std::move(root).value();
}

}  // namespace

RepositoryLockGuard& RepositoryLockGuard::operator=(RepositoryLockGuard&& other) noexcept {
  if (this != &other) {
    // Whatever this guard still holds is released before the new locks move in.
    release_repository_lock();
    local_ = std::move(other.local_);
    remote_ = std::move(other.remote_);
    read_only_unlocked_ = other.read_only_unlocked_;
  }
  return *this;
}

RepositoryLockGuard RepositoryLockGuard::unlocked_read_only() {
  RepositoryLockGuard guard;
  guard.read_only_unlocked_ = true;
  return guard;
}

void RepositoryLockGuard::release_repository_lock() {
  // A moved-from optional still has a value, so this can run on a lock whose state has moved away.
  // The remote lock returns at once in that case.
  if (local_) local_->release();
  if (remote_) remote_->release();
  local_.reset();
  remote_.reset();
}

// Computes the path and creates nothing.
engine_error::Result<std::filesystem::path> lineage_lock_path(std::string_view lineage_identity) {
  QS_CHECK(check_lineage_identity(lineage_identity));
  std::filesystem::path app_data = QS_TRY(settings_io::app_data_dir());
  return app_data / k_coordination_folder / std::string(lineage_identity);
}

engine_error::Result<RepositoryLockGuard> acquire_lineage_lock(std::string_view lineage_identity,
                                                               LockMode mode,
                                                               std::string_view operation,
                                                               const KeepAliveSettings& settings) {
  QS_CHECK(check_lineage_identity(lineage_identity));
  std::filesystem::path root = QS_TRY(lineage_lock_path(lineage_identity));
  // The application data folder is created the user's alone before the lock's folders go in.
  std::filesystem::path app_data = QS_TRY(settings_io::app_data_dir());
  QS_CHECK(platform::create_directories(app_data, settings_io::k_app_data_dir_mode));
  LocalRepositoryLock lock = QS_TRY(acquire_local_lock(root, mode, operation, settings));
  return RepositoryLockGuard(std::move(lock));
}

void clear_stale_repository_locks(const RepositoryLockTarget& target) {
  const store::RepositoryStore& store = target.store;
  auto* local = dynamic_cast<const backend::local::LocalBackend*>(store.backend.get());
  // Clearing applies only to the local backend; stores that reach a local path in another way are
  // left alone.
  if (local == nullptr) return;
  auto bound = bind_local_root(*local);
  if (!bound.ok()) return;
  fs::BoundDirectory root = std::move(bound).value();
  // Follows the prefix just as acquire_repository_lock does, so that the folder cleared is the one
  // an acquisition would use.
  std::string prefix = store::repo_store::join_prefix_and_key(store, "");
  if (!prefix.empty()) {
    if (!store::repo_store::validate_key(store.prefix, store::repo_store::k_prefix_label).ok()) return;
    auto sub = fs::confined_fs::open_confined_subdirectory(root, prefix, fs::confined_fs::Create::no);
    if (!sub.ok()) return;
    root = std::move(sub).value();
  }
  auto locks = fs::confined_fs::open_child_directory(root.fd(), k_locks_folder);
  // Without a lock folder there are no claims to clear.
  if (!locks.ok()) return;
  auto self = current_identity();
  // Stale owners are judged against this process's identity, so nothing is touched when it cannot
  // be determined.
  if (!self.ok()) return;
  clear_stale_local_locks(*locks, *self);
}

engine_error::Result<RepositoryLockGuard> acquire_repository_lock(
    const RepositoryLockTarget& target, LockMode mode, std::string_view operation,
    const KeepAliveSettings& settings, ReadOnlyStorage read_only) {
  const store::RepositoryStore& store = target.store;
  if (auto* local = dynamic_cast<const backend::local::LocalBackend*>(store.backend.get())) {
    // The local road whatever the coordination capabilities say; the store's prefix names the
    // repository folder beneath the backend's root.
    fs::BoundDirectory root = QS_TRY(bind_local_root(*local));
    std::string prefix = store::repo_store::join_prefix_and_key(store, "");
    // With an empty prefix the backend's root is itself the repository. Otherwise the prefix is
    // validated before the descent, and Create::no makes a missing folder an error instead of
    // creating it.
    if (!prefix.empty()) {
      QS_CHECK(store::repo_store::validate_key(store.prefix, store::repo_store::k_prefix_label));
      root = QS_TRY(
          fs::confined_fs::open_confined_subdirectory(root, prefix, fs::confined_fs::Create::no));
    }
    LocalRepositoryLock lock = QS_TRY(acquire_local_lock(root, mode, operation, settings, read_only));
    // Success without a held lock is the read-only case. It becomes a marked guard after a
    // warning, so callers can tell it from a real lock.
    if (!lock.held()) {
      report_warning(settings, msg::read_only_no_lock);
      return RepositoryLockGuard::unlocked_read_only();
    }
    return RepositoryLockGuard(std::move(lock));
  }
  // The read-only choice is not passed on here, so this path does not use the caller's setting.
  if (auto path = store::repo_store::local_path_for_key(store, "")) {
    LocalRepositoryLock lock = QS_TRY(acquire_local_lock(*path, mode, operation, settings));
    return RepositoryLockGuard(std::move(lock));
  }
  backend::CoordinationCapabilities caps = store.backend->coordination_capabilities();
  // Both capabilities are needed: creation makes new markers, and the swap confirms, renews and
  // releases them. With just one of them the lineage lock is used.
  if (caps.atomic_conditional_create && caps.atomic_compare_and_swap) {
    RemoteRepositoryLock lock = QS_TRY(acquire_remote_lock(store, mode, operation, settings));
    return RepositoryLockGuard(std::move(lock));
  }
  // Tested before the call because invoking an empty std::function throws.
  if (!target.lineage_identity) {
    return engine_error::EngineError::message(
        "Repository identity was not captured when this backup location was opened. Close and "
        "reopen it before starting repository work.");
  }
  std::string identity = QS_TRY(target.lineage_identity());
  return acquire_lineage_lock(identity, mode, operation, settings);
}

}  // namespace qs::repo_lock
