/*
 * Turns a folder path, or an object's stored name, into an open directory descriptor from which
 * later reads and creations start. A call with Create::yes first walks up the path to a folder
 * that exists, binds that one, then descends again and creates what is missing. The shard lookup
 * builds on the same binding for the objects root and descends two more levels from it. No state
 * is kept between calls, and a failed step returns its error at once.
 */
#include "store/bound/object_directories.h"

#include <algorithm>

#include "fs/local_fs.h"
#include "fs/bound.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::store::bound {

namespace {

namespace msg {
constexpr const char* no_anchor = "object directory has no existing creation anchor";
constexpr const char* anchor_not_directory = "object creation anchor {} is not one real directory";
constexpr const char* escaped_anchor = "object directory escaped its bound creation anchor";
constexpr const char* short_stored_name = "object stored name {} is too short to name its shard folders";
}  // namespace msg

// The nearest existing ancestor of an absolute path, the path itself included, read without
// following links.
engine_error::Result<std::filesystem::path> find_creation_anchor(
    const std::filesystem::path& absolute) {
  // Climbs one parent at a time while the path is missing. For /a/b/c with just /a present, it
  // tries c, then b, and returns /a.
  std::filesystem::path candidate = absolute;
  for (;;) {
    auto st = platform::stat_path_nofollow(candidate);
    if (st.ok()) {
      // A link counts as existing here because it is not followed, so even a dangling link is
      // refused instead of being skipped for a higher parent.
      if (st->kind != platform::FileKind::directory) {
        return engine_error::EngineError::message(
            util::fmt(msg::anchor_not_directory, candidate.native()));
      }
      return candidate;
    }
    // Just "not found" justifies climbing; a permission or device error says nothing about whether
    // the folder exists.
    if (!st.error().is_io_not_found()) return std::move(st).take_error();
    std::filesystem::path parent = candidate.parent_path();
    // The file system root is its own parent, so without this test the loop would never end.
    if (parent.empty() || parent == candidate)
      return engine_error::EngineError::message(msg::no_anchor);
    candidate = std::move(parent);
  }
}

}  // namespace

engine_error::Result<fs::BoundDirectory> open_bound_directory(const std::filesystem::path& path,
                                                              fs::confined_fs::Create create) {
  if (create == fs::confined_fs::Create::no) {
    platform::Fd fd = QS_TRY(fs::confined_fs::open_directory_no_reparse(path));
    return fs::BoundDirectory(path, std::move(fd));
  }
  std::filesystem::path absolute = QS_TRY(fs::local_fs::absolute_path(path));
  std::filesystem::path anchor_path = QS_TRY(find_creation_anchor(absolute));
  platform::Fd anchor_fd = QS_TRY(fs::confined_fs::open_directory_no_reparse(anchor_path));
  fs::BoundDirectory anchor(anchor_path, std::move(anchor_fd));
  // With anchor /data and path /data/repo/objects, the remainder is repo/objects, the part that
  // the descent opens or creates.
  auto rest = fs::bound::strip_path_prefix(absolute, anchor_path);
  if (!rest) return engine_error::EngineError::message(msg::escaped_anchor);
  return fs::confined_fs::open_confined_subdirectory(anchor, *rest, fs::confined_fs::Create::yes);
}

engine_error::Result<fs::BoundDirectory> open_object_shard_directory(
    const std::filesystem::path& objects_root, std::string_view stored_name, fs::confined_fs::Create create) {
  // Checked before the substr calls, since a name under two characters would make the second one
  // throw, and two or three characters would give an empty or short folder name.
  if (stored_name.size() < 4) {
    return engine_error::EngineError::io_message(
        engine_error::IoErrorKind::invalid_input,
        util::fmt(msg::short_stored_name, util::text::escape_quoted(stored_name)));
  }
  fs::BoundDirectory root = QS_TRY(open_bound_directory(objects_root, create));
  // A stored name starting with ab12 leads to the folder ab/12 beneath the root.
  std::filesystem::path shard = std::filesystem::path(std::string(stored_name.substr(0, 2))) /
                                std::string(stored_name.substr(2, 2));
  return fs::confined_fs::open_confined_subdirectory(root, shard, create);
}

}  // namespace qs::store::bound
