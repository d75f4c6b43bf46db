// confined_fs: file operations confined beneath an open directory.
//
// Every open, create, rename and delete here names exactly one child of a directory for which
// the caller holds a descriptor (a `BoundDirectory`) and never follows a symbolic link. Anything
// that is neither a regular file nor a real directory (a symbolic link, FIFO, device or socket)
// counts as a reparse point: it is refused where a file or directory is wanted, and files are
// opened non-blocking and checked with fstat before use, so a FIFO planted in a repository is
// refused at once, never waited on.
//
// The repository backend, the object store, the restore target and the settings folder all rest
// on these primitives. Failures are `Io` EngineErrors with the errno of the failing call, or with
// a message of their own and a kind (mostly invalid input for refused objects).
//
// Thread safety: the functions keep no state and may be called from any thread. A
// `BoundDirectory` is owned by one user at a time; child operations on it from several threads
// are fine because they only read its descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "platform/platform.h"

namespace qs::fs {

// A directory's path with an open descriptor on it, obtained without following a symbolic
// link. The path is used for messages and for naming children; the descriptor is what every
// child operation is relative to. Owns the descriptor; movable, not copyable.
class BoundDirectory {
 public:
  BoundDirectory(std::filesystem::path path, platform::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::filesystem::path& path() const { return path_; }
  const platform::Fd& fd() const { return fd_; }
  // Another BoundDirectory on the same directory (a duplicated descriptor).
  engine_error::Result<BoundDirectory> duplicate() const;

 private:
  std::filesystem::path path_;
  platform::Fd fd_;
};

namespace confined_fs {

enum class Create { no, yes };
using platform::Replace;

enum class DirectoryEntryKind { regular_file, directory, reparse_point, missing };

enum class Access { read, write, read_write };
enum class Disposition { open_existing, create_new };

// Refuses anything but one normal path component with "confined child name must be one normal
// path component" (invalid input).
engine_error::Result<void> check_child_name(std::string_view name);

// The one relative open every row below uses: `name` relative to `dir` with O_NOFOLLOW and
// O_CLOEXEC added to `flags`. A NUL in the name: "path component contains a NUL byte"; more than
// 32,767 bytes: "path component is too long".
engine_error::Result<platform::Fd> open_child_handle(const platform::Fd& dir, std::string_view name,
                                                     int flags, mode_t mode = 0);

engine_error::Result<platform::Fd> open_child_directory(const platform::Fd& dir,
                                                        std::string_view name);
// New folders get `mode` (less the umask); restored folders pass 0700.
engine_error::Result<platform::Fd> create_child_directory(const platform::Fd& dir,
                                                          std::string_view name,
                                                          mode_t mode = 0777);
struct OpenedChildDirectory {
  platform::Fd fd;
  bool created = false;
};
engine_error::Result<OpenedChildDirectory> open_or_create_child_directory(const platform::Fd& dir,
                                                                          std::string_view name,
                                                                          Create create,
                                                                          mode_t mode = 0777);
// Descends from `start` through `relative` one component at a time; with Create::yes missing
// directories are made with `mode` (and each containing directory flushed).
engine_error::Result<BoundDirectory> open_confined_subdirectory(
    const BoundDirectory& start, const std::filesystem::path& relative, Create create,
    mode_t mode = 0777);
// A child directory opened so that its attributes and times can be changed.
engine_error::Result<platform::Fd> open_child_directory_attributes(const platform::Fd& dir,
                                                                   std::string_view name);
// A regular child file. Create-new never opens an existing name (O_EXCL).
engine_error::Result<platform::Fd> open_child_file(const platform::Fd& dir, std::string_view name,
                                                   Access access, Disposition disposition);
// A new regular file for writing (O_CREAT | O_EXCL): an existing entry of any kind, a link
// included, fails with EEXIST. What the create opened is the file it made, so it
// is not looked at again (open_child_file's create-new costs an fstat more).
engine_error::Result<platform::Fd> create_new_child_file(const platform::Fd& dir, std::string_view name);
engine_error::Result<platform::Fd> open_child_file_for_read(const BoundDirectory& dir,
                                                            std::string_view name);
// A new file for writing (the temporary file of a commit).
engine_error::Result<platform::Fd> create_temp_child(const platform::Fd& dir,
                                                     std::string_view name);
// A regular file or real directory opened to change its ownership and permissions.
engine_error::Result<platform::Fd> open_security_target(const platform::Fd& dir,
                                                        std::string_view name);
engine_error::Result<DirectoryEntryKind> inspect_child_entry(const platform::Fd& dir,
                                                             std::string_view name);

// Renames the open file `handle`, named `source_name` in `source_dir`, to `new_name` in
// `destination_dir`; one attempt. The name must still denote the open file, so that what moves
// is what the caller wrote. Without replacing, an existing destination is an already-exists
// error.
engine_error::Result<void> rename_handle(const platform::Fd& source_dir,
                                         std::string_view source_name, const platform::Fd& handle,
                                         const platform::Fd& destination_dir,
                                         std::string_view new_name, Replace replace);
// rename_handle under the retry schedule; the source lies in `destination`'s directory.
engine_error::Result<void> rename_open_handle(std::string_view source_name,
                                              const platform::Fd& handle,
                                              const BoundDirectory& destination,
                                              std::string_view new_name, Replace replace);
// Renames a child by name under the retry schedule.
engine_error::Result<void> rename_child(const BoundDirectory& source, std::string_view source_name,
                                        const BoundDirectory& destination,
                                        std::string_view new_name, Replace replace);
// The name check, then local_fs::delete_child_with_retries.
engine_error::Result<void> delete_child(const BoundDirectory& dir, std::string_view name);

// The outcome of flushing the directory that received a committed object.
struct ParentFlushState {
  bool flushed = true;
  std::filesystem::path object_path;    // for messages
  std::optional<engine_error::EngineError> error;     // the flush error when not flushed
  platform::Fd duplicate;               // a second descriptor for the retry; may be absent
  bool no_retry_needed = false;
};
ParentFlushState flush_parent_directory(const std::filesystem::path& object_path,
                                        const platform::Fd& dir);
// Retries an unflushed state once; consumes the state's duplicate.
engine_error::Result<void> reconcile_parent_directory_flush(ParentFlushState& state);

// Opens a directory by path; the final component must be a real directory, not a link.
engine_error::Result<platform::Fd> open_directory_no_reparse(const std::filesystem::path& path);

// A folder beneath a repository folder that is listed on the local file system (`objects`,
// `images`, `images/manifests`), opened without passing through a link in any component:
// nothing when it does not exist; a link anywhere on the way is refused with "Repository prefix
// {} is a link or reparse point. Refusing a listing that could escape the repository." (the
// relative path quoted); any other failure is its Io error.
engine_error::Result<std::optional<platform::Fd>> open_repository_folder(
    const std::filesystem::path& repository, std::string_view relative);

// The text of an I/O error without the "io error: " frame, for sentences that quote it.
std::string io_text(const engine_error::EngineError& error);

}  // namespace confined_fs
}  // namespace qs::fs
