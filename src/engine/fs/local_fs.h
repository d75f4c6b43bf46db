// local_fs: flushing, deleting with retries, making paths absolute, and the replace-by-rename
// of a whole file used by the settings store.
//
// Thread safety: no state; callable from any thread. The retry loops block the calling thread
// while they sleep (through platform::sleep_for).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine_error/result.h"
#include "platform/platform.h"

namespace qs::fs::local_fs {

// ---- the retry schedule of deletes and renames ----

inline constexpr int k_retry_attempts = 48;
// The sleep before repetition number `repetition` (0-based): 5 ms doubling, capped at 250 ms.
std::chrono::milliseconds retry_delay(int repetition);
// A failure worth repeating: the file is busy (EBUSY, ETXTBSY), where another system would
// report a sharing or lock violation.
bool is_retryable(const engine_error::EngineError& error);
// Runs `attempt` up to `max_attempts` times while it fails with a retryable error, sleeping by
// the schedule between attempts; answers the last outcome.
engine_error::Result<void> run_with_retries(
    int max_attempts, const std::function<engine_error::Result<void>()>& attempt);

// Removes one name from `dir` at once, whatever still holds it open: a file, a symbolic link
// itself, or an empty directory. One attempt.
engine_error::Result<void> delete_child_posix(const platform::Fd& dir, std::string_view name);
// delete_child_posix under the retry schedule; a missing child is a not-found error.
engine_error::Result<void> delete_child_with_retries(const platform::Fd& dir,
                                                     std::string_view name);

// fsync of a file; a file system that cannot sync (unsupported) counts as success.
engine_error::Result<void> flush_file(const platform::Fd& file);
// fsync of a directory; also success for the errors file systems commonly give for directories
// (EINVAL, EROFS, ENOTSUP, ENOSYS). Any other failure is returned.
engine_error::Result<void> flush_directory_best_effort(const platform::Fd& dir);

// The absolute form of a path: joined to the current directory and with "." and ".." removed
// lexically. An empty path fails with "cannot make an empty path absolute" (invalid input).
// Lexical, so it never looks at the file system; a ".." that follows a link is taken by the
// system to the parent of where the link leads, which resolve_path below follows.
engine_error::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);
// The absolute form of a path as the system resolves it, written plainly ('/'-separated names,
// no empty or "." piece, no trailing separator): joined to the current directory, and each ".."
// taken where the system takes it. Among existing folders a ".." goes to the parent of the
// folder it follows as the system finds it, beyond a link too; beneath a folder that does not
// exist yet (one to be made) it undoes that folder. A path without ".." is only joined and
// tidied, its links kept as written. A ".." the system cannot take (beneath a file or a link that
// leads nowhere, in a folder it may not search) fails as the system fails; an empty path fails as
// absolute_path does.
engine_error::Result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

enum class PathUse { not_in_use, in_use, undetermined };
// Whether another process holds a path open in a way that blocks renaming it. Linux never lets
// an open file block a rename or delete, so an existing or missing path is not in use; a path
// that cannot be inspected for another reason is undetermined.
PathUse probe_path_in_use(const std::filesystem::path& path);

// Renames `source` over `destination`, with at most 8 attempts for a busy file.
engine_error::Result<void> replace_file_with_retries(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

}  // namespace qs::fs::local_fs
