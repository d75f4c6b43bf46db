/*
 * Coordinates tasks on remote storage through small marker objects that change hands by atomic
 * conditional writes. An acquisition looks for incompatible holders, writes its own marker,
 * confirms it with a swap and then looks again, so that of two racing tasks at least one sees the
 * other. After that a background thread keeps the lease fresh by rereading and swapping the
 * marker, and shares a stop flag with the lock object. Release stops and joins that thread before
 * it swaps in the released form. A marker that cannot be read or parsed ends the operation with an
 * error instead of counting as a free lock.
 */
#include "repo_lock/remote_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "util/format.h"

namespace qs::repo_lock {

namespace msg {
constexpr const char* invalid_marker =
    "Quorrelstone could not validate remote lock marker {}: {}. Refusing to access the repository "
    "concurrently.";
constexpr const char* plain_busy =
    "Another Quorrelstone task is using this backup location right now. Try again when it finishes.";
constexpr const char* unsafe_provider =
    "This remote backup provider cannot safely coordinate concurrent Quorrelstone tasks because it "
    "does not provide atomic conditional create and compare-and-swap. Quorrelstone refused to use "
    "an unsafe read-then-write lock.";
constexpr const char* lease_lost =
    "Quorrelstone remote repository lease lost exact ownership of {}; its stale heartbeat stopped.";
constexpr const char* lease_failed =
    "Quorrelstone remote repository lease heartbeat for {} failed: {}. Lease age is not takeover "
    "authority.";
}  // namespace msg

namespace {

constexpr const char* k_lease_thread = "qs-repo-lease";  // Linux allows 15 bytes

// One counter serves the whole process and goes into make_holder_token with the identity; it is
// atomic because acquisitions may run on several threads.
std::atomic<uint64_t> g_lease_counter{0};

using records::repo_records::LeaseInfo;
using LeaseHolder = std::optional<LeaseInfo>;

// A clock set before 1970 gives a negative count, which is clamped to 0. Without the clamp, -5
// seconds would become 18446744073709551611 in the unsigned result.
uint64_t epoch_seconds() {
  auto since = platform::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// This is a view and not a copy, so the string must outlive every use of the span. Callers keep
// the encoded text in a named local for that reason.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A missing object can be reported as the engine's own NotFound kind or as an I/O error, and both
// have to count as "no marker".
bool is_not_found(const engine_error::EngineError& error) {
  return error.kind() == engine_error::EngineError::Kind::NotFound || error.is_io_not_found();
}

engine_error::EngineError busy_naming(const LeaseInfo& holder) {
  return busy_error(lock_info_from_lease(holder), std::nullopt);
}

// Works on its own copy and leaves the owner token in place. A released marker can therefore still
// match an owner by token, which is why the ownership checks below test `released` as well.
LeaseInfo released_form(LeaseInfo lease) {
  lease.released = true;
  lease.acquired_epoch = 0;
  return lease;
}

// The store's listing answers backend keys; markers are read again through the store, which
// puts its prefix in front, so the prefix comes off here.
std::string store_relative(const store::RepositoryStore& store, std::string key) {
  // Joining an empty key yields the bare prefix. If that is "repo/", then
  // "repo/locks/shared-a.lock" becomes "locks/shared-a.lock"; a key that does not start with the
  // prefix is returned unchanged.
  std::string prefix = store::repo_store::join_prefix_and_key(store, "");
  if (!prefix.empty() && key.starts_with(prefix)) key.erase(0, prefix.size());
  return key;
}

// Swaps the released form of a stale marker in place of the bytes read. Nothing when it was
// swapped; otherwise what the key holds now: nothing, a live holder, or the unknown holder for a
// marker that went stale again (it is not cleared a second time).
struct ClearOutcome {
  bool swapped = false;
  LeaseHolder holder;
};

engine_error::Result<ClearOutcome> release_stale(const store::RepositoryStore& store,
                                                 std::string_view key, const LeaseMarker& marker,
                                                 uint64_t acquired_epoch,
                                                 const LockIdentity& self) {
  std::string released = QS_TRY(records::encode_lease_info(released_form(marker.lease)));
  // The swap expects the exact bytes that were judged stale, so a marker that another task has
  // replaced since then is left untouched.
  auto outcome = QS_TRY(
      store::repo_store::compare_and_swap_object(store, key, marker.bytes, bytes_of(released)));
  switch (outcome) {
    case backend::ConditionalWriteOutcome::Applied: return ClearOutcome{true, std::nullopt};
    case backend::ConditionalWriteOutcome::Unsupported: return unsafe_provider_error();
    case backend::ConditionalWriteOutcome::NotApplied: break;
  }
  // The key no longer held the expected bytes, so it is read once more to tell a vanished marker
  // from a new holder.
  auto again = QS_TRY(read_lease_marker(store, key));
  if (!again) return ClearOutcome{};
  if (!lease_owner_is_gone(again->lease, self)) return ClearOutcome{false, again->lease};
  // Reporting a holder here makes the caller refuse. Clearing again instead could loop for as long
  // as other tasks keep changing the marker.
  return ClearOutcome{false, unknown_holder_lease(acquired_epoch)};
}

// Runs on the lease thread until the wait reports a stop or ownership is lost. An error does not
// end it, because the next renewal may succeed.
void run_lease_heartbeat(const store::RepositoryStore& store, const std::string& key,
                         const std::string& owner, const std::atomic<bool>& stop,
                         const KeepAliveSettings& settings) {
  bool failing = false;
  while (wait_for_next_renewal(settings, stop)) {
    auto renewed = renew_lease(store, key, owner, epoch_seconds());
    if (!renewed.ok()) {
      // Only the first failure of a run is reported. If renewals 1 and 2 fail, 3 succeeds and 4
      // fails, warnings are written for 1 and 4.
      if (!failing)
        report_warning(settings, util::fmt(msg::lease_failed, key, renewed.error().to_string()));
      failing = true;
      continue;
    }
    // False is final, unlike an error: the marker is missing, released, owned by another token, or
    // changed between read and swap. Continuing could not win it back, since a renewal never
    // creates a marker.
    if (!*renewed) {
      report_warning(settings, util::fmt(msg::lease_lost, key));
      return;
    }
    failing = false;
  }
}

}  // namespace

struct RemoteRepositoryLock::State {
  store::RepositoryStore store;
  std::string owner;
  std::string key;
  // Held by shared pointer because the thread's closure keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Must be joined before the State is destroyed, because destroying a joinable std::thread
  // terminates the process. release() does this.
  std::thread lease_thread;
  bool has_thread = false;
};

RemoteRepositoryLock::RemoteRepositoryLock() = default;
RemoteRepositoryLock::RemoteRepositoryLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
RemoteRepositoryLock::~RemoteRepositoryLock() { release(); }
RemoteRepositoryLock::RemoteRepositoryLock(RemoteRepositoryLock&&) noexcept = default;

// The current lock is released before the new state moves in; otherwise its marker would stay live
// and its running thread would be destroyed unjoined. The self check keeps an assignment to itself
// from giving up the lock.
RemoteRepositoryLock& RemoteRepositoryLock::operator=(RemoteRepositoryLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RemoteRepositoryLock::release() {
  if (!state_) return;
  // Taking the state out first makes held() false at once and turns a second call, such as the one
  // from the destructor, into a no-op.
  std::unique_ptr<State> s = std::move(state_);
  // The thread has to be finished before the marker is released. A renewal landing between
  // release_marker's read and its swap would change the bytes, the swap would not apply, and the
  // marker would stay live.
  s->stop->exchange(true);
  if (s->lease_thread.joinable()) s->lease_thread.join();
  (void)release_marker(s->store, s->key, s->owner);
}

bool RemoteRepositoryLock::held() const { return state_ != nullptr; }

std::optional<std::string> RemoteRepositoryLock::marker_key() const {
  if (!state_) return std::nullopt;
  return state_->key;
}

std::optional<std::string> RemoteRepositoryLock::owner_token() const {
  if (!state_) return std::nullopt;
  return state_->owner;
}

// False for an empty lock and also for a held lock whose thread could not be started.
bool RemoteRepositoryLock::has_lease_thread() const { return state_ && state_->has_thread; }

bool is_shared_marker_key(std::string_view key) {
  if (!key.ends_with(".lock")) return false;
  // Takes the part after the last slash, or the whole key when there is none.
  // "locks/shared-ab.lock" gives "shared-ab.lock" and matches, while "locks/exclusive.lock" does
  // not. The folder itself is not checked.
  std::string_view last = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  return last.size() >= 7 && last.starts_with("shared-");
}

// Used where a race was lost but there is no holder to name, for example when the marker vanished
// before it could be read.
engine_error::EngineError plain_busy_error() {
  return engine_error::EngineError::message(msg::plain_busy);
}
engine_error::EngineError unsafe_provider_error() {
  return engine_error::EngineError::message(msg::unsafe_provider);
}

LeaseInfo unknown_holder_lease(uint64_t acquired_epoch) {
  return LeaseInfo{"unknown", "unknown", 0, "backup", "shared", acquired_epoch, false};
}

// Carries over what a busy message needs to describe the holder; the owner token and the epoch are
// not passed on.
records::repo_records::LockInfo lock_info_from_lease(const LeaseInfo& lease) {
  return records::repo_records::LockInfo{lease.pid, lease.host, lease.operation, lease.mode, ""};
}

engine_error::Result<std::optional<LeaseMarker>> read_lease_marker(
    const store::RepositoryStore& store, std::string_view key) {
  auto bytes = store::repo_store::read_object(store, key);
  if (!bytes.ok()) {
    // An absent object is an ordinary answer, so callers must test the optional as well as the
    // result. Other read errors are passed on, because treating them as absence would let a task
    // ignore a live holder.
    if (is_not_found(bytes.error())) return std::optional<LeaseMarker>();
    return std::move(bytes).take_error();
  }
  auto lease = records::repo_records::parse_lease_info_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!lease.ok()) {
    const engine_error::EngineError& e = lease.error();
    std::string reason = e.json_error() ? e.json_error()->to_string() : e.to_string();
    // An unparseable marker fails the call, so nothing here overwrites or deletes a marker whose
    // holder is unknown.
    return engine_error::EngineError::message(util::fmt(msg::invalid_marker, key, reason));
  }
  // The bytes are kept as they were read. Encoding the parsed lease again might give different
  // text, and a swap expecting that text would not apply.
  return std::optional<LeaseMarker>(LeaseMarker{std::move(lease).value(), std::move(bytes).value()});
}

bool lease_owner_is_gone(const LeaseInfo& lease, const LockIdentity& self) {
  // The released flag is tested first, so a marker released on another computer can be cleared
  // without any knowledge of its process.
  return lease.released || owner_is_stale(lease.host, lease.pid, self);
}

engine_error::Result<std::optional<LeaseInfo>> clear_stale_marker(
    const store::RepositoryStore& store, std::string_view key, uint64_t acquired_epoch,
    const LockIdentity& self) {
  auto marker = QS_TRY(read_lease_marker(store, key));
  if (!marker) return LeaseHolder();
  if (!lease_owner_is_gone(marker->lease, self)) return LeaseHolder(marker->lease);
  // A marker that is already released takes this path too and is swapped for its released form
  // again. An empty holder then means the key was cleared or its marker has vanished.
  ClearOutcome cleared = QS_TRY(release_stale(store, key, *marker, acquired_epoch, self));
  return cleared.holder;
}

engine_error::Result<std::optional<LeaseInfo>> clear_stale_shared_markers(
    const store::RepositoryStore& store, uint64_t acquired_epoch, const LockIdentity& self) {
  auto keys = QS_TRY(store::repo_store::list_keys(store, "locks/"));
  for (auto& listed : keys) {
    std::string key = store_relative(store, std::move(listed));
    if (!is_shared_marker_key(key)) continue;
    auto marker = QS_TRY(read_lease_marker(store, key));
    // The marker was deleted between the listing and this read, usually by its own holder's
    // release, so it blocks nobody.
    if (!marker) continue;
    // The first live holder ends the scan, since one is enough to refuse. Stale markers later in
    // the listing stay for another acquisition to clear.
    if (!lease_owner_is_gone(marker->lease, self)) return LeaseHolder(marker->lease);
    ClearOutcome cleared = QS_TRY(release_stale(store, key, *marker, acquired_epoch, self));
    // Deletion follows the swap, so the object is already marked as released when it goes. If the
    // deletion fails, the leftover is still recognised as gone by the next scan.
    if (cleared.swapped) {
      (void)store::repo_store::delete_object(store, key);
      continue;
    }
    // With no swap and no holder, the marker vanished during the clearing and the scan goes on.
    if (cleared.holder) return cleared.holder;
  }
  return LeaseHolder();
}

engine_error::Result<void> create_remote_marker(const store::RepositoryStore& store,
                                                std::string_view key, const LeaseInfo& lease,
                                                const LockIdentity& self) {
  std::string encoded = QS_TRY(records::encode_lease_info(lease));
  auto created = QS_TRY(store::repo_store::create_object_exclusive(store, key, bytes_of(encoded)));
  if (created == backend::ConditionalWriteOutcome::Applied) return engine_error::success();
  if (created == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
  // Something already exists under the key, so it has to be read to learn whether it can be taken
  // over.
  auto existing = QS_TRY(read_lease_marker(store, key));
  // The marker disappeared after the create was refused. The caller gets a busy error instead of a
  // second attempt, which keeps the number of storage calls bounded.
  if (!existing) return plain_busy_error();
  if (!lease_owner_is_gone(existing->lease, self)) return busy_naming(existing->lease);
  // The stale marker is replaced directly by the new lease, with no moment in which the key is
  // empty. If two tasks read the same stale bytes, only one swap can apply and the other falls
  // through to the refusal below.
  auto swapped = QS_TRY(
      store::repo_store::compare_and_swap_object(store, key, existing->bytes, bytes_of(encoded)));
  if (swapped == backend::ConditionalWriteOutcome::Applied) return engine_error::success();
  if (swapped == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
  auto again = QS_TRY(read_lease_marker(store, key));
  if (!again) return plain_busy_error();
  return busy_naming(again->lease);
}

// Must run before the lease thread starts, because a renewal between the read and the swap would
// change the bytes and turn our own lock into a busy refusal.
engine_error::Result<void> confirm_marker_owner(const store::RepositoryStore& store,
                                                std::string_view key, std::string_view owner) {
  auto marker = QS_TRY(read_lease_marker(store, key));
  if (!marker || marker->lease.owner != owner || marker->lease.released) return plain_busy_error();
  // Writing the same bytes back changes no content but makes the storage compare them atomically,
  // which a plain read does not do.
  auto swapped =
      QS_TRY(store::repo_store::compare_and_swap_object(store, key, marker->bytes, marker->bytes));
  if (swapped == backend::ConditionalWriteOutcome::Applied) return engine_error::success();
  if (swapped == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
  return plain_busy_error();
}

engine_error::Result<bool> release_marker(const store::RepositoryStore& store, std::string_view key,
                                          std::string_view owner) {
  auto marker = QS_TRY(read_lease_marker(store, key));
  // False means there was nothing of this owner's to release and is not an error. The released
  // test makes a repeated call harmless.
  if (!marker || marker->lease.owner != owner || marker->lease.released) return false;
  std::string released = QS_TRY(records::encode_lease_info(released_form(marker->lease)));
  auto swapped = QS_TRY(
      store::repo_store::compare_and_swap_object(store, key, marker->bytes, bytes_of(released)));
  if (swapped == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
  if (swapped == backend::ConditionalWriteOutcome::NotApplied) return false;
  // A shared key contains its owner's token, so no other task takes it over and it can be deleted.
  // The fixed exclusive and writer keys must stay in released form: deletion compares no bytes and
  // could remove a marker that another task had just swapped in.
  if (is_shared_marker_key(key)) (void)store::repo_store::delete_object(store, key);
  return true;
}

engine_error::Result<bool> renew_lease(const store::RepositoryStore& store, std::string_view key,
                                       std::string_view owner, uint64_t renewal_epoch) {
  auto marker = QS_TRY(read_lease_marker(store, key));
  if (!marker || marker->lease.owner != owner || marker->lease.released) return false;
  LeaseInfo renewed = marker->lease;
  // The field holds the time of the latest renewal from here on. The other fields are kept, so the
  // token still matches at the next renewal or release.
  renewed.acquired_epoch = renewal_epoch;
  std::string encoded = QS_TRY(records::encode_lease_info(renewed));
  auto swapped = QS_TRY(
      store::repo_store::compare_and_swap_object(store, key, marker->bytes, bytes_of(encoded)));
  if (swapped == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
  // A swap that did not apply gives false, which ends the heartbeat.
  return swapped == backend::ConditionalWriteOutcome::Applied;
}

namespace {

RemoteRepositoryLock start_lease_thread(const store::RepositoryStore& store, std::string key,
                                        const LeaseInfo& lease, const KeepAliveSettings& settings) {
  auto state = std::make_unique<RemoteRepositoryLock::State>();
  state->store = store;
  state->owner = lease.owner;
  state->key = std::move(key);
  // The closure takes copies of the store, key, owner and settings, so the thread never reads the
  // State that the lock object owns.
  auto thread = platform::start_thread(
      k_lease_thread, [store, key = state->key, owner = state->owner, stop = state->stop, settings] {
        run_lease_heartbeat(store, key, owner, *stop, settings);
      });
  // A thread that cannot start does not fail the acquisition. The marker is already confirmed and
  // stays valid without renewals, because staleness is never judged by age.
  if (thread.ok()) {
    state->lease_thread = std::move(thread).value();
    state->has_thread = true;
  }
  return RemoteRepositoryLock(std::move(state));
}

// After our marker exists, any failure (a holder found, or an error) lets it go again: a live
// marker carrying this process's token would refuse every later incompatible acquisition,
// this process's own included. When even the release fails (the storage refuses the swap), a
// marker that still carries our token is deleted: no other task changes a live marker of a
// running process, so nothing but our own marker can be removed.
template <class Step>
engine_error::Result<void> or_release(const store::RepositoryStore& store, std::string_view key,
                                      std::string_view owner, Step step) {
  engine_error::Result<void> outcome = step();
  if (outcome.ok()) return outcome;
  // A false answer counts as success here, since it means that the marker is no longer ours or has
  // changed. The caller receives the step's own error, whatever happens during the cleanup.
  if (release_marker(store, key, owner).ok()) return outcome;
  auto marker = read_lease_marker(store, key);
  if (marker.ok() && *marker && (*marker)->lease.owner == owner && !(*marker)->lease.released) {
    (void)store::repo_store::delete_object(store, key);
  }
  return outcome;
}

// Turns a found holder into an error, so that QS_CHECK in the steps below stops the acquisition.
engine_error::Result<void> refuse_holder(const LeaseHolder& holder) {
  if (holder) return busy_naming(*holder);
  return engine_error::success();
}

}  // namespace

engine_error::Result<RemoteRepositoryLock> acquire_remote_lock(const store::RepositoryStore& store,
                                                               LockMode mode,
                                                               std::string_view operation,
                                                               const KeepAliveSettings& settings) {
  // Storage that does not promise both atomic writes is refused before anything is written:
  // a marker made there could never be confirmed or released safely.
  backend::CoordinationCapabilities caps = store.backend->coordination_capabilities();
  if (!caps.atomic_conditional_create || !caps.atomic_compare_and_swap) return unsafe_provider_error();
  uint64_t acquired = epoch_seconds();
  LockIdentity self = QS_TRY(current_identity());
  // The token identifies this one acquisition. Every later confirm, renewal and release compares
  // it with what the marker holds.
  LeaseInfo lease{make_holder_token(self, g_lease_counter), self.host, self.pid,
                  std::string(operation), std::string(lock_mode_text(mode)), acquired, false};
  auto clear_exclusive = [&]() -> engine_error::Result<void> {
    return refuse_holder(QS_TRY(clear_stale_marker(store, k_exclusive_marker, acquired, self)));
  };
  auto clear_writer = [&]() -> engine_error::Result<void> {
    return refuse_holder(QS_TRY(clear_stale_marker(store, k_writer_marker, acquired, self)));
  };
  auto clear_shared = [&]() -> engine_error::Result<void> {
    return refuse_holder(QS_TRY(clear_stale_shared_markers(store, acquired, self)));
  };

  std::string key;
  switch (mode) {
    // Shared holders look only for an exclusive marker, so they coexist with each other and with a
    // writer.
    case LockMode::shared: {
      QS_CHECK(clear_exclusive());
      key = util::fmt("locks/shared-{}.lock", lease.owner);
      std::string encoded = QS_TRY(records::encode_lease_info(lease));
      auto created =
          QS_TRY(store::repo_store::create_object_exclusive(store, key, bytes_of(encoded)));
      if (created == backend::ConditionalWriteOutcome::Unsupported) return unsafe_provider_error();
      // The key carries our own token, so an existing object is not examined for takeover as it
      // would be under a fixed key.
      if (created == backend::ConditionalWriteOutcome::NotApplied) return plain_busy_error();
      // The second look closes the gap after the first one. If an exclusive task wrote its marker
      // in between, it is found here; if it writes later, its own second look finds ours. Both may
      // refuse, but both cannot proceed.
      QS_CHECK(or_release(store, key, lease.owner, [&]() -> engine_error::Result<void> {
        QS_CHECK(confirm_marker_owner(store, key, lease.owner));
        return clear_exclusive();
      }));
      break;
    }
    // Writers exclude each other through the single writer key, and the exclusive holder through
    // the checks before and after. Shared markers are not consulted.
    case LockMode::writer: {
      QS_CHECK(clear_exclusive());
      key = std::string(k_writer_marker);
      QS_CHECK(create_remote_marker(store, key, lease, self));
      QS_CHECK(or_release(store, key, lease.owner, [&]() -> engine_error::Result<void> {
        QS_CHECK(confirm_marker_owner(store, key, lease.owner));
        return clear_exclusive();
      }));
      break;
    }
    // Exclusive has to rule out both other kinds. It does so once before writing, to avoid a
    // needless marker, and again afterwards, to catch tasks that arrived in between.
    case LockMode::exclusive: {
      QS_CHECK(clear_shared());
      QS_CHECK(clear_writer());
      key = std::string(k_exclusive_marker);
      QS_CHECK(create_remote_marker(store, key, lease, self));
      QS_CHECK(or_release(store, key, lease.owner, [&]() -> engine_error::Result<void> {
        QS_CHECK(confirm_marker_owner(store, key, lease.owner));
        QS_CHECK(clear_shared());
        return clear_writer();
      }));
      break;
    }
  }
  // The heartbeat starts only now, so no renewal can disturb the swaps made while confirming.
  return start_lease_thread(store, std::move(key), lease, settings);
}

}  // namespace qs::repo_lock
