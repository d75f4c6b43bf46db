#include "store/bound/object_directories.h"

#include <algorithm>

#include "fs/local_fs.h"
#include "fs/bound.h"
#include "store/object_store.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::bound {

namespace {

constexpr const char* k_no_anchor = "object directory has no existing creation anchor";
constexpr const char* k_anchor_not_directory = "object creation anchor {} is not one real directory";
constexpr const char* k_escaped_anchor = "object directory escaped its bound creation anchor";
constexpr const char* k_short_stored_name = "object stored name {} is too short to name its shard folders";


// The nearest existing ancestor of an absolute path, the path itself included, read without
// following links.
Result<std::filesystem::path> find_creation_anchor(const std::filesystem::path& absolute) {
  std::filesystem::path candidate = absolute;
  for (;;) {
    auto st = platform::stat_path_nofollow(candidate);
    if (st.ok()) {
      if (st->kind != platform::FileKind::directory) {
        return EngineError::message(fmt(k_anchor_not_directory, candidate.native()));
      }
      return candidate;
    }
    if (!st.error().is_io_not_found()) return std::move(st).take_error();
    std::filesystem::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return EngineError::message(k_no_anchor);
    candidate = std::move(parent);
  }
}

}  // namespace

Result<BoundDirectory> open_bound_directory(const std::filesystem::path& path, confined_fs::Create create) {
  if (create == confined_fs::Create::no) {
    platform::Fd fd = QS_TRY(confined_fs::open_directory_no_reparse(path));
    return BoundDirectory(path, std::move(fd));
  }
  std::filesystem::path absolute = QS_TRY(local_fs::absolute_path(path));
  std::filesystem::path anchor_path = QS_TRY(find_creation_anchor(absolute));
  platform::Fd anchor_fd = QS_TRY(confined_fs::open_directory_no_reparse(anchor_path));
  BoundDirectory anchor(anchor_path, std::move(anchor_fd));
  auto rest = strip_path_prefix(absolute, anchor_path);
  if (!rest) return EngineError::message(k_escaped_anchor);
  return confined_fs::open_confined_subdirectory(anchor, *rest, confined_fs::Create::yes);
}

Result<BoundDirectory> open_object_shard_directory(const store::ObjectStore& store,
                                                   std::string_view stored_name,
                                                   confined_fs::Create create) {
  if (stored_name.size() < 4) {
    return confined_fs::io_message(IoErrorKind::invalid_input,
                                   fmt(k_short_stored_name, text::escape_quoted(stored_name)));
  }
  BoundDirectory root = QS_TRY(open_bound_directory(store.objects_root, create));
  std::filesystem::path shard = std::filesystem::path(std::string(stored_name.substr(0, 2))) /
                                std::string(stored_name.substr(2, 2));
  return confined_fs::open_confined_subdirectory(root, shard, create);
}

}  // namespace qs::bound
