// repo_lock, the pieces every lock road shares: the lock modes, who this process is as a lock
// owner (host name, process id, holder tokens), the proof that an owner's process has exited,
// the refusal sentences that name a holder, and the settings of the keep-alive threads.
//
// A lock with a readable owner record is never taken over because of its age: such an entry is
// cleared automatically only when it was released, or when its owner ran on this computer and its
// process is proven to have exited. An entry whose record cannot be read (local_lock.h) is also
// cleared once no heartbeat has written it for two intervals, unless its name shows it is
// another computer's.
//
// Thread safety: the functions keep no state apart from the process-wide token counters, which
// are atomic; all may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "records/repo/lock_records.h"

namespace qs::repo_lock {

enum class LockMode : uint8_t { shared = 0, writer = 1, exclusive = 2 };

// What an acquisition does when the lock folder or claim cannot be created because the storage
// is read-only or writing to it is not permitted (EROFS, EACCES, EPERM): fail as any other
// failure does, or go on without a lock. Only a task that writes nothing into the repository
// may go on: no writer on such storage can run beside it, and it cannot leave a stale entry.
enum class ReadOnlyStorage : uint8_t { fail, go_on_unlocked };

namespace msg {
// The line a task that goes on without a lock writes to the standard error.
inline constexpr std::string_view read_only_no_lock =
    "quorrelstone-restore: the repository is read-only; no lock was taken";
}  // namespace msg

// "shared", "writer" or "exclusive", as owner records and leases hold it.
std::string_view lock_mode_text(LockMode mode);

// How the keep-alive threads of held locks pace themselves and where they report. The waits are
// settings so that tests need not wait three minutes; the product uses the defaults.
struct KeepAliveSettings {
  std::chrono::milliseconds renew_interval{180'000};
  std::chrono::milliseconds stop_poll{200};
  // Receives each warning line without its line feed; empty: the standard error.
  std::function<void(std::string_view)> warn;
};

// Writes one warning line through the settings' sink, or to the standard error.
void report_warning(const KeepAliveSettings& settings, std::string_view line);

// Waits one renewal interval in steps of `stop_poll`, reading `stop` before each step and once
// after the last; false as soon as the flag is found set.
bool wait_for_next_renewal(const KeepAliveSettings& settings, const std::atomic<bool>& stop);

// This process as owner records name it: the computer's host name (valid UTF-8, otherwise
// unchanged) and the process id.
struct LockIdentity {
  std::string host;
  uint32_t pid = 0;
};

// Fails with "Quorrelstone could not read this computer's name for repository lock ownership:
// {}" when the system does not tell the host name; no lock is taken without it, because the
// stale test could not tell this computer's owners from others'.
engine_error::Result<LockIdentity> current_identity();

// The host as it appears in tokens and file names: its first 64 characters, every one that is
// not an ASCII letter or digit, "-", "." or "_" replaced by "_".
std::string token_host_part(std::string_view host);

// "{host part}-{pid}-{nanoseconds since the epoch}-{counter}"; `counter` is advanced atomically.
std::string make_holder_token(const LockIdentity& identity, std::atomic<uint64_t>& counter);

enum class ProcessExit { exited, running, undecided };
// Only `exited` allows an entry to be cleared.
ProcessExit process_has_exited(uint64_t pid);

// An owner is stale when it names this computer byte for byte, is not this process, and its
// process is proven to have exited.
bool owner_is_stale(std::string_view host, uint64_t pid, const LockIdentity& self);

// The entry a refusal names: its final name and, when known, the seconds since its last renewal.
struct BusyEntry {
  std::string name;
  std::optional<uint64_t> age_seconds;
};

// The refusal text: the head (with or without the owner's operation and host), the lock-file
// piece when an entry is named, and the closing sentences.
std::string busy_message(const std::optional<records::repo_records::LockInfo>& owner,
                         const std::optional<BusyEntry>& entry);
engine_error::EngineError busy_error(const std::optional<records::repo_records::LockInfo>& owner,
                                     const std::optional<BusyEntry>& entry);

// The owner that stands for an owner record that cannot be read.
records::repo_records::LockInfo placeholder_owner();

}  // namespace qs::repo_lock
