/*
 * Wraps the Linux calls for files, directories, processes, time and threads so that failures come
 * back as Result values carrying the errno, and descriptors as owned Fd objects. Many wrappers
 * first pass a fault point, which counts the call and may answer an injected errno in place of the
 * kernel's. The fault plan, the call counters, the sleeper and the clock are process-wide state
 * that scoped objects install and take away. Callbacks are copied under their mutex and run
 * outside it, so they may call back into this layer.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/call_count.h"
#include "platform/file_system_sync.h"
#include "platform/program_io.h"
#include "util/text.h"

namespace qs::platform {

namespace {

engine_error::EngineError os_failure(int code) { return engine_error::EngineError::io_os(code); }
// Must run before any other call that could change errno, so callers build the error directly in
// the return statement, ahead of the destructors of their locals.
engine_error::EngineError last_os_failure() { return os_failure(errno); }

// ---- fault seam ----

struct ArmedPlan {
  FaultPlan plan;
  // Calls that matched the plan's operation and path, numbered from 1; `hits` counts just those
  // that fell inside the failing window.
  uint64_t seen = 0;
  uint64_t hits = 0;
};

std::mutex g_fault_mutex;
std::optional<ArmedPlan> g_fault;  // guarded by g_fault_mutex
// Lets a fault point skip the mutex while no plan is armed. It is only a hint: the plan itself is
// looked at again under the lock.
std::atomic<bool> g_fault_armed{false};

// ---- call counting ----

std::atomic<bool> g_counting{false};
// One slot per CallKind, indexed by the enumerator's value. A new kind needs a larger array here
// and another term in ScopedCallCount::total.
std::atomic<uint64_t> g_call_counts[5];

// Relaxed order is enough because the counters publish no other data; each increment is still
// atomic.
void count_call(CallKind kind) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_call_counts[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
}

CallKind kind_of_op(FaultOp op) {
  switch (op) {
    case FaultOp::read: return CallKind::byte_read;
    case FaultOp::write: return CallKind::byte_write;
    case FaultOp::fsync: return CallKind::flush;
    default: return CallKind::other;
  }
}

// Counts one call of `op`, naming `path` when it names one; answers the errno the call must fail
// with, or 0 to proceed.
int fault_point(FaultOp op, CallKind kind, const char* path = nullptr) {
  // Counted before the plan is consulted, so a call that is made to fail by injection counts like
  // one that reached the kernel.
  count_call(kind);
  if (!g_fault_armed.load(std::memory_order_acquire)) return 0;
  std::function<void()> action;
  int error = 0;
  {
    std::lock_guard lock(g_fault_mutex);
    // The plan may have been withdrawn between the flag's load and the lock, hence the test for an
    // empty one.
    if (!g_fault || g_fault->plan.op != op) return 0;
    // The path is compared as text. A plan with a path therefore never matches a call made through
    // a descriptor, nor the same file spelled another way.
    if (!g_fault->plan.path.empty() && (path == nullptr || g_fault->plan.path.native() != path)) return 0;
    uint64_t n = ++g_fault->seen;
    // With nth 2 and times 3, the matching calls numbered 2, 3 and 4 are hit, while 1 and 5
    // onwards proceed.
    if (n < g_fault->plan.nth || n >= g_fault->plan.nth + g_fault->plan.times) return 0;
    ++g_fault->hits;
    action = g_fault->plan.action;
    // An error of 0 lets the call go on after the action has run, so a plan can change the world
    // just before a call without failing it.
    error = g_fault->plan.error;
  }
  // The action runs outside the lock: it may itself use this layer.
  if (action) action();
  return error;
}

int fault_point(FaultOp op) { return fault_point(op, kind_of_op(op)); }

// Returns from the enclosing function when a fault is due, so it fits only in functions whose
// return type can be made from an EngineError. The do/while makes it a single statement under an
// unbraced if.
#define QS_FAULT(op)                                        \
  do {                                                      \
    if (int qs_fault_error_ = fault_point(op)) return os_failure(qs_fault_error_); \
  } while (false)
// A call that names a path, which a plan for that path counts.
#define QS_FAULT_PATH(op, path)                                                        \
  do {                                                                                 \
    if (int qs_fault_error_ = fault_point(op, kind_of_op(op), path))                   \
      return os_failure(qs_fault_error_);                                              \
  } while (false)
// A call the seam counts as `kind` rather than by its fault kind.
#define QS_FAULT_AS(op, kind)                                                              \
  do {                                                                                     \
    if (int qs_fault_error_ = fault_point(op, kind)) return os_failure(qs_fault_error_); \
  } while (false)

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileStat to_file_stat(const struct stat& st) {
  FileStat out;
  out.kind = kind_of_mode(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. For a sparse file this can be far below `size`.
  out.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  return out;
}

// A name handed to *at(2) calls as a NUL-terminated string; a name holding a NUL is refused
// rather than silently cut short.
engine_error::Result<std::string> c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  return std::string(name);
}

std::mutex g_sleeper_mutex;
Sleeper g_sleeper;  // guarded by g_sleeper_mutex; empty means the real sleep

std::mutex g_clock_mutex;
Clock g_clock;  // guarded by g_clock_mutex; empty means the system clock

}  // namespace

// ---- Fd ----

Fd::~Fd() { reset(); }

// Closes the descriptor held so far before taking the other's. The self-move test keeps an Fd from
// closing the very descriptor it is to keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// May be called repeatedly: the number becomes -1 after the close, so a descriptor number the
// kernel has since given to someone else is not closed by a second call.
void Fd::reset() {
  if (fd_ >= 0) {
    count_call(CallKind::other);
    ::close(fd_);
  }
  fd_ = -1;
}

// Answers 0 for an error that carries no errno. Callers compare the result with codes such as
// ENOENT, and 0 matches none of them.
int os_error(const engine_error::EngineError& error) {
  const engine_error::IoError* io = error.io_error();
  if (io == nullptr || !io->os_code()) return 0;
  return *io->os_code();
}

// ---- opening ----

engine_error::Result<Fd> open_path(const std::filesystem::path& path, int flags, mode_t mode) {
  QS_FAULT_PATH(FaultOp::open, path.c_str());
  // O_CLOEXEC is set in the open itself, so no other thread can fork and exec between the open and
  // a later fcntl and leak the descriptor.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return last_os_failure();
  return Fd(fd);
}

// Opens first and checks the kind on the descriptor afterwards, so the file that was checked is
// the file that is handed out, even if the name is replaced meanwhile.
engine_error::Result<Fd> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer appeared, before its
  // kind could be refused.
  int flags = O_RDONLY | O_NONBLOCK | (follow == FollowLinks::no ? O_NOFOLLOW : 0);
  auto opened = open_path(path, flags);
  if (!opened.ok()) {
    // O_NOFOLLOW reports a final link as ELOOP; it is refused like any other non-file.
    if (follow == FollowLinks::no && os_error(opened.error()) == ELOOP) {
      return engine_error::EngineError::io(
          engine_error::IoError::with_message(engine_error::IoErrorKind::invalid_input,
                                              "file component is a reparse point or non-file"));
    }
    return opened;
  }
  Fd fd = std::move(opened).value();
  FileStat st = QS_TRY(stat_fd(fd));
  if (st.kind != FileKind::regular) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::invalid_input, "file component is a reparse point or non-file"));
  }
  // Regular files ignore O_NONBLOCK, but later readers should see an ordinary descriptor.
  count_call(CallKind::other);
  // Reads the current flags and clears one bit, because F_SETFL replaces the whole set. A failure
  // here is ignored, as the descriptor is usable either way.
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) {
    count_call(CallKind::other);
    ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

// O_NOFOLLOW guards only the last component of `name`. Links in earlier components would be
// followed, which is why open_beneath_by_components passes one component at a time.
engine_error::Result<Fd> open_at(const Fd& dir, std::string_view name, int flags, mode_t mode) {
  std::string n = QS_TRY(c_name(name));
  QS_FAULT(FaultOp::open);
  int fd = ::openat(dir.get(), n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return last_os_failure();
  return Fd(fd);
}

namespace {

// Does by hand what open_beneath asks of openat2: each component is opened relative to the
// descriptor of the one before, with links refused at each step. For "a/./b/c" it opens `a`, then
// `b` as directories, and then `c` with the caller's flags.
engine_error::Result<Fd> open_beneath_by_components(const Fd& dir,
                                                    const std::filesystem::path& relative,
                                                    int flags) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == ".." || s == "/") return os_failure(EXDEV);
    parts.push_back(std::move(s));
  }
  // Works on a copy, since `current` is closed as the walk moves on and the caller's descriptor
  // must stay open.
  Fd current = QS_TRY(duplicate(dir));
  if (parts.empty()) return current;
  // Stops before the last part, which need not be a directory and takes the caller's flags
  // instead.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_at(current, parts[i], O_RDONLY | O_DIRECTORY);
    if (!next.ok()) {
      // O_DIRECTORY reports a link as ENOTDIR; answer ELOOP as openat2 does.
      if (os_error(next.error()) == ENOTDIR) {
        // ENOTDIR alone does not tell a link from a plain file, so the name is looked at again to
        // choose the error.
        auto st = stat_at_nofollow(current, parts[i]);
        if (st.ok() && st->kind == FileKind::symlink) return os_failure(ELOOP);
      }
      return std::move(next).take_error();
    }
    // The move assignment closes the parent directory, so the walk holds no more descriptors at
    // depth ten than at depth two.
    current = std::move(next).value();
  }
  return open_at(current, parts.back(), flags);
}

}  // namespace

engine_error::Result<Fd> open_beneath(const Fd& dir, const std::filesystem::path& relative,
                                      int flags) {
  // An empty path means the directory itself. The answer is a duplicate, so it ignores `flags` and
  // shares its file offset with `dir`.
  if (relative.empty()) return duplicate(dir);
  // ".." is refused even where it would stay beneath `dir`: callers name descendants only.
  for (const auto& part : relative) {
    if (part == ".." || part.has_root_directory()) return os_failure(EXDEV);
  }
  // The structure must be zeroed: openat2 refuses a nonzero mode when nothing is to be created.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // The kernel refuses a link in any component, not just the last, and fails if resolution would
  // leave `dir`. Plain openat offers neither, hence the component walk as the fallback.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An injected fault stands in for the kernel's answer, so tests can also take the fallback.
  int error = fault_point(FaultOp::open);
  if (error == 0) {
    long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    error = errno;
  }
  // Kernels before 5.6, and sandboxes that filter the call, refuse openat2 itself.
  if (error == ENOSYS || error == EPERM || error == E2BIG) {
    return open_beneath_by_components(dir, relative, flags);
  }
  return os_failure(error);
}

engine_error::Result<Fd> duplicate(const Fd& fd) {
  // The copy shares offset and status flags with the original; only the descriptor number and its
  // close-on-exec flag are its own.
  count_call(CallKind::other);
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_os_failure();
  return Fd(copy);
}

// ---- attributes ----

engine_error::Result<FileStat> stat_fd(const Fd& fd) {
  QS_FAULT(FaultOp::stat);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_failure();
  return to_file_stat(st);
}

namespace {

// Every stat by name goes through here, so the fault seam and the error mapping are the same
// whether the caller holds a path or a text.
engine_error::Result<FileStat> stat_name(const char* path, bool follow_links) {
  QS_FAULT_PATH(FaultOp::stat, path);
  struct stat st {};
  // lstat describes a link itself, so a dangling link succeeds there and fails with ENOENT when
  // links are followed.
  if ((follow_links ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return last_os_failure();
  return to_file_stat(st);
}

}  // namespace

engine_error::Result<FileStat> stat_path(const std::filesystem::path& path) { return stat_name(path.c_str(), true); }

engine_error::Result<FileStat> stat_path_nofollow(const std::filesystem::path& path) {
  return stat_name(path.c_str(), false);
}

// The view need not end in a NUL, so it is copied; the temporary string lives until stat_name has
// returned.
engine_error::Result<FileStat> stat_text(std::string_view path) { return stat_name(std::string(path).c_str(), true); }

engine_error::Result<FileStat> stat_text_nofollow(std::string_view path) {
  return stat_name(std::string(path).c_str(), false);
}

engine_error::Result<FileStat> stat_at_nofollow(const Fd& dir, std::string_view name) {
  std::string n = QS_TRY(c_name(name));
  QS_FAULT(FaultOp::stat);
  struct stat st {};
  if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_failure();
  return to_file_stat(st);
}

engine_error::Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
  QS_FAULT(FaultOp::stat);
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return last_os_failure();
  // The block counts of statvfs are in units of f_frsize; f_bsize is only a fallback for a file
  // system that leaves that field 0.
  const uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  auto bytes = [&](uint64_t blocks) {
    // A product beyond 64 bits cannot be a real volume; it saturates rather than wraps.
    return blocks > UINT64_MAX / (unit == 0 ? 1 : unit) ? UINT64_MAX : blocks * unit;
  };
  // Btrfs, vfat and tmpfs without nr_inodes report no inodes at all: they make them as needed.
  std::optional<uint64_t> inodes;
  if (sv.f_files != 0) inodes = static_cast<uint64_t>(sv.f_favail);
  // f_bavail is what an unprivileged process may use, while f_bfree also includes blocks reserved
  // for root, so the two can differ on the same volume.
  return VolumeSpace{bytes(sv.f_blocks), bytes(sv.f_bavail), bytes(sv.f_bfree), unit, inodes};
}

engine_error::Result<uint64_t> max_name_length(const std::filesystem::path& path) {
  QS_FAULT(FaultOp::stat);
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return last_os_failure();
  return static_cast<uint64_t>(sv.f_namemax);
}

engine_error::Result<uint64_t> max_name_length(const Fd& folder) {
  QS_FAULT(FaultOp::stat);
  struct statvfs sv {};
  if (::fstatvfs(folder.get(), &sv) != 0) return last_os_failure();
  return static_cast<uint64_t>(sv.f_namemax);
}

// Asks the kernel for the name behind an open descriptor by reading its link under /proc/self/fd,
// and so depends on /proc being mounted.
engine_error::Result<std::filesystem::path> fd_path(const Fd& fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  std::vector<char> buffer(PATH_MAX + 1);
  for (;;) {
    count_call(CallKind::other);
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return last_os_failure();
    // readlink cuts a long answer short without saying so. A result that fills the buffer may be
    // incomplete, so it is read again at twice the size.
    if (static_cast<size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

engine_error::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // O_PATH needs no read permission on the file and does not block on a FIFO; the descriptor
  // serves only to name the file.
  Fd fd = QS_TRY(open_path(path, O_PATH));
  auto from_fd = fd_path(fd);
  if (from_fd.ok()) return from_fd;
  // Without /proc, realpath(3) gives the same answer by walking the path.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_os_failure();
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

engine_error::Result<bool> is_network_file_system(const std::filesystem::path& path) {
  QS_FAULT(FaultOp::stat);
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return last_os_failure();
  // Narrowing to 32 bits first drops any sign extension. Held in a signed 32-bit field, 0xFF534D42
  // would otherwise widen to 0xFFFFFFFFFF534D42 and match no case.
  switch (static_cast<uint64_t>(static_cast<uint32_t>(st.f_type))) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

engine_error::Result<void> set_modified_time(const Fd& fd, int64_t unix_seconds) {
  QS_FAULT_AS(FaultOp::write, CallKind::other);
  // The first entry is the access time, which stays as it is; the second sets the modification
  // time with a nanosecond part of 0.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
  if (::futimens(fd.get(), times) != 0) return last_os_failure();
  return engine_error::success();
}

engine_error::Result<std::filesystem::path> current_directory() {
  // With a null buffer glibc allocates one of the needed size, which has to be freed after the
  // copy.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return last_os_failure();
  std::filesystem::path out(cwd);
  ::free(cwd);
  return out;
}

// ---- data ----

engine_error::Result<size_t> read(const Fd& fd, std::span<uint8_t> buffer) {
  // Consulted once, ahead of the retry loop, so an interrupted read still counts as one call. The
  // answer may be shorter than the buffer, and 0 for a nonempty buffer means the end of the file.
  QS_FAULT(FaultOp::read);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_os_failure();
  }
}

engine_error::Result<size_t> pread(const Fd& fd, std::span<uint8_t> buffer, uint64_t offset) {
  QS_FAULT(FaultOp::read);
  // off_t is signed: a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return os_failure(EINVAL);
  for (;;) {
    ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_os_failure();
  }
}

namespace {

// What the answer of one write call means: the bytes it wrote, none (it was interrupted before
// writing: call it again), or its failure. A call that writes nothing is a failure, never a retry.
engine_error::Result<size_t> written_by(ssize_t n) {
  if (n < 0) {
    // Zero is free to mean "interrupted" because a real zero-byte write is turned into an error
    // below.
    if (errno == EINTR) return size_t{0};
    return last_os_failure();
  }
  if (n == 0) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::write_zero, "failed to write whole buffer"));
  }
  return static_cast<size_t>(n);
}

}  // namespace

engine_error::Result<size_t> write_some(const Fd& fd, std::span<const uint8_t> bytes) {
  // Answered before any system call: a write of no bytes returns 0, which written_by would report
  // as a failure.
  if (bytes.empty()) return size_t{0};
  for (;;) {
    // Inside the loop, unlike in read, so each retry after an interruption is counted and can be
    // made to fail.
    QS_FAULT(FaultOp::write);
    const size_t n = QS_TRY(written_by(::write(fd.get(), bytes.data(), bytes.size())));
    if (n != 0) return n;
  }
}

engine_error::Result<void> write_all(const Fd& fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) bytes = bytes.subspan(QS_TRY(write_some(fd, bytes)));
  // Reached once the span is empty. For 10 bytes of which a first write takes 4, the second pass
  // offers the remaining 6; write_some never answers 0 for a nonempty span, so each pass makes
  // progress.
  return engine_error::success();
}

engine_error::Result<void> fsync(const Fd& fd) {
  QS_FAULT(FaultOp::fsync);
  if (::fsync(fd.get()) != 0) return last_os_failure();
  return engine_error::success();
}

void start_writeback(const Fd& fd) {
  // Starts writing the file's dirty pages, from offset 0 to the end (a length of 0), without
  // waiting for them. This promises no durability: a later flush is still needed, and is merely
  // left with less to do.
  count_call(CallKind::other);
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

engine_error::Result<void> sync_file_system(const Fd& fd) {
  QS_FAULT_AS(FaultOp::fsync, CallKind::file_system_sync);
  if (::syncfs(fd.get()) != 0) return last_os_failure();
  return engine_error::success();
}

namespace {

// Linux 5.8 made syncfs answer the write errors of the file system; before, it always succeeded.
bool syncfs_reports_errors() {
  // Worked out once per process, as the running kernel does not change. Anything that cannot be
  // read or parsed counts as too old.
  static const bool reports = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    // "5.15.0-generic" parses as 5 and 15 and passes, "5.4.0" fails on its minor number, and
    // "6.1.0" passes on the major alone.
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

}  // namespace

bool file_system_sync_covers_files(const Fd& fd) {
  // Tested first: on an older kernel no file system qualifies, and the look at this one is saved.
  if (!syncfs_reports_errors()) return false;
  count_call(CallKind::other);
  struct statfs st {};
  if (::fstatfs(fd.get(), &st) != 0) return false;
  switch (static_cast<uint64_t>(static_cast<uint32_t>(st.f_type))) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// Waits until the lock is granted. An open-file-description lock belongs to the open file rather
// than the process, so two separate opens in one process exclude each other, while duplicates of
// one descriptor share the lock.
engine_error::Result<void> lock_whole_file_exclusive(const Fd& fd) {
  // Zeroing matters beyond the fields set below: the kernel demands that l_pid be 0 for these
  // commands.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however it grows
  while (::fcntl(fd.get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return last_os_failure();
  }
  return engine_error::success();
}

// ---- names in directories ----

engine_error::Result<void> rename_at(const Fd& from_dir, std::string_view from_name,
                                     const Fd& to_dir, std::string_view to_name, Replace replace) {
  std::string from = QS_TRY(c_name(from_name));
  std::string to = QS_TRY(c_name(to_name));
  QS_FAULT(FaultOp::rename);
  if (replace == Replace::yes) {
    if (::renameat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str()) != 0) {
      return last_os_failure();
    }
    return engine_error::success();
  }
  if (::renameat2(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
    return engine_error::success();
  }
  int error = errno;
  // Only answers meaning "not supported here" lead to the fallback. EEXIST in particular is
  // returned as it is, since it is the refusal the caller asked for.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return os_failure(error);
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST when the destination
  // exists, which keeps the no-replace promise; the source name is removed afterwards.
  if (::linkat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), 0) != 0) {
    return last_os_failure();
  }
  // Until this succeeds both names lead to the same file. If it fails the call reports an error
  // although the new name already exists.
  if (::unlinkat(from_dir.get(), from.c_str(), 0) != 0) return last_os_failure();
  return engine_error::success();
}

engine_error::Result<void> rename_path(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  QS_FAULT(FaultOp::rename);
  // Replaces an existing destination in one step, like rename_at with Replace::yes; both paths
  // must lie on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_failure();
  return engine_error::success();
}

engine_error::Result<void> unlink_at(const Fd& dir, std::string_view name, UnlinkKind kind) {
  std::string n = QS_TRY(c_name(name));
  QS_FAULT(FaultOp::unlink);
  // Without AT_REMOVEDIR unlinkat refuses a directory, and with it anything but an empty
  // directory, so a wrong `kind` fails rather than removing the other sort of entry.
  int flags = kind == UnlinkKind::directory ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir.get(), n.c_str(), flags) != 0) return last_os_failure();
  return engine_error::success();
}

engine_error::Result<void> mkdir_at(const Fd& dir, std::string_view name, mode_t mode) {
  std::string n = QS_TRY(c_name(name));
  QS_FAULT(FaultOp::mkdir);
  // An existing name is an error here (EEXIST), whereas create_directories accepts it.
  if (::mkdirat(dir.get(), n.c_str(), mode) != 0) return last_os_failure();
  return engine_error::success();
}

// ---- directory reading ----

engine_error::Result<DirReader> DirReader::open(const Fd& dir) {
  // A fresh open of "." has its own file offset, so readers of one directory never disturb
  // each other (a duplicate would share the offset).
  count_call(CallKind::other);
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_failure();
  // Owned at once, so the descriptor is closed if fdopendir fails.
  Fd owned(fd);
  DIR* d = ::fdopendir(owned.get());
  if (d == nullptr) return last_os_failure();
  // From here the DIR owns the descriptor and closedir will close it; keeping it in `owned` as
  // well would close it twice.
  owned.release();
  return DirReader(d);
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }

engine_error::Result<std::optional<DirEntry>> DirReader::next() {
  // Takes the plan for reads, but is counted apart from them, because no file bytes are read. It
  // runs once per entry asked for, not once per batch the C library fetches.
  QS_FAULT_AS(FaultOp::read, CallKind::other);
  for (;;) {
    // readdir answers null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0) return last_os_failure();
      // A successful result holding no entry marks the end of the directory.
      return std::optional<DirEntry>();
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirEntry out;
    // Copied because the next readdir on this stream may overwrite the entry.
    out.name = std::string(name);
    switch (entry->d_type) {
      case DT_REG: out.kind = FileKind::regular; out.kind_known = true; break;
      case DT_DIR: out.kind = FileKind::directory; out.kind_known = true; break;
      case DT_LNK: out.kind = FileKind::symlink; out.kind_known = true; break;
      // Some file systems do not report a type. The kind fields then keep the defaults of
      // DirEntry.
      case DT_UNKNOWN: break;
      default: out.kind = FileKind::other; out.kind_known = true; break;
    }
    return std::optional<DirEntry>(std::move(out));
  }
}

// ---- process and system ----

engine_error::Result<void> fill_random(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    // May deliver fewer bytes than asked for, hence the loop. With flags of 0 it waits until the
    // kernel's generator has been seeded.
    ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_failure();
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return engine_error::success();
}

namespace {

// The process id asked once: every staging name of a restore carries it. A child made by fork
// asks again.
std::atomic<uint32_t> g_process_id{0};

// Runs in the child right after a fork, where little is allowed; a single atomic store is.
void forget_process_id() { g_process_id.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t process_id() {
  // 0 stands for "not asked yet", which no process gets as its own id. Two threads may both ask at
  // first, and both store the same value.
  uint32_t known = g_process_id.load(std::memory_order_relaxed);
  if (known != 0) return known;
  // Registered once, before the id is first stored, so no fork can carry a stored id into a child
  // that lacks the handler.
  static const bool reset_in_children = [] { return ::pthread_atfork(nullptr, nullptr, forget_process_id) == 0; }();
  const auto asked = static_cast<uint32_t>(::getpid());
  // Without the reset a forked child would keep its parent's id: it then asks every time.
  if (reset_in_children) g_process_id.store(asked, std::memory_order_relaxed);
  return asked;
}

engine_error::Result<std::string> computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a long
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return last_os_failure();
  std::string name(buf);
  // Keeps only the first label: "build7.example" becomes "build7".
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return util::text::to_valid_utf8(name);
}

ProcessState process_state(uint64_t pid) {
  // kill(0, ...) and negative ids address process groups; they are never a single process.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return ProcessState::undecided;
  // Signal 0 delivers nothing and only checks that the process can be signalled. The answer
  // concerns whoever holds the number now; process_start_ticks helps to tell a reused number from
  // the earlier process.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessState::running;
  if (errno == ESRCH) return ProcessState::exited;
  // EPERM: the process exists but belongs to someone else.
  if (errno == EPERM) return ProcessState::running;
  return ProcessState::undecided;
}

std::optional<std::string> boot_id() {
  // The kernel's text is 36 characters and a newline, 37 bytes in all, so a limit of 64 takes it
  // whole.
  auto text = read_file_up_to("/proc/sys/kernel/random/boot_id", 64);
  if (!text.ok()) return std::nullopt;
  std::string out;
  for (char c : *text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      out += c;
    } else if (c != '-' && c != '\n') {
      return std::nullopt;
    }
  }
  // Dropping the 4 dashes from 36 characters leaves 32 digits. Any other length or character makes
  // the id unknown rather than nearly right.
  if (out.size() != 32) return std::nullopt;
  return out;
}

// The ticks count from boot, so values are comparable only within one boot.
std::optional<uint64_t> process_start_ticks(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  auto text = read_file_up_to("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text.ok()) return std::nullopt;
  // "pid (name) state ..." where the name may hold spaces and parentheses: the fields are
  // counted after the last ')', and the start time is the 22nd field, the 20th after it.
  size_t close = text->rfind(')');
  // For "42 (a) b) S 1 ..." the last parenthesis is the one after `b`, and `S` is then read as
  // field 3, however odd the name.
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 22) return util::text::parse_decimal_u64(value);
    // The text ended before field 22. The last field itself may lack a following space, which is
    // why this test comes after the return.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

void return_free_memory() { ::malloc_trim(0); }

std::optional<std::string> environment_variable(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.find('=') != std::string::npos) return std::nullopt;
  const char* value = ::getenv(n.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, as a later setenv may invalidate the pointer. A variable that is set but empty gives
  // an empty string, not nothing.
  return std::string(value);
}

engine_error::Result<bool> path_exists(const std::filesystem::path& path) {
  // Not following links means that a dangling link counts as existing: its name is taken.
  auto st = stat_path_nofollow(path);
  if (st.ok()) return true;
  int err = os_error(st.error());
  if (err == ENOENT || err == ENOTDIR) return false;
  // A refused look does not show that the name is free, so it is answered as taken.
  if (err == EACCES || err == EPERM) return true;
  return std::move(st).take_error();
}

engine_error::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd = QS_TRY(open_path(path, O_RDONLY));
  std::string out;
  std::vector<uint8_t> chunk(65536);
  // Reads until a read gives 0 instead of trusting the file's size, so files under /proc, which
  // report a size of 0, come back whole too.
  for (;;) {
    size_t n = QS_TRY(read(fd, chunk));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  return out;
}

// A write to a pipe or socket whose reader has gone then fails with EPIPE, which the write
// functions report, instead of ending the process.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

// If descriptor 0, 1 or 2 were left closed, the next file opened would receive that number, and
// anything printed to a standard stream would land in it. It has to run before other files are
// opened.
bool fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened the opposite way round from its use, so reading standard input or writing standard
    // output fails with EBADF instead of seeming to work. O_CLOEXEC is left out so that child
    // programs inherit the descriptor.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) return false;
    // The lowest free number is `fd` itself, as those below it are open; moved there otherwise.
    if (opened != fd) {
      int placed = ::dup2(opened, fd);
      ::close(opened);
      if (placed != fd) return false;
    }
  }
  return true;
}

engine_error::Result<size_t> read_file_into(const std::filesystem::path& path, std::span<uint8_t> buffer) {
  Fd fd = QS_TRY(open_path(path, O_RDONLY));
  // A count below the buffer's size means the file ended there. A full buffer does not tell
  // whether more follows.
  size_t filled = 0;
  while (filled < buffer.size()) {
    size_t n = QS_TRY(read(fd, buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

engine_error::Result<std::string> read_file_up_to(const std::filesystem::path& path, size_t limit) {
  Fd fd = QS_TRY(open_path(path, O_RDONLY));
  std::string out;
  std::vector<uint8_t> chunk(65536);
  while (out.size() <= limit) {
    // Allows one byte beyond the limit, so the caller can recognise a longer file by its size.
    // With a limit of 64 and a file of 1000 bytes, 65 are asked for and the loop ends at 65.
    size_t want = std::min(chunk.size(), limit + 1 - out.size());
    size_t n = QS_TRY(read(fd, std::span<uint8_t>(chunk.data(), want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  return out;
}

engine_error::Result<std::thread> start_thread(std::string name, std::function<void()> body) {
  // Linux keeps at most 15 bytes of a thread's name.
  if (name.size() > 15) name.resize(15);
  try {
    // The constructor throws when the system cannot start another thread; the handler turns that
    // into an ordinary error.
    std::thread thread(std::move(body));
    // Named from here, so the name is in place by the time this call returns.
    // An empty name leaves the thread unnamed.
    if (!name.empty()) ::pthread_setname_np(thread.native_handle(), name.c_str());
    // The thread is already running and must be joined or detached by the caller, since destroying
    // a joinable std::thread ends the program.
    return thread;
  } catch (const std::system_error& e) {
    return os_failure(e.code().value());
  }
}

engine_error::Result<void> touch_modified_time(const Fd& fd) {
  QS_FAULT_AS(FaultOp::write, CallKind::other);
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  // The kernel fills in its own current time, so a clock installed through set_clock has no
  // influence here.
  times[1].tv_nsec = UTIME_NOW;
  if (::futimens(fd.get(), times) != 0) return last_os_failure();
  return engine_error::success();
}

engine_error::Result<void> set_environment_variable(std::string_view name,
                                                    const std::optional<std::string>& value) {
  std::string n(name);
  if (n.empty() || n.find('=') != std::string::npos) return os_failure(EINVAL);
  // No value removes the variable, while an empty string sets it to empty. glibc does not guard a
  // getenv in one thread against a change in another, so this belongs where no other thread reads
  // the environment.
  int rc = value ? ::setenv(n.c_str(), value->c_str(), 1) : ::unsetenv(n.c_str());
  if (rc != 0) return last_os_failure();
  return engine_error::success();
}

std::string display_path(const std::filesystem::path& path) { return path.native(); }

std::string display_path_text(std::string_view path) { return std::string(path); }

std::filesystem::path temporary_directory() {
  const char* tmp = ::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as its meaning would change with the current directory.
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// Makes each missing folder from the top down: "/a/b" skips the root, then tries "/a" and "/a/b".
// New folders get `mode` less the umask, and existing ones keep theirs.
engine_error::Result<void> create_directories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    // EEXIST is accepted, so another process creating the same folder at the same moment does no
    // harm.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return last_os_failure();
  }
  // EEXIST also comes from a plain file of that name, so the end result is checked. Links are
  // followed, so a link to a folder passes.
  FileStat st = QS_TRY(stat_path(path));
  if (st.kind != FileKind::directory) return os_failure(ENOTDIR);
  return engine_error::success();
}

engine_error::Result<void> write_file(const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes) {
  // The old content is gone from the moment of the open, so a failed write leaves the file short.
  // Nothing is flushed, and a link as the final name is refused.
  Fd fd = QS_TRY(open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  return write_all(fd, bytes);
}

namespace {
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DP marks a directory whose contents have already been visited, which is when rmdir can
  // succeed. Everything else is unlinked.
  if (type == FTW_DP) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  // Zero tells nftw to go on, so an entry that cannot be removed does not stop the others from
  // being removed.
  return 0;
}
}  // namespace

void remove_tree(const std::filesystem::path& path) {
  ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

engine_error::Result<std::filesystem::path> make_private_directory(
    const std::filesystem::path& parent, std::string_view prefix) {
  QS_FAULT(FaultOp::mkdir);
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  if (pattern.find('\0') != std::string::npos) return os_failure(EINVAL);
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable, terminated
  // buffer. The folder it makes has the mode 0700.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return last_os_failure();
  return std::filesystem::path(buffer.data());
}

engine_error::Result<Fd> create_new_file(const std::filesystem::path& path) {
  // O_EXCL makes an existing name an error, a dangling link included, so the descriptor is known
  // to belong to a file this call created.
  return open_path(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

engine_error::Result<void> set_file_length(const Fd& fd, uint64_t length) {
  QS_FAULT(FaultOp::write);
  // Kept within the signed off_t; beyond it the cast would give a negative length. Growing a file
  // adds bytes that read as zeros.
  if (length > static_cast<uint64_t>(INT64_MAX)) return os_failure(EFBIG);
  for (;;) {
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) == 0) return engine_error::success();
    if (errno != EINTR) return last_os_failure();
  }
}

engine_error::Result<void> pwrite_all(const Fd& fd, std::span<const uint8_t> bytes,
                                      uint64_t offset) {
  while (!bytes.empty()) {
    QS_FAULT(FaultOp::write);
    // Written as a subtraction so that the check itself cannot wrap. Offset plus remaining length
    // stays the same on each pass, so a write that passes once is not refused halfway.
    if (offset > static_cast<uint64_t>(INT64_MAX) - bytes.size()) return os_failure(EFBIG);
    const size_t n =
        QS_TRY(written_by(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset))));
    // After an interruption `n` is 0 and the same bytes are offered again at the same offset.
    bytes = bytes.subspan(n);
    offset += n;
  }
  return engine_error::success();
}

void sleep_for(std::chrono::milliseconds duration) {
  Sleeper sleeper;
  {
    std::lock_guard lock(g_sleeper_mutex);
    // Copied out so that the lock is not held during the sleep: other threads can sleep at the
    // same time, and the sleeper may itself call set_sleeper.
    sleeper = g_sleeper;
  }
  if (sleeper) {
    sleeper(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Hands back the previous sleeper so that the caller can put it back; an empty one restores the
// real sleep.
Sleeper set_sleeper(Sleeper sleeper) {
  std::lock_guard lock(g_sleeper_mutex);
  Sleeper previous = std::move(g_sleeper);
  g_sleeper = std::move(sleeper);
  return previous;
}

std::chrono::system_clock::time_point now() {
  Clock clock;
  {
    std::lock_guard lock(g_clock_mutex);
    clock = g_clock;
  }
  // The installed clock runs outside g_clock_mutex, which leaves it free to take a lock of its
  // own, as the fake clock does.
  return clock ? clock() : std::chrono::system_clock::now();
}

Clock set_clock(Clock clock) {
  std::lock_guard lock(g_clock_mutex);
  Clock previous = std::move(g_clock);
  g_clock = std::move(clock);
  return previous;
}

// Shared with the installed functions, which a thread may still be running when the fake clock
// is taken away.
struct ScopedFakeClock::State {
  mutable std::mutex mutex;
  std::chrono::system_clock::time_point time;
};

ScopedFakeClock::ScopedFakeClock(std::chrono::system_clock::time_point start, Sleep sleep)
    : state_(std::make_shared<State>()) {
  state_->time = start;
  // The functions below capture this shared pointer and not `this`, so a copy still running in
  // another thread keeps the state alive after the fake clock is destroyed.
  std::shared_ptr<State> state = state_;
  previous_clock_ = set_clock([state] {
    std::lock_guard lock(state->mutex);
    return state->time;
  });
  if (sleep == Sleep::advances_clock) {
    previous_sleeper_ = set_sleeper([state](std::chrono::milliseconds duration) {
      std::lock_guard lock(state->mutex);
      // The fake sleep returns at once, having moved the time: after a sleep of 500 ms, now()
      // answers 500 ms later.
      state->time += duration;
    });
  }
}

ScopedFakeClock::~ScopedFakeClock() {
  // Set only if the constructor installed a sleeper. The optional is tested, not the function in
  // it: an empty function inside means the real sleep was in force and has to be restored. Nested
  // fake clocks must end in reverse order.
  if (previous_sleeper_) set_sleeper(std::move(*previous_sleeper_));
  set_clock(std::move(previous_clock_));
}

std::chrono::system_clock::time_point ScopedFakeClock::time() const {
  std::lock_guard lock(state_->mutex);
  return state_->time;
}

void ScopedFakeClock::set(std::chrono::system_clock::time_point time) {
  std::lock_guard lock(state_->mutex);
  state_->time = time;
}

void ScopedFakeClock::advance(std::chrono::system_clock::duration by) {
  std::lock_guard lock(state_->mutex);
  state_->time += by;
}

// ---- fault injection ----

ScopedFault::ScopedFault(FaultPlan plan) {
  std::lock_guard lock(g_fault_mutex);
  // Replaces whatever plan was armed and starts its counts at 0. As the destructor clears the plan
  // instead of restoring an earlier one, plans do not nest.
  g_fault = ArmedPlan{std::move(plan)};
  g_fault_armed.store(true, std::memory_order_release);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(g_fault_mutex);
  g_fault.reset();
  g_fault_armed.store(false, std::memory_order_release);
}

uint64_t ScopedFault::hits() const {
  std::lock_guard lock(g_fault_mutex);
  // Counts the calls inside the failing window, including those whose error was 0 and which
  // therefore went ahead.
  return g_fault ? g_fault->hits : 0;
}

ScopedCallCount::ScopedCallCount() {
  // Cleared before counting is switched on, so no call made after the switch is lost to the
  // clearing.
  for (auto& c : g_call_counts) c.store(0);
  g_counting.store(true);
}

ScopedCallCount::~ScopedCallCount() { g_counting.store(false); }

uint64_t ScopedCallCount::count(CallKind kind) const { return g_call_counts[static_cast<int>(kind)].load(); }

uint64_t ScopedCallCount::total() const {
  // Adds up separate loads, so while other threads are still making calls the sum is not a
  // snapshot of one moment.
  return count(CallKind::byte_read) + count(CallKind::byte_write) + count(CallKind::flush) +
         count(CallKind::file_system_sync) + count(CallKind::other);
}

}  // namespace qs::platform
