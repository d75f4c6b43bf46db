/*
 * Opens, creates, renames and deletes entries relative to an open directory, so that links and
 * moved parents do not lead an operation elsewhere. Functions taking a BoundDirectory check the
 * child name and then pass its descriptor to those taking a platform::Fd. Directory and file opens
 * turn a link or wrong kind of object into an invalid_input error, while other system errors
 * mostly pass through unchanged. Renames and deletes go through the retry helpers of local_fs. A
 * parent flush is done in two steps, flush_parent_directory first and
 * reconcile_parent_directory_flush on its result.
 */
#include "fs/confined_fs.h"

#include <fcntl.h>

#include <cerrno>

#include "fs/local_fs.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::fs {

// The copy has its own descriptor, so the two objects can be closed independently while referring
// to the same directory.
engine_error::Result<BoundDirectory> BoundDirectory::duplicate() const {
  platform::Fd copy = QS_TRY(platform::duplicate(fd_));
  return BoundDirectory(path_, std::move(copy));
}

namespace confined_fs {

namespace {

namespace msg {
constexpr const char* not_one_component = "confined child name must be one normal path component";
constexpr const char* nul_in_component = "path component contains a NUL byte";
constexpr const char* component_too_long = "path component is too long";
constexpr const char* not_a_directory = "directory component is a reparse point or non-directory";
constexpr const char* not_a_file = "file component is a reparse point or non-file";
constexpr const char* not_a_security_target =
    "security target is a reparse point or unsupported file type";
constexpr const char* create_directory_failed =
    "could not create descriptor-relative traversal directory '{}': {}";
constexpr const char* created_not_a_directory =
    "descriptor-relative traversal directory '{}' was not one real directory: {}";
constexpr const char* non_normal_in_path = "confined path contains a non-normal component";
constexpr const char* rename_source_moved = "rename source no longer names the open file";
constexpr const char* clone_failed =
    "the bound parent-directory handle could not be cloned for reconciliation";
constexpr const char* flush_uncertain =
    "artifact was committed at {}, but parent-directory durability is uncertain after sync "
    "failed ({}) and its reconciliation retry failed ({})";
constexpr const char* folder_is_link =
    "Repository prefix {} is a link or reparse point. Refusing a listing that could escape the repository.";
}  // namespace msg

constexpr size_t k_max_component_units = 32767;

engine_error::EngineError invalid(const char* message) {
  return engine_error::EngineError::io_message(engine_error::IoErrorKind::invalid_input, message);
}

// Keeps the kind when an error is wrapped in a new message, so that callers can still test for it;
// an error that is not an I/O error becomes other.
engine_error::IoErrorKind kind_of(const engine_error::EngineError& error) {
  const engine_error::IoError* io = error.io_error();
  return io != nullptr ? io->kind() : engine_error::IoErrorKind::other;
}

// A backslash counts as an ordinary character, as it does in Linux file names. NUL is not looked
// for here but in open_child_handle.
bool is_normal_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A link met where a directory is wanted fails with ELOOP (O_NOFOLLOW), any other
// non-directory with ENOTDIR; both are the directory check's refusal.
engine_error::Result<platform::Fd> open_directory_row(const platform::Fd& dir,
                                                      std::string_view name) {
  auto fd = open_child_handle(dir, name, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) {
    // Only these two codes are translated. A missing directory keeps its own error, which
    // open_or_create_child_directory relies on to decide whether to create.
    int e = platform::os_error(fd.error());
    if (e == ELOOP || e == ENOTDIR) return invalid(msg::not_a_directory);
  }
  return fd;
}

}  // namespace

std::string io_text(const engine_error::EngineError& error) {
  if (const engine_error::IoError* io = error.io_error()) return io->to_string();
  return error.to_string();
}

engine_error::Result<void> check_child_name(std::string_view name) {
  if (!is_normal_component(name)) return invalid(msg::not_one_component);
  return engine_error::success();
}

// Checks only for NUL and length. Names with "/" and the names "." and ".." are not refused here,
// so a caller with an unchecked name must call check_child_name first.
engine_error::Result<platform::Fd> open_child_handle(const platform::Fd& dir, std::string_view name,
                                                     int flags, mode_t mode) {
  // A system call takes the name as a C string and would stop at the NUL, so "a\0b" would open
  // "a".
  if (name.find('\0') != std::string_view::npos) return invalid(msg::nul_in_component);
  if (name.size() > k_max_component_units) return invalid(msg::component_too_long);
  return platform::open_at(dir, name, flags, mode);
}

engine_error::Result<platform::Fd> open_child_directory(const platform::Fd& dir,
                                                        std::string_view name) {
  return open_directory_row(dir, name);
}

engine_error::Result<platform::Fd> open_child_directory_attributes(const platform::Fd& dir,
                                                                   std::string_view name) {
  // A read-only directory descriptor suffices for futimens, fchmod and fchown on Linux.
  return open_directory_row(dir, name);
}

engine_error::Result<platform::Fd> create_child_directory(const platform::Fd& dir,
                                                          std::string_view name, mode_t mode) {
  auto made = platform::mkdir_at(dir, name, mode);
  if (!made.ok()) {
    // The kind of the mkdir failure is carried into the new error because
    // open_or_create_child_directory tests it for "already exists" to recognise a lost race.
    return engine_error::EngineError::io_message(
        kind_of(made.error()), util::fmt(msg::create_directory_failed, name, io_text(made.error())));
  }
  auto fd = open_directory_row(dir, name);
  // A zero code marks an error that did not come straight from the system, such as the refusal in
  // open_directory_row. That one is wrapped to name the folder; a real system error is returned as
  // it is.
  if (!fd.ok() && platform::os_error(fd.error()) == 0) {
    return engine_error::EngineError::io_message(
        kind_of(fd.error()), util::fmt(msg::created_not_a_directory, name, io_text(fd.error())));
  }
  return fd;
}

// Tries to open first and creates only on absence. The flag in the result is true only when this
// call made the folder, which tells the caller whether the parent needs a flush.
engine_error::Result<OpenedChildDirectory> open_or_create_child_directory(const platform::Fd& dir,
                                                                          std::string_view name,
                                                                          Create create,
                                                                          mode_t mode) {
  auto opened = open_child_directory(dir, name);
  if (opened.ok()) return OpenedChildDirectory{std::move(opened).value(), false};
  // A link or file under this name is not absence, so it ends here as an error even when creation
  // is allowed.
  if (create == Create::no || !opened.error().is_io_not_found()) {
    return std::move(opened).take_error();
  }
  auto created = create_child_directory(dir, name, mode);
  if (created.ok()) return OpenedChildDirectory{std::move(created).value(), true};
  if (!created.error().is_io_already_exists()) {
    return std::move(created).take_error();
  }
  // Another process made it between our open and our create: use theirs.
  platform::Fd again = QS_TRY(open_child_directory(dir, name));
  return OpenedChildDirectory{std::move(again), false};
}

// Walks down one component at a time, each opened relative to the directory opened just before it.
// An empty relative path, or one of "." alone, gives a new descriptor for the start directory
// itself.
engine_error::Result<BoundDirectory> open_confined_subdirectory(
    const BoundDirectory& start, const std::filesystem::path& relative, Create create,
    mode_t mode) {
  // The whole path is checked before anything is opened or created, so a bad component near the
  // end leaves no folders behind. "a/./b/" gives "a" and "b"; "a/../b" is refused.
  std::vector<std::string> components;
  for (const auto& part : relative) {
    std::string s = part.native();
    if (s.empty() || s == ".") continue;  // an empty piece is a trailing separator
    if (!is_normal_component(s) || part.has_root_directory()) return invalid(msg::non_normal_in_path);
    components.push_back(std::move(s));
  }
  if (relative.has_root_path()) return invalid(msg::non_normal_in_path);

  // This path is only the label of the returned directory; the opening itself uses descriptors.
  std::filesystem::path target = start.path();
  for (const auto& c : components) target /= c;

  if (create == Create::no && !components.empty()) {
    // One resolution in the kernel that refuses links and escapes on the whole way. Only a
    // plain absence is answered from it; any other refusal is found again step by step below,
    // which names the exact component check that failed.
    std::filesystem::path joined;
    for (const auto& c : components) joined /= c;
    auto fd = platform::open_beneath(start.fd(), joined, O_RDONLY | O_DIRECTORY);
    if (fd.ok()) return BoundDirectory(target, std::move(fd).value());
    if (platform::os_error(fd.error()) == ENOENT) return std::move(fd).take_error();
  }

  // A duplicate is used so that the caller's start directory stays open and unchanged when current
  // is replaced in the loop.
  platform::Fd current = QS_TRY(platform::duplicate(start.fd()));
  std::filesystem::path current_path = start.path();
  for (const auto& c : components) {
    // With Create::yes, folders made before a later failure remain; nothing here removes them.
    OpenedChildDirectory child = QS_TRY(open_or_create_child_directory(current, c, create, mode));
    // Only a folder that received a new entry has anything to make durable.
    if (child.created) QS_CHECK(local_fs::flush_directory_best_effort(current));
    // Must follow the flush, which needs the parent's descriptor that this line replaces.
    current = std::move(child.fd);
    current_path /= c;
  }
  return BoundDirectory(current_path, std::move(current));
}

engine_error::Result<platform::Fd> open_child_file(const platform::Fd& dir, std::string_view name,
                                                   Access access, Disposition disposition) {
  // Without O_NONBLOCK, opening a FIFO would block until another process opened its other end. For
  // regular files the flag makes no practical difference.
  int flags = O_NONBLOCK;
  switch (access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::read_write: flags |= O_RDWR; break;
  }
  // With O_EXCL an existing name fails, even if it is a link that points nowhere, so an existing
  // file is never opened as new.
  if (disposition == Disposition::create_new) flags |= O_CREAT | O_EXCL;
  // The mode is used only when a file is created, and the process umask is taken from it.
  auto fd = open_child_handle(dir, name, flags, 0666);
  if (!fd.ok()) {
    int e = platform::os_error(fd.error());
    // ELOOP: a link; EISDIR: a directory opened for writing; ENXIO: a FIFO or socket that
    // cannot be opened for writing without a peer.
    if (e == ELOOP || e == EISDIR || e == ENXIO) return invalid(msg::not_a_file);
    return fd;
  }
  // A successful open is not enough: a FIFO or a directory can be opened for reading without
  // error. Asking the descriptor, not the name, checks the object that will really be used.
  platform::FileStat st = QS_TRY(platform::stat_fd(*fd));
  if (st.kind != platform::FileKind::regular) return invalid(msg::not_a_file);
  return fd;
}

// Needs no check of the kind afterwards, because O_CREAT with O_EXCL succeeds only by making a new
// regular file.
engine_error::Result<platform::Fd> create_new_child_file(const platform::Fd& dir, std::string_view name) {
  auto fd = open_child_handle(dir, name, O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL, 0666);
  if (!fd.ok()) {
    int e = platform::os_error(fd.error());
    if (e == ELOOP || e == EISDIR || e == ENXIO) return invalid(msg::not_a_file);
  }
  return fd;
}

engine_error::Result<platform::Fd> open_child_file_for_read(const BoundDirectory& dir,
                                                            std::string_view name) {
  // Refuses "..", "." and names with a slash, which the open below would otherwise pass on.
  QS_CHECK(check_child_name(name));
  return open_child_file(dir.fd(), name, Access::read, Disposition::open_existing);
}

engine_error::Result<platform::Fd> create_temp_child(const platform::Fd& dir,
                                                     std::string_view name) {
  // Linux has no "not content indexed" attribute; nothing further to set.
  return open_child_file(dir, name, Access::write, Disposition::create_new);
}

// Unlike open_child_file this accepts directories as well as regular files. The open is read-only,
// so a directory does not fail with EISDIR and needs no case of its own.
engine_error::Result<platform::Fd> open_security_target(const platform::Fd& dir,
                                                        std::string_view name) {
  auto fd = open_child_handle(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    int e = platform::os_error(fd.error());
    if (e == ELOOP || e == ENXIO) return invalid(msg::not_a_security_target);
    return fd;
  }
  platform::FileStat st = QS_TRY(platform::stat_fd(*fd));
  if (st.kind != platform::FileKind::regular && st.kind != platform::FileKind::directory) {
    return invalid(msg::not_a_security_target);
  }
  return fd;
}

// Looks at the entry without opening it, so it needs no read permission on the object and has no
// effect on it. Absence is returned as the value missing, not as an error.
engine_error::Result<DirectoryEntryKind> inspect_child_entry(const platform::Fd& dir,
                                                             std::string_view name) {
  // The same two checks as in open_child_handle, repeated because this function does not go
  // through it.
  if (name.find('\0') != std::string_view::npos) return invalid(msg::nul_in_component);
  if (name.size() > k_max_component_units) return invalid(msg::component_too_long);
  auto st = platform::stat_at_nofollow(dir, name);
  if (!st.ok()) {
    if (st.error().is_io_not_found()) return DirectoryEntryKind::missing;
    return std::move(st).take_error();
  }
  switch (st->kind) {
    case platform::FileKind::regular: return DirectoryEntryKind::regular_file;
    case platform::FileKind::directory: return DirectoryEntryKind::directory;
    case platform::FileKind::symlink:
    case platform::FileKind::other: break;
  }
  // Covers more than links: a FIFO, socket or device is reported as reparse_point too.
  return DirectoryEntryKind::reparse_point;
}

// The rename itself works on names, so the open handle serves only to prove that source_name still
// refers to the expected file.
engine_error::Result<void> rename_handle(const platform::Fd& source_dir,
                                         std::string_view source_name, const platform::Fd& handle,
                                         const platform::Fd& destination_dir,
                                         std::string_view new_name, Replace replace) {
  platform::FileStat open_file = QS_TRY(platform::stat_fd(handle));
  // Not following links matters here: a link put in place of the file has its own inode and fails
  // the comparison, even if it points at that file.
  platform::FileStat named = QS_TRY(platform::stat_at_nofollow(source_dir, source_name));
  if (open_file.dev != named.dev || open_file.ino != named.ino) {
    return engine_error::EngineError::io_message(engine_error::IoErrorKind::other, msg::rename_source_moved);
  }
  return platform::rename_at(source_dir, source_name, destination_dir, new_name, replace);
}

// Source and target names both lie in the destination directory, so the open file must already be
// there, as a temporary file beside its final name would be.
engine_error::Result<void> rename_open_handle(std::string_view source_name,
                                              const platform::Fd& handle,
                                              const BoundDirectory& destination,
                                              std::string_view new_name, Replace replace) {
  QS_CHECK(check_child_name(source_name));
  QS_CHECK(check_child_name(new_name));
  return local_fs::run_with_retries(local_fs::k_retry_attempts,
                                    [&]() -> engine_error::Result<void> {
                                      // The identity check is inside the retried function, so it
                                      // is made again before each new attempt.
                                      return rename_handle(destination.fd(), source_name, handle,
                                                           destination.fd(), new_name, replace);
                                    });
}

// Compares no identities: whatever holds source_name at that moment is moved. Where an open handle
// to the file is at hand, rename_open_handle gives the stronger check.
engine_error::Result<void> rename_child(const BoundDirectory& source, std::string_view source_name,
                                        const BoundDirectory& destination,
                                        std::string_view new_name, Replace replace) {
  QS_CHECK(check_child_name(source_name));
  QS_CHECK(check_child_name(new_name));
  return local_fs::run_with_retries(
      local_fs::k_retry_attempts, [&]() -> engine_error::Result<void> {
        return platform::rename_at(source.fd(), source_name, destination.fd(), new_name, replace);
      });
}

engine_error::Result<void> delete_child(const BoundDirectory& dir, std::string_view name) {
  QS_CHECK(check_child_name(name));
  return local_fs::delete_child_with_retries(dir.fd(), name);
}

// Reports a failed flush in the returned state and not as an error, since the change to the
// directory has already been made. The state must then be given to
// reconcile_parent_directory_flush, which decides the final result.
ParentFlushState flush_parent_directory(const std::filesystem::path& object_path,
                                        const platform::Fd& dir) {
  // The duplicate lets the later retry work even if the caller has closed dir by then.
  auto copy = platform::duplicate(dir);
  auto flushed = local_fs::flush_directory_best_effort(dir);
  ParentFlushState state;
  if (flushed.ok()) return state;
  state.flushed = false;
  state.object_path = object_path;
  state.error = std::move(flushed).take_error();
  // If the duplicate could not be made it stays unset, and the reconciliation answers with the
  // clone_failed text unless no_retry_needed is set.
  if (copy.ok()) state.duplicate = std::move(copy).value();
  return state;
}

// Turns the state into a result: success if the first flush or one retry worked, otherwise an
// error that holds both failures. Call it once per state, because the retry uses up the duplicate
// and flushed is not updated.
engine_error::Result<void> reconcile_parent_directory_flush(ParentFlushState& state) {
  if (state.flushed) return engine_error::success();
  engine_error::Result<void> retry = engine_error::success();
  if (state.duplicate.valid()) {
    retry = local_fs::flush_directory_best_effort(state.duplicate);
    state.duplicate.reset();
  } else if (state.no_retry_needed) {
    // Reached only when there is no duplicate; a valid duplicate is always tried, whatever this
    // flag says.
    return engine_error::success();
  } else {
    retry = engine_error::EngineError::io_message(engine_error::IoErrorKind::other, msg::clone_failed);
  }
  if (retry.ok()) return engine_error::success();
  engine_error::EngineError first =
      state.error ? *state.error : engine_error::EngineError::io_message(engine_error::IoErrorKind::other, "");
  // The kind is that of the first failure; the retry's failure appears only in the text.
  return engine_error::EngineError::io_message(
      kind_of(first), util::fmt(msg::flush_uncertain, state.object_path.native(), io_text(first), io_text(retry.error())));
}

engine_error::Result<platform::Fd> open_directory_no_reparse(const std::filesystem::path& path) {
  // An O_PATH open reads no data and has no side effects, whatever the object is; only once it
  // is known to be a real directory is it opened for use.
  platform::Fd probe = QS_TRY(platform::open_path(path, O_PATH | O_NOFOLLOW));
  // With O_PATH and O_NOFOLLOW together, a link as the last component is itself opened, so its
  // kind shows here and it is refused.
  platform::FileStat st = QS_TRY(platform::stat_fd(probe));
  if (st.kind != platform::FileKind::directory) return invalid(msg::not_a_directory);
  // An O_PATH descriptor cannot be read from. Opening "." relative to it gives a usable descriptor
  // for the same directory without resolving the path a second time, so a swap in between has no
  // effect.
  return platform::open_at(probe, ".", O_RDONLY | O_DIRECTORY);
}

// Has three outcomes: the open folder, nothing when it does not exist, or an error. A link on the
// way is always an error, so that a caller does not mistake it for an empty or absent folder.
engine_error::Result<std::optional<platform::Fd>> open_repository_folder(
    const std::filesystem::path& repository, std::string_view relative) {
  platform::Fd root = QS_TRY(platform::open_path(repository, O_RDONLY | O_DIRECTORY));
  auto folder = platform::open_beneath(root, std::filesystem::path(relative), O_RDONLY | O_DIRECTORY);
  if (folder.ok()) return std::optional<platform::Fd>(std::move(folder).value());
  // Built ahead because two places below return it. The folder name is escaped, as it goes into a
  // message.
  const engine_error::EngineError link = engine_error::EngineError::message(
      util::fmt(msg::folder_is_link, util::text::escape_quoted(relative)));
  if (platform::os_error(folder.error()) == ELOOP) return link;
  // A link met with O_DIRECTORY can also answer ENOTDIR, which counts as not found: look at the
  // components themselves before calling the folder absent.
  std::filesystem::path prefix = repository;
  // Looks at each prefix in turn: for "a/b" first "a", then "a/b", both below the repository. The
  // first one that cannot be examined ends the walk, and the code of the failed open then decides.
  for (const auto& part : std::filesystem::path(relative)) {
    prefix /= part;
    auto st = platform::stat_path_nofollow(prefix);
    if (!st.ok()) break;
    if (st->kind == platform::FileKind::symlink) return link;
    // A file or other object standing in the way returns the error of the open, so it is not
    // reported as an absent folder.
    if (st->kind != platform::FileKind::directory) return std::move(folder).take_error();
  }
  // Only ENOENT counts as absent; a refusal such as EACCES stays an error.
  if (platform::os_error(folder.error()) == ENOENT) return std::optional<platform::Fd>();
  return std::move(folder).take_error();
}

}  // namespace confined_fs
}  // namespace qs::fs
