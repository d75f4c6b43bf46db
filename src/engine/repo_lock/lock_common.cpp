/*
 * Establishes who this process is as a lock owner, judges whether another owner's entry may be
 * cleared, and words the refusal when a lock is busy. The identity from `current_identity` feeds
 * both the holder tokens and the stale test, which also asks the platform about the owner's
 * process. Keep-alive threads use the waiting and warning functions here. Nothing is stored
 * between calls: flags, counters and settings belong to the caller.
 */
#include "repo_lock/lock_common.h"

#include <chrono>

#include "fs/confined_fs.h"
#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::repo_lock {

namespace msg {
constexpr const char* no_host_name =
    "Quorrelstone could not read this computer's name for repository lock ownership: {}";
constexpr const char* head_with_owner =
    "Another Quorrelstone task ({} on {}) is using this backup location right now.";
constexpr const char* head_without_owner =
    "Another Quorrelstone task is using this backup location right now.";
// Starts with a space because `busy_message` appends it directly to the head or to the closing
// bracket.
constexpr const char* tail =
    " Try again when it finishes. Quorrelstone only clears this automatically when this computer "
    "proves the owning process has exited; a lock from another computer requires explicit "
    "recovery after confirming that task has stopped.";
}  // namespace msg

namespace {

constexpr size_t k_token_host_characters = 64;

bool is_token_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

uint64_t nanoseconds_since_epoch() {
  auto since = platform::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it becomes 0 instead.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

std::string_view lock_mode_text(LockMode mode) {
  switch (mode) {
    case LockMode::shared: return "shared";
    case LockMode::writer: return "writer";
    case LockMode::exclusive: return "exclusive";
  }
  return "shared";
}

void report_warning(const KeepAliveSettings& settings, std::string_view line) {
  if (settings.warn) {
    settings.warn(line);
    return;
  }
  std::string text(line);
  text += '\n';
  platform::write_standard_error(text);
}

bool wait_for_next_renewal(const KeepAliveSettings& settings, const std::atomic<bool>& stop) {
  // A zero or negative poll becomes 1 ms, so the division below cannot divide by zero.
  auto poll = settings.stop_poll.count() > 0 ? settings.stop_poll : std::chrono::milliseconds(1);
  // The defaults give 180000 / 200 = 900 steps, so a stop is noticed within about one poll. The
  // division drops any remainder: 500 ms at a 200 ms poll waits two steps, about 400 ms.
  int64_t steps = settings.renew_interval.count() / poll.count();
  for (int64_t i = 0; i < steps; ++i) {
    if (stop.load()) return false;
    platform::sleep_for(poll);
  }
  return !stop.load();
}

engine_error::Result<LockIdentity> current_identity() {
  auto host = platform::computer_name();
  if (!host.ok()) {
    return engine_error::EngineError::message(
        util::fmt(msg::no_host_name, fs::confined_fs::io_text(host.error())));
  }
  return LockIdentity{util::text::to_valid_utf8(*host), platform::process_id()};
}

std::string token_host_part(std::string_view host) {
  std::string out;
  size_t pos = 0;
  // The limit counts decoded characters, not bytes, and each adds one byte to the result: "büro 1"
  // becomes "b_ro_1".
  for (size_t count = 0; pos < host.size() && count < k_token_host_characters; ++count) {
    char32_t c = util::text::decode_utf8(host, pos);
    if (is_token_character(c)) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
  }
  return out;
}

std::string make_holder_token(const LockIdentity& identity, std::atomic<uint64_t>& counter) {
  // `fetch_add` returns the value before the increment, so tokens drawn from one counter differ
  // even within the same nanosecond.
  uint64_t n = counter.fetch_add(1);
  return util::fmt("{}-{}-{}-{}", token_host_part(identity.host), identity.pid,
                   nanoseconds_since_epoch(), n);
}

ProcessExit process_has_exited(uint64_t pid) {
  switch (platform::process_state(pid)) {
    case platform::ProcessState::exited: return ProcessExit::exited;
    case platform::ProcessState::running: return ProcessExit::running;
    case platform::ProcessState::undecided: break;
  }
  return ProcessExit::undecided;
}

bool owner_is_stale(std::string_view host, uint64_t pid, const LockIdentity& self) {
  // The host is compared first because a process id from another computer means nothing here.
  // `undecided` counts as not stale.
  return host == self.host && pid != self.pid && process_has_exited(pid) == ProcessExit::exited;
}

std::string busy_message(const std::optional<records::repo_records::LockInfo>& owner,
                         const std::optional<BusyEntry>& entry) {
  std::string out = owner ? util::fmt(msg::head_with_owner, owner->operation, owner->host)
                          : std::string(msg::head_without_owner);
  if (entry) {
    out += util::fmt(" (lock file: {}", entry->name);
    if (entry->age_seconds) {
      uint64_t age = *entry->age_seconds;
      // Minutes are rounded down: 89 gives "held 89s", 90 gives "held ~1m" and 150 gives "held
      // ~2m".
      out += age < 90 ? util::fmt(", held {}s", age) : util::fmt(", held ~{}m", age / 60);
    }
    out += ")";
  }
  out += msg::tail;
  return out;
}

engine_error::EngineError busy_error(const std::optional<records::repo_records::LockInfo>& owner,
                                     const std::optional<BusyEntry>& entry) {
  return engine_error::EngineError::message(busy_message(owner, entry));
}

records::repo_records::LockInfo placeholder_owner() {
  return records::repo_records::LockInfo{0, "unknown", "backup", "shared", ""};
}

}  // namespace qs::repo_lock
