// platform: the one place that calls the operating system (Linux).
//
// Everything above this layer reaches files, directories, randomness and process facts through
// these functions. Each failing call returns an `Io` EngineError carrying the errno, so callers
// can branch on it (`platform::os_error`). Descriptors are owned by `Fd` and closed when it goes
// out of scope; every descriptor is opened close-on-exec.
//
// Opens relative to a directory never follow a symbolic link in the final name (O_NOFOLLOW);
// `open_beneath` additionally refuses links and escapes in every component.
//
// A fault-injection seam lets tests make the Nth open, read, write, rename, fsync, unlink, mkdir
// or stat fail with a chosen errno, or run an action just before it (to change a file under a
// reader). The sleeper used by retry loops is replaceable so that back-off tests do not sleep, and
// so is the clock every part of the engine reads the time from, so that ages can be tested.
//
// Thread safety: all functions may be called from any thread. Fault plans, the sleeper and the
// clock are process-wide and meant to be set by a single test at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "engine_error/result.h"
#include "platform/fd.h"

namespace qs::platform {

enum class FileKind { regular, directory, symlink, other };

// What the system reports for one file, without following a final symbolic link unless the
// call says so. (dev, ino) is the identity of the file.
struct FileStat {
  FileKind kind = FileKind::other;
  uint64_t size = 0;
  uint64_t allocated_bytes = 0;  // what it takes on its device (st_blocks, in 512-byte units)
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// The errno of an Io error made by this layer; 0 for any other error.
int os_error(const engine_error::EngineError& error);

// ---- opening ----

// open(2) of a path; O_CLOEXEC is always added.
engine_error::Result<Fd> open_path(const std::filesystem::path& path, int flags, mode_t mode = 0);
enum class FollowLinks { no, yes };
// Opens an existing regular file for reading. The open does not block (a FIFO planted in place
// of a file is refused at once instead of waiting for a writer), and anything but a regular file
// fails with "file component is a reparse point or non-file" (invalid input). With
// FollowLinks::no a final symbolic link fails as well.
engine_error::Result<Fd> open_regular_file(const std::filesystem::path& path, FollowLinks follow);
// openat(2) of exactly one name relative to `dir`; O_CLOEXEC and O_NOFOLLOW are always added.
engine_error::Result<Fd> open_at(const Fd& dir, std::string_view name, int flags, mode_t mode = 0);
// Opens a relative path of several components beneath `dir`, refusing symbolic links and
// escapes in every component (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the
// kernel refuses openat2, one O_NOFOLLOW openat per component). A link anywhere fails with
// ELOOP; a non-directory on the way with ENOTDIR; a ".." or absolute component with EXDEV.
engine_error::Result<Fd> open_beneath(const Fd& dir, const std::filesystem::path& relative,
                                      int flags);
// A second descriptor on the same open file (F_DUPFD_CLOEXEC).
engine_error::Result<Fd> duplicate(const Fd& fd);

// ---- attributes ----

engine_error::Result<FileStat> stat_fd(const Fd& fd);
// stat(2): symbolic links are followed.
engine_error::Result<FileStat> stat_path(const std::filesystem::path& path);
// lstat(2): the final component is not followed.
engine_error::Result<FileStat> stat_path_nofollow(const std::filesystem::path& path);
// As the two above, on a path's text: a deep path is looked at without being split into a
// piece per folder, as building a std::filesystem::path from it does.
engine_error::Result<FileStat> stat_text(std::string_view path);
engine_error::Result<FileStat> stat_text_nofollow(std::string_view path);
// fstatat(2) with AT_SYMLINK_NOFOLLOW of one name relative to `dir`. A relative path of several
// names is looked at too, its final name not followed but the folders on its way followed as
// they stand: a caller that needs them to be no links has looked at them first.
engine_error::Result<FileStat> stat_at_nofollow(const Fd& dir, std::string_view name);
// The space of the file system holding a path (statvfs(2), links followed): its total size,
// the bytes an unprivileged caller may still write, and the bytes free for all users; the block
// its files are counted in (f_frsize), and how many more files and folders an unprivileged caller
// may make there (f_favail), none for a file system without a fixed number of them (f_files 0).
struct VolumeSpace {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t block_size = 0;
  std::optional<uint64_t> available_inodes;
};
engine_error::Result<VolumeSpace> volume_space(const std::filesystem::path& path);
// The longest name, in bytes, that the file system holding `path` accepts for one entry
// (statvfs f_namemax, links followed).
engine_error::Result<uint64_t> max_name_length(const std::filesystem::path& path);
// The same for the file system of an open folder (fstatvfs).
engine_error::Result<uint64_t> max_name_length(const Fd& folder);
// The path the system reports for an open descriptor (/proc/self/fd).
engine_error::Result<std::filesystem::path> fd_path(const Fd& fd);
// The canonical path of an existing object: opened (following links) and asked for its path.
engine_error::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
engine_error::Result<std::filesystem::path> current_directory();

// Whether the file system holding `path` is a network file system (NFS, SMB/CIFS, AFS, Coda,
// NCP, Ceph, 9P), by the magic number statfs reports.
engine_error::Result<bool> is_network_file_system(const std::filesystem::path& path);
// Sets the last-modification time of an open file or directory to whole seconds since
// 1970-01-01 UTC; the access time is left as it is (futimens with UTIME_OMIT).
engine_error::Result<void> set_modified_time(const Fd& fd, int64_t unix_seconds);

// ---- data ----

// One read (EINTR retried); 0 at end of file.
engine_error::Result<size_t> read(const Fd& fd, std::span<uint8_t> buffer);
// One positioned read (EINTR retried); 0 at end of file.
engine_error::Result<size_t> pread(const Fd& fd, std::span<uint8_t> buffer, uint64_t offset);
// Writes every byte, continuing short writes; a write that accepts nothing fails with
// "failed to write whole buffer" (kind write zero).
engine_error::Result<void> write_all(const Fd& fd, std::span<const uint8_t> bytes);
// One write (EINTR retried) that returns how many bytes the system accepted; a write that
// accepts nothing fails with "failed to write whole buffer" (kind write zero).
engine_error::Result<size_t> write_some(const Fd& fd, std::span<const uint8_t> bytes);
engine_error::Result<void> fsync(const Fd& fd);
// Asks the system to start writing a file's dirty pages to the device without waiting
// (sync_file_range with SYNC_FILE_RANGE_WRITE). Only a hint: it makes nothing durable, and
// nothing is reported when the file system does not take it.
void start_writeback(const Fd& fd);
// Takes an exclusive lock on the whole of an open file, waiting while another open file
// description holds a lock on it (an open file description lock, F_OFD_SETLKW; EINTR retried).
// The lock belongs to the open file, so threads and processes alike exclude each other, and it
// ends when the last descriptor of that open file is closed.
engine_error::Result<void> lock_whole_file_exclusive(const Fd& fd);

// ---- names in directories ----

enum class Replace { no, yes };
// Renames `from_name` in `from_dir` to `to_name` in `to_dir`. Without replacing, an existing
// destination fails with EEXIST (renameat2 RENAME_NOREPLACE, or link and unlink where the file
// system does not offer it).
engine_error::Result<void> rename_at(const Fd& from_dir, std::string_view from_name,
                                     const Fd& to_dir, std::string_view to_name, Replace replace);
// rename(2) of two paths, replacing the destination.
engine_error::Result<void> rename_path(const std::filesystem::path& from,
                                       const std::filesystem::path& to);
enum class UnlinkKind { file, directory };
engine_error::Result<void> unlink_at(const Fd& dir, std::string_view name, UnlinkKind kind);
engine_error::Result<void> mkdir_at(const Fd& dir, std::string_view name, mode_t mode = 0777);

// Iterates the names of one directory (without "." and ".."), in the file system's order.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::other;  // from d_type; `other` also when the type is unknown
  bool kind_known = false;
};
class DirReader {
 public:
  // Reads the directory open at `dir` through a descriptor of its own; `dir` stays usable.
  static engine_error::Result<DirReader> open(const Fd& dir);
  ~DirReader();
  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  // The next entry, nothing at the end, or the error of reading the directory.
  engine_error::Result<std::optional<DirEntry>> next();

 private:
  explicit DirReader(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

// ---- process and system ----

// Fills the buffer from the kernel's random source; an error is returned, never an abort.
[[nodiscard]] engine_error::Result<void> fill_random(std::span<uint8_t> bytes);
// The id of this process, asked of the system once (and again in a child made by fork).
uint32_t process_id();
// The computer's name: the host name up to its first dot (invalid UTF-8 replaced by U+FFFD).
engine_error::Result<std::string> computer_name();
// Hands the free memory of the heap back to the system. Worth it after a large buffer (a pack
// read whole) was freed: the heap of each thread otherwise keeps such space for itself, and
// what a run holds grows with the number of threads rather than with what it uses.
void return_free_memory();
// The value of an environment variable; nothing when it is unset.
std::optional<std::string> environment_variable(std::string_view name);
// Whether an entry of any kind exists at `path` (a final symbolic link is not followed). False
// when the entry or a folder on the way is missing; a lack of permission counts as existing,
// as an entry someone else holds would; any other failure is an Io error.
engine_error::Result<bool> path_exists(const std::filesystem::path& path);
// Reads a whole file (a secret file): opened, read to its end and closed.
engine_error::Result<std::string> read_whole_file(const std::filesystem::path& path);
// Reads a file, pipe or device to its end, but never more than `limit` + 1 bytes: an answer
// longer than `limit` tells the caller that there was more, without reading an endless source.
engine_error::Result<std::string> read_file_up_to(const std::filesystem::path& path, size_t limit);
// Sets an environment variable, or removes it when `value` is nothing.
engine_error::Result<void> set_environment_variable(std::string_view name,
                                                    const std::optional<std::string>& value);
// How a path is shown to a user in every message: its text as the system holds it.
std::string display_path(const std::filesystem::path& path);
// As display_path, for a path held as text.
std::string display_path_text(std::string_view path);
// The system's folder for temporary files: TMPDIR when it names an absolute path, else /tmp.
std::filesystem::path temporary_directory();
// Creates a folder and every missing folder above it with `mode` (before the umask); existing
// folders are fine and keep their own mode.
engine_error::Result<void> create_directories(const std::filesystem::path& path,
                                              mode_t mode = 0777);
// Creates or replaces a file with exactly these bytes; a final symbolic link is refused.
engine_error::Result<void> write_file(const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes);
// Removes a folder with everything in it, never following a link; failures are ignored.
void remove_tree(const std::filesystem::path& path);
// Creates a new folder private to this user (mode 0700) inside `parent`, named `prefix`
// followed by six random characters chosen by the system (mkdtemp); returns its path.
engine_error::Result<std::filesystem::path> make_private_directory(
    const std::filesystem::path& parent, std::string_view prefix);
// Creates a new file for reading and writing (mode 0600); an existing entry of any kind, a
// final link included, fails with EEXIST.
engine_error::Result<Fd> create_new_file(const std::filesystem::path& path);
// Sets the length of an open file (ftruncate); a longer file reads as zeros where nothing was
// written and takes no space there.
engine_error::Result<void> set_file_length(const Fd& fd, uint64_t length);
// Writes every byte at `offset` (pwrite, continuing short writes and EINTR).
engine_error::Result<void> pwrite_all(const Fd& fd, std::span<const uint8_t> bytes,
                                      uint64_t offset);

// What the system says of another process. Only `exited` is a proof: a process that cannot be
// asked about (pid 0, one that does not fit a pid_t, or any unexpected error) is `undecided`.
// Process groups are never addressed.
enum class ProcessState { exited, running, undecided };
ProcessState process_state(uint64_t pid);
// What tells this boot of this computer from every other: the kernel's boot id as 32 lowercase
// hexadecimal digits; nothing when the system does not tell it.
std::optional<std::string> boot_id();
// When a process started, in clock ticks since the boot (the field the kernel keeps for it);
// nothing when the process does not exist or cannot be asked. A process id used again by a later
// process answers another start.
std::optional<uint64_t> process_start_ticks(uint64_t pid);

// Writes text to the standard error as it is (the caller adds the line feed); failures are
// ignored, as nothing could report them.
void write_standard_error(std::string_view text);

// A write to a closed pipe then fails with EPIPE, which the writer reports, instead of ending the
// process silently by signal.
void ignore_broken_pipe();

// Starts a thread running `body`, named `name` for debuggers and process listings (cut to the
// 15 bytes the system allows). A thread the system refuses to start is an `Io` error.
engine_error::Result<std::thread> start_thread(std::string name, std::function<void()> body);

// Sets the last-write time of an open file to now, leaving its other times unchanged (futimens);
// the fault seam counts it as a write.
engine_error::Result<void> touch_modified_time(const Fd& fd);

// Sleeps the calling thread through the replaceable sleeper.
void sleep_for(std::chrono::milliseconds duration);
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Installs a sleeper (an empty function restores the real one); returns the previous one.
Sleeper set_sleeper(Sleeper sleeper);

// The time of the system clock, through the replaceable clock.
std::chrono::system_clock::time_point now();
using Clock = std::function<std::chrono::system_clock::time_point()>;
// Installs a clock (an empty function restores the real one); returns the previous one.
Clock set_clock(Clock clock);

// A fake clock installed for as long as this object lives: it stands still at `start` until the
// test moves it. With `Sleep::advances_clock`, the sleeper is replaced as well and each sleep moves
// the clock by its duration at once instead of waiting. Fake clocks do not nest.
class ScopedFakeClock {
 public:
  enum class Sleep { real, advances_clock };
  explicit ScopedFakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now(),
                           Sleep sleep = Sleep::real);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  std::chrono::system_clock::time_point time() const;
  void set(std::chrono::system_clock::time_point time);
  void advance(std::chrono::system_clock::duration by);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Clock previous_clock_;
  std::optional<Sleeper> previous_sleeper_;
};

// ---- fault injection (tests) ----

enum class FaultOp { open, read, write, rename, fsync, unlink, mkdir, stat };

// From the `nth` call (1-based) of `op` after the plan is armed, for `times` calls, `action`
// runs first (when set) and then the call fails with `error` (when not 0) without reaching the
// system; with `error` 0 the call proceeds normally after the action. With a `path`, only the
// calls that name that very path count (opens and stats by path; a call on a descriptor, or on a
// name relative to one, never does), so a test can act on one file among all the others.
struct FaultPlan {
  FaultOp op = FaultOp::open;
  uint64_t nth = 1;
  int error = 0;
  uint64_t times = 1;
  std::function<void()> action;
  std::filesystem::path path;
};

// Arms a plan for as long as this object lives; plans do not nest.
class ScopedFault {
 public:
  explicit ScopedFault(FaultPlan plan);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
  // How many calls the plan has hit so far.
  uint64_t hits() const;
};

}  // namespace qs::platform
