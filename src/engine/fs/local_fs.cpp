#include "fs/local_fs.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>


namespace qs::fs::local_fs {

namespace {

constexpr int k_replace_attempts = 8;
constexpr std::chrono::milliseconds k_first_delay{5};
constexpr std::chrono::milliseconds k_max_delay{250};

engine_error::IoErrorKind kind_of(const engine_error::EngineError& error) {
  const engine_error::IoError* io = error.io_error();
  return io != nullptr ? io->kind() : engine_error::IoErrorKind::other;
}

}  // namespace

std::chrono::milliseconds retry_delay(int repetition) {
  std::chrono::milliseconds delay = k_first_delay;
  for (int i = 0; i < repetition && delay < k_max_delay; ++i) delay *= 2;
  return std::min(delay, k_max_delay);
}

bool is_retryable(const engine_error::EngineError& error) {
  int e = platform::os_error(error);
  return e == EBUSY || e == ETXTBSY;
}

engine_error::Result<void> run_with_retries(
    int max_attempts, const std::function<engine_error::Result<void>()>& attempt) {
  for (int made = 1;; ++made) {
    engine_error::Result<void> outcome = attempt();
    if (outcome.ok() || !is_retryable(outcome.error()) || made >= max_attempts) return outcome;
    platform::sleep_for(retry_delay(made - 1));
  }
}

engine_error::Result<void> delete_child_posix(const platform::Fd& dir, std::string_view name) {
  auto removed = platform::unlink_at(dir, name, platform::UnlinkKind::file);
  if (removed.ok()) return removed;
  int e = platform::os_error(removed.error());
  // unlink refuses directories (EISDIR on Linux, EPERM by POSIX); an empty one goes with
  // AT_REMOVEDIR.
  if (e == EISDIR || e == EPERM) {
    auto st = platform::stat_at_nofollow(dir, name);
    if (st.ok() && st->kind == platform::FileKind::directory) {
      return platform::unlink_at(dir, name, platform::UnlinkKind::directory);
    }
  }
  return removed;
}

engine_error::Result<void> delete_child_with_retries(const platform::Fd& dir,
                                                     std::string_view name) {
  return run_with_retries(k_retry_attempts, [&] { return delete_child_posix(dir, name); });
}

engine_error::Result<void> flush_file(const platform::Fd& file) {
  auto synced = platform::fsync(file);
  if (!synced.ok() && kind_of(synced.error()) == engine_error::IoErrorKind::unsupported)
    return engine_error::success();
  return synced;
}

engine_error::Result<void> flush_directory_best_effort(const platform::Fd& dir) {
  auto synced = platform::fsync(dir);
  if (synced.ok()) return synced;
  switch (platform::os_error(synced.error())) {
    case EINVAL: case EROFS: case ENOTSUP: case ENOSYS: return engine_error::success();
    default: return synced;
  }
}

engine_error::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) {
    return engine_error::EngineError::io_message(engine_error::IoErrorKind::invalid_input,
                                                 "cannot make an empty path absolute");
  }
  if (path.native().find('\0') != std::string::npos) {
    return engine_error::EngineError::io_message(engine_error::IoErrorKind::invalid_input,
                                                 "file API path contains a NUL character");
  }
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) absolute = QS_TRY(platform::current_directory()) / path;
  absolute = absolute.lexically_normal();
  // "/a/b/" names the same folder as "/a/b"; without the trailing separator its parent is "/a".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

namespace {

// Appends "/" and `names` to `text`.
void append_names(std::string& text, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    text += '/';
    text += name;
  }
}

}  // namespace

engine_error::Result<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The same refusals as absolute_path.
  if (text.empty() || text.find('\0') != std::string::npos) return absolute_path(path);
  std::vector<std::string_view> pieces;
  size_t last_up = std::string::npos;  // the index in `pieces` of the last ".."
  for (size_t start = 0; start <= text.size();) {
    const size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") last_up = pieces.size();
    pieces.push_back(piece);
  }
  // The resolved part, "" for the root; a folder's path as the system gives it (no link in it)
  // once a ".." was taken: the current directory is one such.
  std::string head;
  if (text.front() != '/') head = QS_TRY(platform::current_directory()).native();
  if (head == "/") head.clear();
  // The names after `head` not yet resolved, and the first of them known to be missing: the
  // folders from it down will be made, so a ".." beneath one undoes it without a look.
  std::vector<std::string_view> pending;
  size_t first_missing = std::string::npos;
  auto undo_last = [&]() {
    pending.pop_back();
    if (pending.size() == first_missing) first_missing = std::string::npos;
  };
  for (size_t i = 0; last_up != std::string::npos && i <= last_up; ++i) {
    if (pieces[i] != "..") {
      pending.push_back(pieces[i]);
      continue;
    }
    if (first_missing != std::string::npos) {
      undo_last();
      continue;
    }
    if (pending.empty()) {
      // `head` holds no link: its parent is the text before its last name (the root's is itself).
      head.resize(std::min(head.size(), head.rfind('/')));
      continue;
    }
    std::string asked = head;
    append_names(asked, pending);
    asked += "/..";
    auto resolved = platform::canonical_path(asked);
    if (resolved.ok()) {
      head = std::move(resolved).value().native();
      if (head == "/") head.clear();
      pending.clear();
      continue;
    }
    if (!resolved.error().is_io_not_found()) return std::move(resolved).take_error();
    // The first name that is not there at all; a link that leads nowhere is there, and the
    // system's answer stands.
    std::string at = head;
    for (size_t n = 0; n < pending.size(); ++n) {
      at += '/';
      at += pending[n];
      auto st = platform::stat_path_nofollow(at);
      if (st.ok()) continue;
      if (!st.error().is_io_not_found()) return std::move(st).take_error();
      first_missing = n;
      break;
    }
    if (first_missing == std::string::npos) return std::move(resolved).take_error();
    undo_last();
  }
  std::string out = std::move(head);
  append_names(out, pending);
  for (size_t i = last_up == std::string::npos ? 0 : last_up + 1; i < pieces.size(); ++i) {
    out += '/';
    out += pieces[i];
  }
  // push_back, not assigning "/": g++ 12 takes the assignment for a copy that may overlap.
  if (out.empty()) out.push_back('/');
  return std::filesystem::path(std::move(out));
}

PathUse probe_path_in_use(const std::filesystem::path& path) {
  auto st = platform::stat_path_nofollow(path);
  if (st.ok() || st.error().is_io_not_found()) return PathUse::not_in_use;
  return PathUse::undetermined;
}

engine_error::Result<void> replace_file_with_retries(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination) {
  engine_error::Result<void> last = engine_error::success();
  for (int attempt = 0; attempt < k_replace_attempts; ++attempt) {
    std::filesystem::path from = QS_TRY(absolute_path(source));
    std::filesystem::path to = QS_TRY(absolute_path(destination));
    last = platform::rename_path(from, to);
    if (last.ok()) return last;
    int e = platform::os_error(last.error());
    bool retry = is_retryable(last.error());
    if (!retry && (e == EACCES || e == EPERM)) {
      retry = probe_path_in_use(from) == PathUse::in_use ||
              probe_path_in_use(to) == PathUse::in_use;
    }
    if (!retry) return last;
    platform::sleep_for(retry_delay(attempt));
  }
  return last;
}

}  // namespace qs::fs::local_fs
