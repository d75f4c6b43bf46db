#include "repo_lock/local_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "fs/local_fs.h"
#include "platform/platform.h"
#include "settings_io/settings_io.h"
#include "fs/bound.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::repo_lock {

namespace msg {
constexpr const char* inspect_marker = "Quorrelstone could not inspect repository lock marker {}: {}";
// The product's sentence puts "Another Quorrelstone task" in front, which blames another task for
// a failure of our own; this process is the one that could not create its file.
constexpr const char* could_not_lock = "{} could not lock this backup location ({}): {}";

constexpr const char* could_not_claim = "Quorrelstone could not claim this backup location ({}): {}";
constexpr const char* no_shared_proof =
    "Quorrelstone could not prove that no shared repository lock exists in {}: {}";
constexpr const char* shared_scan_failed =
    "Quorrelstone could not inspect every shared repository lock in {}: {}";
constexpr const char* marker_not_regular = "repository lock heartbeat marker is not a regular file";
constexpr const char* heartbeat_failed =
    "Quorrelstone repository-lock heartbeat could not refresh {}: {}. The live owner pid still "
    "prevents automatic reclaim.";
constexpr const char* no_parent = "repository root has no parent for swap coordination: {}";
constexpr const char* no_filename = "repository root has no filename for swap coordination: {}";
constexpr const char* bind_parent =
    "Quorrelstone could not bind the repository parent for swap coordination ({}): {}";
constexpr const char* inspect_claims = "Quorrelstone could not inspect repository swap claims at {}: {}";
constexpr const char* claims_not_real =
    "Quorrelstone could not safely inspect repository swap claims because {} is not a real "
    "directory.";
constexpr const char* inspect_claim = "Quorrelstone could not inspect repository swap claim {}: {}";
// A claim whose owner record is missing or unreadable names no task, so blaming "another task"
// would send the user looking for one that may not exist; the path says what to inspect.
constexpr const char* unreadable_claim =
    "The repository lock record {} is unreadable ({}), so the task holding this backup location "
    "cannot be named. Quorrelstone clears it automatically when this computer proves its owner "
    "has exited, or once it has stayed unreadable for {} minutes; otherwise remove it after "
    "confirming that no Quorrelstone task is using this backup location.";
// The same for a record whose name shows that another computer wrote it: its age proves
// nothing here (its holder's heartbeat may simply not reach this computer's view in time), so
// only the user may clear it.
constexpr const char* unreadable_foreign_record =
    "The repository lock record {} is unreadable ({}), so the task holding this backup location "
    "cannot be named. It was written by another computer, so Quorrelstone never clears it "
    "automatically; remove it after confirming that no Quorrelstone task is using this backup "
    "location.";
constexpr const char* no_owner_record = "the claim holds no owner record";
constexpr const char* claim_is_link = "the claim is a symbolic link";
constexpr const char* claim_not_folder = "the claim is not a folder";
}  // namespace msg

namespace {

constexpr const char* k_this_product = "Quorrelstone";

constexpr const char* k_heartbeat_thread = "qs-repo-lock-hb";  // Linux allows 15 bytes
constexpr int k_max_reclaim_depth = 64;

std::atomic<uint64_t> g_token_counter{0};

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

bool is_shared_lock_name(std::string_view name) {
  return name.size() >= 12 && name.starts_with("shared-") && name.ends_with(".lock");
}

bool is_owner_file_name(std::string_view name) {
  return name.size() >= 11 && name.starts_with("owner-") && name.ends_with(".lock");
}

// The names in a directory, sorted by their bytes so that "the first" is the same on every file
// system; a failing entry ends the listing with its error.
engine_error::Result<std::vector<std::string>> list_names(const platform::Fd& dir) {
  platform::DirReader reader = QS_TRY(platform::DirReader::open(dir));
  std::vector<std::string> names;
  for (;;) {
    auto entry = QS_TRY(reader.next());
    if (!entry) break;
    names.push_back(std::move(entry->name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whole seconds since the entry's last write; unknown when it cannot be inspected or lies in
// the future.
std::optional<uint64_t> entry_age(const platform::Fd& dir, std::string_view name) {
  auto st = platform::stat_at_nofollow(dir, name);
  if (!st.ok()) return std::nullopt;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 platform::now().time_since_epoch())
                 .count();
  __int128 written = static_cast<__int128>(st->mtime_sec) * 1'000'000'000 + st->mtime_nsec;
  if (written > now) return std::nullopt;
  return static_cast<uint64_t>((static_cast<__int128>(now) - written) / 1'000'000'000);
}

std::optional<records::repo_records::LockInfo> read_owner(const platform::Fd& dir,
                                                          std::string_view name) {
  auto info = settings_io::read_lock_info_file_at(dir, name, k_owner_metadata_label,
                                                  k_owner_metadata_limit);
  if (!info.ok()) return std::nullopt;
  return std::move(info).value();
}

// "Exists": an entry of any kind; one the system will not let us look at counts as existing.
engine_error::Result<bool> entry_exists(const platform::Fd& dir, std::string_view name,
                                        const std::filesystem::path& full_path) {
  auto st = platform::stat_at_nofollow(dir, name);
  if (st.ok()) return true;
  int e = platform::os_error(st.error());
  if (e == ENOENT) return false;
  if (e == EACCES || e == EPERM) return true;
  return message(util::fmt(msg::inspect_marker, platform::display_path(full_path),
                           fs::confined_fs::io_text(st.error())));
}

// Deletes a moved-aside entry: a folder with everything inside it (links are removed, never
// followed), or a single file. Failures are ignored.
void remove_entry_tree(const platform::Fd& dir, std::string_view name, int depth) {
  auto st = platform::stat_at_nofollow(dir, name);
  if (!st.ok()) return;
  if (st->kind != platform::FileKind::directory) {
    (void)platform::unlink_at(dir, name, platform::UnlinkKind::file);
    return;
  }
  if (depth < k_max_reclaim_depth) {
    auto child = fs::confined_fs::open_child_directory(dir, name);
    if (child.ok()) {
      auto names = list_names(*child);
      if (names.ok()) {
        for (const auto& n : *names) remove_entry_tree(*child, n, depth + 1);
      }
    }
  }
  (void)platform::unlink_at(dir, name, platform::UnlinkKind::directory);
}

// Moves `name` aside to a ".reclaimed-" name and deletes it there; false when the move failed.
bool move_aside_and_remove(const platform::Fd& locks, std::string_view name, const LockIdentity& self) {
  std::string aside =
      util::fmt("{}{}", k_reclaimed_prefix, make_holder_token(self, g_token_counter));
  // Moving first takes the entry out of every other task's view in one step.
  if (!platform::rename_at(locks, name, locks, aside, platform::Replace::no).ok()) return false;
  remove_entry_tree(locks, aside, 0);
  return true;
}

void reclaim_entry(const platform::Fd& locks, std::string_view name, const LockIdentity& self) {
  (void)move_aside_and_remove(locks, name, self);
}

bool release_claim(const platform::Fd& locks, std::string_view claim_name) {
  auto self = current_identity();
  if (!self.ok()) return false;
  return move_aside_and_remove(locks, claim_name, *self);
}

// The host part and process id carried by a holder token at the end of `name`, between
// `prefix` and `suffix`: "{host part}-{pid}-{nanoseconds}-{counter}".
std::optional<std::pair<std::string, uint64_t>> token_owner(std::string_view name, std::string_view prefix,
                                                             std::string_view suffix = ".lock") {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view token = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::string_view fields[3];
  for (auto& field : fields) {  // counter, nanoseconds, pid: taken from the end
    size_t dash = token.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = token.substr(dash + 1);
    token = token.substr(0, dash);
  }
  auto pid = util::text::parse_decimal_u64(fields[2]);
  if (!pid || token.empty()) return std::nullopt;
  return std::make_pair(std::string(token), *pid);
}

// Who an entry's name says made it: an owner file's, a staged claim's or a shared file's holder token.
std::optional<std::pair<std::string, uint64_t>> named_owner(std::string_view name) {
  if (auto owner = token_owner(name, "owner-")) return owner;
  if (auto owner = token_owner(name, k_claiming_prefix, "")) return owner;
  return token_owner(name, "shared-");
}

// An entry whose record cannot be read still tells by its name who made it; an owner of this
// computer whose process is proven gone is as dead as one whose record says so.
bool entry_name_is_stale(std::string_view name, const LockIdentity& self) {
  auto owner = named_owner(name);
  return owner && owner->first == token_host_part(self.host) && owner->second != self.pid &&
         process_has_exited(owner->second) == ProcessExit::exited;
}

// The name carries a holder token of another computer.
bool entry_name_is_foreign(std::string_view name, const LockIdentity& self) {
  auto owner = named_owner(name);
  return owner && owner->first != token_host_part(self.host);
}

bool stayed_unreadable(const platform::Fd& dir, std::string_view name) {
  auto age = entry_age(dir, name);
  return age && *age >= static_cast<uint64_t>(k_unreadable_claim_stale_age.count());
}

// Whether an entry `name` in `dir` without a readable owner record is a dead owner's: proven by
// its name, or left unrenewed for longer than any live holder's heartbeat allows, unless its
// name shows another computer's holder.
bool unreadable_entry_is_stale(const platform::Fd& dir, std::string_view name, const LockIdentity& self) {
  if (entry_name_is_stale(name, self)) return true;
  return !entry_name_is_foreign(name, self) && stayed_unreadable(dir, name);
}

// Whether a claim without a readable owner record is a dead owner's: judged by its owner file,
// or, when it holds none, by the claim's own last write.
bool unreadable_claim_is_stale(const platform::Fd& locks, std::string_view claim_name, const platform::Fd& claim,
                               const std::optional<std::string>& owner_name, const LockIdentity& self) {
  if (!owner_name) return stayed_unreadable(locks, claim_name);
  return unreadable_entry_is_stale(claim, *owner_name, self);
}

// The refusal that names an unreadable lock record by its full path.
engine_error::EngineError unreadable_record(const std::filesystem::path& path, std::string_view reason) {
  std::string name = path.filename().string();
  auto self = current_identity();
  if (self.ok() && entry_name_is_foreign(name, *self)) {
    return message(util::fmt(msg::unreadable_foreign_record, platform::display_path(path), reason));
  }
  const uint64_t minutes = static_cast<uint64_t>(k_unreadable_claim_stale_age.count()) / 60;
  return message(util::fmt(msg::unreadable_claim, platform::display_path(path), reason, minutes));
}

std::optional<std::string> first_owner_file(const platform::Fd& claim) {
  auto names = list_names(claim);
  if (!names.ok()) return std::nullopt;
  for (const auto& n : *names) {
    if (is_owner_file_name(n)) return n;
  }
  return std::nullopt;
}

struct StrippedRoot {
  std::filesystem::path parent;
  std::filesystem::path name;
};

// The lock root's parent and final name, ignoring a trailing separator.
engine_error::Result<StrippedRoot> split_lock_root(const std::filesystem::path& lock_root) {
  std::filesystem::path root = lock_root;
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  std::filesystem::path parent = root.parent_path();
  if (!root.has_relative_path() || parent.empty() || parent == root) {
    return message(util::fmt(msg::no_parent, platform::display_path(lock_root)));
  }
  std::filesystem::path name = root.filename();
  if (name.empty() || name == "." || name == "..") {
    return message(util::fmt(msg::no_filename, platform::display_path(lock_root)));
  }
  return StrippedRoot{parent, name};
}

void run_heartbeat(std::shared_ptr<platform::Fd> dir, std::string name, std::filesystem::path path,
                   std::shared_ptr<std::atomic<bool>> stop, KeepAliveSettings settings) {
  bool armed = true;
  while (wait_for_next_renewal(settings, *stop)) {
    auto refreshed = refresh_heartbeat_marker(*dir, name);
    if (refreshed.ok()) {
      armed = true;
    } else if (armed) {
      armed = false;
      report_warning(settings, util::fmt(msg::heartbeat_failed, platform::display_path(path),
                                         fs::confined_fs::io_text(refreshed.error())));
    }
  }
}

}  // namespace

struct LocalRepositoryLock::State {
  platform::Fd locks;     // the `locks` folder, from which a claim folder is removed
  platform::Fd file_dir;  // the folder that holds the holder's own file
  std::string file_name;
  std::filesystem::path file_path;
  std::string claim_name;  // empty on the shared road
  std::filesystem::path claim_path;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread heartbeat;
  bool has_heartbeat = false;
};

LocalRepositoryLock::LocalRepositoryLock() = default;
LocalRepositoryLock::~LocalRepositoryLock() { release(); }
LocalRepositoryLock::LocalRepositoryLock(LocalRepositoryLock&&) noexcept = default;

LocalRepositoryLock& LocalRepositoryLock::operator=(LocalRepositoryLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LocalRepositoryLock::release() {
  if (!state_) return;
  std::unique_ptr<State> s = std::move(state_);
  s->stop->exchange(true);
  if (s->heartbeat.joinable()) s->heartbeat.join();
  if (!s->claim_name.empty()) {
    // The claim leaves every other task's view in one step, so a crash half-way through the
    // release leaves a `.reclaimed-` name that the next clearing removes, never an empty claim.
    if (release_claim(s->locks, s->claim_name)) return;
  }
  (void)platform::unlink_at(s->file_dir, s->file_name, platform::UnlinkKind::file);
  if (!s->claim_name.empty()) {
    (void)platform::unlink_at(s->locks, s->claim_name, platform::UnlinkKind::directory);
  }
}

bool LocalRepositoryLock::held() const { return state_ != nullptr; }

std::optional<std::filesystem::path> LocalRepositoryLock::lock_file() const {
  if (!state_) return std::nullopt;
  return state_->file_path;
}

std::optional<std::filesystem::path> LocalRepositoryLock::claim_folder() const {
  if (!state_ || state_->claim_name.empty()) return std::nullopt;
  return state_->claim_path;
}

bool LocalRepositoryLock::has_heartbeat() const { return state_ && state_->has_heartbeat; }

// ---- owner records, refusals, stale owners, heartbeats ----

engine_error::Result<void> serialize_lock_owner(const platform::Fd& dir, std::string_view name,
                                                LockMode mode, std::string_view operation,
                                                const LockIdentity& identity) {
  records::repo_records::LockInfo info{identity.pid, identity.host, std::string(operation),
                                       std::string(lock_mode_text(mode)),
                                       time::rfc3339::format_utc(time::rfc3339::now())};
  std::string encoded = records::repo_records::encode_lock_info(info);
  platform::Fd fd = QS_TRY(fs::confined_fs::open_child_file(
      dir, name, fs::confined_fs::Access::write, fs::confined_fs::Disposition::create_new));
  auto written = platform::write_all(
      fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
  // The record reaches the disk before the entry counts as held, so a power loss cannot leave
  // a held-looking entry with an empty or torn record.
  if (written.ok()) written = fs::local_fs::flush_file(fd);
  if (!written.ok()) {
    fd.reset();
    (void)platform::unlink_at(dir, name, platform::UnlinkKind::file);
    return written;
  }
  return engine_error::success();
}

engine_error::EngineError describe_busy_lock_file(const platform::Fd& dir, std::string_view name) {
  return busy_error(read_owner(dir, name),
                    BusyEntry{util::text::to_valid_utf8(name), entry_age(dir, name)});
}

engine_error::EngineError describe_busy_claim(const platform::Fd& dir, std::string_view name) {
  auto st = platform::stat_at_nofollow(dir, name);
  if (st.ok() && st->kind == platform::FileKind::directory) {
    auto claim = fs::confined_fs::open_child_directory(dir, name);
    if (claim.ok()) {
      if (auto owner = first_owner_file(*claim)) return describe_busy_lock_file(*claim, *owner);
    }
  }
  return busy_error(std::nullopt, BusyEntry{util::text::to_valid_utf8(name), entry_age(dir, name)});
}

engine_error::EngineError describe_busy_lock_claim(const platform::Fd& locks,
                                                   const std::filesystem::path& locks_path,
                                                   std::string_view name) {
  std::filesystem::path claim_path = locks_path / name;
  auto st = platform::stat_at_nofollow(locks, name);
  if (!st.ok()) return describe_busy_claim(locks, name);
  // A claim is a folder; a file or link at its name holds no owner record a task could have
  // written, so no task can be blamed for it.
  if (st->kind == platform::FileKind::symlink) return unreadable_record(claim_path, msg::claim_is_link);
  if (st->kind != platform::FileKind::directory) return unreadable_record(claim_path, msg::claim_not_folder);
  auto claim = fs::confined_fs::open_child_directory(locks, name);
  if (!claim.ok() || !list_names(*claim).ok()) return describe_busy_claim(locks, name);
  auto owner_name = first_owner_file(*claim);
  if (!owner_name) return unreadable_record(claim_path, msg::no_owner_record);
  auto info = settings_io::read_lock_info_file_at(*claim, *owner_name, k_owner_metadata_label,
                                                  k_owner_metadata_limit);
  if (info.ok()) return describe_busy_lock_file(*claim, *owner_name);
  return unreadable_record(claim_path / *owner_name, info.error().to_string());
}

void clear_stale_local_locks(const platform::Fd& locks, const LockIdentity& identity) {
  for (std::string_view claim_name : {k_exclusive_claim, k_writer_claim}) {
    auto st = platform::stat_at_nofollow(locks, claim_name);
    if (!st.ok()) continue;
    if (st->kind != platform::FileKind::directory) {
      // A file or link at a claim's name was made by no holder, and no holder renews it.
      if (stayed_unreadable(locks, claim_name)) reclaim_entry(locks, claim_name, identity);
      continue;
    }
    auto claim = fs::confined_fs::open_child_directory(locks, claim_name);
    if (!claim.ok()) continue;
    auto owner_name = first_owner_file(*claim);
    auto owner = owner_name ? read_owner(*claim, *owner_name) : std::nullopt;
    bool stale = owner ? owner_is_stale(owner->host, owner->pid, identity)
                       : unreadable_claim_is_stale(locks, claim_name, *claim, owner_name, identity);
    if (stale) reclaim_entry(locks, claim_name, identity);
  }
  auto names = list_names(locks);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    // What an interrupted reclaim or release left behind is out of every task's view already.
    if (name.starts_with(k_reclaimed_prefix)) {
      remove_entry_tree(locks, name, 0);
      continue;
    }
    // A claim being prepared by a process of this computer that has exited will never be taken.
    if (name.starts_with(k_claiming_prefix)) {
      if (entry_name_is_stale(name, identity)) reclaim_entry(locks, name, identity);
      continue;
    }
    if (name != k_exclusive_lock && !is_shared_lock_name(name)) continue;
    auto owner = read_owner(locks, name);
    bool stale = owner ? owner_is_stale(owner->host, owner->pid, identity)
                       : is_shared_lock_name(name) && unreadable_entry_is_stale(locks, name, identity);
    if (stale) reclaim_entry(locks, name, identity);
  }
}

engine_error::Result<void> refresh_heartbeat_marker(const platform::Fd& dir,
                                                    std::string_view name) {
  auto not_regular = [] {
    return engine_error::EngineError::io_message(engine_error::IoErrorKind::invalid_input,
                                                 msg::marker_not_regular);
  };
  auto fd = platform::open_at(dir, name, O_WRONLY | O_NONBLOCK);
  if (!fd.ok()) {
    int e = platform::os_error(fd.error());
    if (e == ELOOP || e == EISDIR || e == ENXIO) return not_regular();
    return std::move(fd).take_error();
  }
  platform::FileStat st = QS_TRY(platform::stat_fd(*fd));
  if (st.kind != platform::FileKind::regular) return not_regular();
  return platform::touch_modified_time(*fd);
}

// ---- swap claims ----

engine_error::Result<void> check_swap_claims(const std::filesystem::path& lock_root) {
  StrippedRoot split = QS_TRY(split_lock_root(lock_root));
  auto canonical = platform::canonical_path(split.parent);
  if (!canonical.ok()) {
    if (canonical.error().is_io_not_found()) return engine_error::success();
    return message(util::fmt(msg::bind_parent, platform::display_path(split.parent),
                             fs::confined_fs::io_text(canonical.error())));
  }
  auto parent = fs::confined_fs::open_directory_no_reparse(*canonical);
  if (!parent.ok()) {
    if (parent.error().is_io_not_found()) return engine_error::success();
    return message(util::fmt(msg::bind_parent, platform::display_path(split.parent),
                             fs::confined_fs::io_text(parent.error())));
  }
  std::filesystem::path claims_path = *canonical / k_swap_claims_folder;
  auto claims_st = platform::stat_at_nofollow(*parent, k_swap_claims_folder);
  if (!claims_st.ok()) {
    if (claims_st.error().is_io_not_found()) return engine_error::success();
    return message(util::fmt(msg::inspect_claims, platform::display_path(claims_path),
                             fs::confined_fs::io_text(claims_st.error())));
  }
  if (claims_st->kind != platform::FileKind::directory) {
    return message(util::fmt(msg::claims_not_real, platform::display_path(claims_path)));
  }
  auto claims = fs::confined_fs::open_child_directory(*parent, k_swap_claims_folder);
  if (!claims.ok()) {
    if (claims.error().is_io_not_found()) return engine_error::success();
    if (claims.error().io_error() &&
        claims.error().io_error()->kind() == engine_error::IoErrorKind::invalid_input) {
      return message(util::fmt(msg::claims_not_real, platform::display_path(claims_path)));
    }
    return message(util::fmt(msg::inspect_claims, platform::display_path(claims_path),
                             fs::confined_fs::io_text(claims.error())));
  }
  std::string claim_name = split.name.native();
  std::filesystem::path claim_path = claims_path / split.name;
  auto claim_st = platform::stat_at_nofollow(*claims, claim_name);
  if (!claim_st.ok()) {
    if (claim_st.error().is_io_not_found()) return engine_error::success();
    return message(util::fmt(msg::inspect_claim, platform::display_path(claim_path),
                             fs::confined_fs::io_text(claim_st.error())));
  }
  return describe_busy_claim(*claims, claim_name);
}

// ---- acquisition ----

namespace {

// The storage refuses writing altogether, as opposed to failing one write.
bool refuses_writing(const engine_error::EngineError& error) {
  int e = platform::os_error(error);
  return e == EROFS || e == EACCES || e == EPERM;
}

struct Road {
  const platform::Fd& locks;
  std::filesystem::path locks_path;
  LockMode mode;
  std::string_view operation;
  const LockIdentity& self;
  const KeepAliveSettings& settings;
  // Set when a claim or shared file could not be created because the storage refuses writing.
  bool* refused_writing = nullptr;

  engine_error::Result<bool> exists(std::string_view name) const {
    return entry_exists(locks, name, locks_path / name);
  }
};

void start_lock_heartbeat(LocalRepositoryLock::State& state, const KeepAliveSettings& settings) {
  auto dir = platform::duplicate(state.file_dir);
  if (!dir.ok()) return;  // held without a heartbeat, as when the thread cannot start
  auto shared_dir = std::make_shared<platform::Fd>(std::move(dir).value());
  auto thread = platform::start_thread(
      k_heartbeat_thread, [shared_dir, name = state.file_name, path = state.file_path,
                           stop = state.stop, settings] {
        run_heartbeat(shared_dir, name, path, stop, settings);
      });
  if (!thread.ok()) return;
  state.heartbeat = std::move(thread).value();
  state.has_heartbeat = true;
}

engine_error::Result<LocalRepositoryLock> hold(std::unique_ptr<LocalRepositoryLock::State> state,
                                               const KeepAliveSettings& settings) {
  start_lock_heartbeat(*state, settings);
  return LocalRepositoryLock(std::move(state));
}

engine_error::EngineError could_not_lock(const std::filesystem::path& path,
                                         const engine_error::EngineError& error) {
  return engine_error::EngineError::message(
      util::fmt(msg::could_not_lock, k_this_product, platform::display_path(path), fs::confined_fs::io_text(error)),
      engine_error::EngineError::carried_condition(error));
}

// The claim folder `made_name` was just created: its owner file is written, and the state of the
// lock it becomes is answered, to be held once the folder stands at the claim's name.
engine_error::Result<std::unique_ptr<LocalRepositoryLock::State>> write_claim(const Road& road,
                                                                              std::string_view claim_name,
                                                                              std::string_view made_name) {
  std::filesystem::path claim_path = road.locks_path / claim_name;
  auto remove_made = [&] {
    (void)platform::unlink_at(road.locks, made_name, platform::UnlinkKind::directory);
  };
  auto locks_copy = platform::duplicate(road.locks);
  if (!locks_copy.ok()) {
    remove_made();
    return engine_error::EngineError::message(
        util::fmt(msg::could_not_claim, platform::display_path(claim_path), fs::confined_fs::io_text(locks_copy.error())),
        engine_error::EngineError::carried_condition(locks_copy.error()));
  }
  auto claim = fs::confined_fs::open_child_directory(road.locks, made_name);
  if (!claim.ok()) {
    remove_made();
    return engine_error::EngineError::message(
        util::fmt(msg::could_not_claim, platform::display_path(claim_path), fs::confined_fs::io_text(claim.error())),
        engine_error::EngineError::carried_condition(claim.error()));
  }
  std::string owner_name =
      util::fmt("owner-{}.lock", make_holder_token(road.self, g_token_counter));
  std::filesystem::path owner_path = claim_path / owner_name;
  auto written = serialize_lock_owner(*claim, owner_name, road.mode, road.operation, road.self);
  if (written.ok()) written = fs::local_fs::flush_directory_best_effort(*claim);
  if (!written.ok()) {
    (void)platform::unlink_at(*claim, owner_name, platform::UnlinkKind::file);
    remove_made();
    if (written.error().is_io_already_exists()) return describe_busy_lock_file(*claim, owner_name);
    return could_not_lock(owner_path, written.error());
  }
  auto state = std::make_unique<LocalRepositoryLock::State>();
  state->locks = std::move(locks_copy).value();
  state->file_dir = std::move(claim).value();
  state->file_name = owner_name;
  state->file_path = owner_path;
  state->claim_name = std::string(claim_name);
  state->claim_path = claim_path;
  return state;
}

engine_error::Result<LocalRepositoryLock> take_claim(const Road& road,
                                                     std::string_view claim_name) {
  std::filesystem::path claim_path = road.locks_path / claim_name;
  // The claim is prepared beside its name and moved there with its owner file inside: a task
  // killed between creating a bare claim folder and its owner file would leave a claim that no
  // one can prove dead until it has aged. A claim that exists already is refused before any of it.
  auto refused = [&](const engine_error::EngineError& error) {
    if (road.refused_writing != nullptr && refuses_writing(error)) *road.refused_writing = true;
    return engine_error::EngineError::message(
        util::fmt(msg::could_not_claim, platform::display_path(claim_path), fs::confined_fs::io_text(error)),
        engine_error::EngineError::carried_condition(error));
  };
  if (!platform::stat_at_nofollow(road.locks, claim_name).ok()) {
    std::string staging = util::fmt("{}{}", k_claiming_prefix, make_holder_token(road.self, g_token_counter));
    auto staged_made = platform::mkdir_at(road.locks, staging);
    if (staged_made.ok()) {
      std::unique_ptr<LocalRepositoryLock::State> staged = QS_TRY(write_claim(road, claim_name, staging));
      auto moved = platform::rename_at(road.locks, staging, road.locks, claim_name, platform::Replace::no);
      if (moved.ok()) return hold(std::move(staged), road.settings);
      (void)platform::unlink_at(staged->file_dir, staged->file_name, platform::UnlinkKind::file);
      (void)platform::unlink_at(road.locks, staging, platform::UnlinkKind::directory);
      if (moved.error().is_io_already_exists()) return describe_busy_lock_claim(road.locks, road.locks_path, claim_name);
    } else if (!staged_made.error().is_io_already_exists()) {
      return refused(staged_made.error());
    }
  }
  // Where no folder can be moved without replacing, the claim is created in place.
  auto made = platform::mkdir_at(road.locks, claim_name);
  if (!made.ok()) {
    if (made.error().is_io_already_exists()) return describe_busy_lock_claim(road.locks, road.locks_path, claim_name);
    return refused(made.error());
  }
  return hold(QS_TRY(write_claim(road, claim_name, claim_name)), road.settings);
}

// Releases `lock` and answers `refusal`; the refusal is built after the release so that it
// describes what is there without us.
template <class Describe>
engine_error::EngineError release_then(LocalRepositoryLock& lock, Describe describe) {
  lock.release();
  return describe();
}

engine_error::Result<LocalRepositoryLock> acquire_shared(const Road& road) {
  if (QS_TRY(road.exists(k_exclusive_lock))) return describe_busy_lock_file(road.locks, k_exclusive_lock);
  if (QS_TRY(road.exists(k_exclusive_claim))) return describe_busy_lock_claim(road.locks, road.locks_path, k_exclusive_claim);
  std::string name = util::fmt("shared-{}.lock", make_holder_token(road.self, g_token_counter));
  std::filesystem::path path = road.locks_path / name;
  auto written = serialize_lock_owner(road.locks, name, road.mode, road.operation, road.self);
  if (!written.ok()) {
    if (written.error().is_io_already_exists()) return describe_busy_lock_file(road.locks, name);
    if (road.refused_writing != nullptr && refuses_writing(written.error())) *road.refused_writing = true;
    return could_not_lock(path, written.error());
  }
  auto state = std::make_unique<LocalRepositoryLock::State>();
  auto locks_copy = platform::duplicate(road.locks);
  auto file_dir = platform::duplicate(road.locks);
  if (!locks_copy.ok() || !file_dir.ok()) {
    (void)platform::unlink_at(road.locks, name, platform::UnlinkKind::file);
    return could_not_lock(path, locks_copy.ok() ? file_dir.error() : locks_copy.error());
  }
  state->locks = std::move(locks_copy).value();
  state->file_dir = std::move(file_dir).value();
  state->file_name = name;
  state->file_path = path;
  LocalRepositoryLock lock = QS_TRY(hold(std::move(state), road.settings));
  // From here on an early return releases the lock through its destructor.
  if (QS_TRY(road.exists(k_exclusive_claim))) {
    return release_then(lock, [&] { return describe_busy_lock_claim(road.locks, road.locks_path, k_exclusive_claim); });
  }
  if (QS_TRY(road.exists(k_exclusive_lock))) {
    return release_then(lock, [&] { return describe_busy_lock_file(road.locks, k_exclusive_lock); });
  }
  return lock;
}

engine_error::Result<LocalRepositoryLock> acquire_writer(const Road& road) {
  if (QS_TRY(road.exists(k_exclusive_lock))) return describe_busy_lock_file(road.locks, k_exclusive_lock);
  if (QS_TRY(road.exists(k_exclusive_claim))) return describe_busy_lock_claim(road.locks, road.locks_path, k_exclusive_claim);
  LocalRepositoryLock lock = QS_TRY(take_claim(road, k_writer_claim));
  if (QS_TRY(road.exists(k_exclusive_claim))) {
    return release_then(lock, [&] { return describe_busy_lock_claim(road.locks, road.locks_path, k_exclusive_claim); });
  }
  if (QS_TRY(road.exists(k_exclusive_lock))) {
    return release_then(lock, [&] { return describe_busy_lock_file(road.locks, k_exclusive_lock); });
  }
  return lock;
}

engine_error::Result<LocalRepositoryLock> acquire_exclusive(const Road& road) {
  if (QS_TRY(road.exists(k_exclusive_lock))) return describe_busy_lock_file(road.locks, k_exclusive_lock);
  if (QS_TRY(road.exists(k_writer_claim))) return describe_busy_lock_claim(road.locks, road.locks_path, k_writer_claim);
  LocalRepositoryLock lock = QS_TRY(take_claim(road, k_exclusive_claim));
  if (QS_TRY(road.exists(k_exclusive_lock))) {
    return release_then(lock, [&] { return describe_busy_lock_file(road.locks, k_exclusive_lock); });
  }
  if (QS_TRY(road.exists(k_writer_claim))) {
    return release_then(lock, [&] { return describe_busy_lock_claim(road.locks, road.locks_path, k_writer_claim); });
  }
  auto reader = platform::DirReader::open(road.locks);
  if (!reader.ok()) {
    lock.release();
    return message(util::fmt(msg::no_shared_proof, platform::display_path(road.locks_path),
                             fs::confined_fs::io_text(reader.error())));
  }
  std::vector<std::string> shared;
  for (;;) {
    auto entry = reader->next();
    if (!entry.ok()) {
      lock.release();
      return message(util::fmt(msg::shared_scan_failed, platform::display_path(road.locks_path),
                               fs::confined_fs::io_text(entry.error())));
    }
    if (!*entry) break;
    std::string name = util::text::to_valid_utf8((*entry)->name);
    if (is_shared_lock_name(name)) shared.push_back((*entry)->name);
  }
  if (!shared.empty()) {
    std::sort(shared.begin(), shared.end());
    const std::string& first = shared.front();
    auto info = settings_io::read_lock_info_file_at(road.locks, first, k_owner_metadata_label,
                                                    k_owner_metadata_limit);
    lock.release();
    if (!info.ok()) return unreadable_record(road.locks_path / first, info.error().to_string());
    return busy_error(*info, std::nullopt);
  }
  return lock;
}

// Steps 2 to 6 of an acquisition, after the first swap-claims check.
engine_error::Result<LocalRepositoryLock> acquire_in_root(const fs::BoundDirectory& root,
                                                          LockMode mode, std::string_view operation,
                                                          const KeepAliveSettings& settings,
                                                          ReadOnlyStorage read_only) {
  const bool may_go_on = read_only == ReadOnlyStorage::go_on_unlocked;
  LockIdentity self = QS_TRY(current_identity());
  bool made_here = false;
  if (may_go_on) {
    // The folder is made here first, where the system's reason for a refusal is still known.
    auto existing = fs::confined_fs::open_child_directory(root.fd(), k_locks_folder);
    if (!existing.ok() && existing.error().is_io_not_found()) {
      auto made = platform::mkdir_at(root.fd(), k_locks_folder);
      if (!made.ok() && refuses_writing(made.error())) return LocalRepositoryLock();
      made_here = made.ok();
    }
  }
  auto opened = QS_TRY(fs::confined_fs::open_or_create_child_directory(
      root.fd(), k_locks_folder, fs::confined_fs::Create::yes));
  if (opened.created || made_here) (void)fs::local_fs::flush_directory_best_effort(root.fd());
  platform::Fd locks = std::move(opened.fd);
  QS_CHECK(check_swap_claims(root.path()));
  clear_stale_local_locks(locks, self);
  bool refused_writing = false;
  Road road{locks, root.path() / k_locks_folder, mode, operation, self, settings, &refused_writing};
  LocalRepositoryLock lock;
  auto taken = [&]() -> engine_error::Result<LocalRepositoryLock> {
    switch (mode) {
      case LockMode::shared: return acquire_shared(road);
      case LockMode::writer: return acquire_writer(road);
      case LockMode::exclusive: return acquire_exclusive(road);
    }
    return acquire_shared(road);
  }();
  if (!taken.ok()) {
    if (may_go_on && refused_writing) return LocalRepositoryLock();
    return std::move(taken).take_error();
  }
  lock = std::move(taken).value();
  auto claims = check_swap_claims(root.path());
  if (!claims.ok()) {
    lock.release();
    return std::move(claims).take_error();
  }
  return lock;
}

}  // namespace

LocalRepositoryLock::LocalRepositoryLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

engine_error::Result<LocalRepositoryLock> acquire_local_lock(const fs::BoundDirectory& lock_root,
                                                             LockMode mode,
                                                             std::string_view operation,
                                                             const KeepAliveSettings& settings,
                                                             ReadOnlyStorage read_only) {
  QS_CHECK(check_swap_claims(lock_root.path()));
  return acquire_in_root(lock_root, mode, operation, settings, read_only);
}

engine_error::Result<LocalRepositoryLock> acquire_local_lock(const std::filesystem::path& lock_root,
                                                             LockMode mode,
                                                             std::string_view operation,
                                                             const KeepAliveSettings& settings,
                                                             ReadOnlyStorage read_only) {
  std::filesystem::path absolute = QS_TRY(fs::local_fs::absolute_path(lock_root));
  QS_CHECK(check_swap_claims(absolute));
  fs::bound::CreationAnchor anchor = QS_TRY(fs::bound::find_existing_anchor(absolute));
  fs::BoundDirectory root =
      QS_TRY(fs::bound::check_creation_anchor(anchor, absolute, fs::confined_fs::Create::yes));
  return acquire_in_root(root, mode, operation, settings, read_only);
}

}  // namespace qs::repo_lock
