#include "store/repo_store/local_object.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

namespace qs::store::repo_store {

namespace {

engine_error::EngineError not_a_file() {
  return engine_error::EngineError::io(engine_error::IoError::with_message(
      engine_error::IoErrorKind::invalid_input, "file component is a reparse point or non-file"));
}

}  // namespace

engine_error::Result<std::optional<platform::Fd>> open_local_object(const RepositoryStore& store,
                                                                    std::string_view key) {
  std::optional<std::filesystem::path> path = local_path_for_key(store, key);
  if (!path) return std::optional<platform::Fd>();
  // The store's folder is the path less one component per piece of the key (the backend splits
  // keys at both separators).
  std::filesystem::path folder = *path;
  size_t pieces = 0;
  for (size_t start = 0; start <= key.size();) {
    size_t end = key.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) ++pieces;
    start = end + 1;
  }
  for (size_t i = 0; i < pieces; ++i) folder = folder.parent_path();
  const std::filesystem::path relative = path->lexically_relative(folder);
  if (pieces == 0 || relative.empty() || *relative.begin() == "..") return std::optional<platform::Fd>();
  platform::Fd root = QS_TRY(platform::open_path(folder, O_RDONLY | O_DIRECTORY));
  // Non-blocking, so a FIFO is refused below instead of waited on; a regular file reads the same.
  auto opened = platform::open_beneath(root, relative, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) {
    if (platform::os_error(opened.error()) == ELOOP) return not_a_file();
    return std::move(opened).take_error();
  }
  platform::Fd file = std::move(opened).value();
  platform::FileStat st = QS_TRY(platform::stat_fd(file));
  if (st.kind != platform::FileKind::regular) return not_a_file();
  return std::optional<platform::Fd>(std::move(file));
}

}  // namespace qs::store::repo_store
