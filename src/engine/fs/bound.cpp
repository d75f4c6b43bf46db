/*
 * Finds and opens the directories a repository is bound to, and reads files beneath them.
 * find_existing_anchor climbs to the nearest existing directory and holds it open;
 * check_creation_anchor later descends from that descriptor to a target below it. The identity
 * functions give the device and inode pair by which a caller can tell whether a directory is still
 * the same one.
 */
#include "fs/bound.h"

#include <algorithm>
#include <vector>

#include "util/format.h"

namespace qs::fs::bound {

namespace {

// The least free room offered to each read.
constexpr size_t k_read_step = 65536;
// Caps the first allocation at 1 GiB, so a huge reported size cannot by itself demand that much
// memory.
constexpr uint64_t k_max_size_hint = uint64_t{1} << 30;
namespace msg {
constexpr const char* no_anchor = "Repository path has no existing directory anchor.";
constexpr const char* anchor_not_directory = "Repository creation anchor {} is not one real directory.";
constexpr const char* escaped_anchor = "Repository directory escaped its bound creation anchor.";
constexpr const char* non_normal = "Repository directory contains a non-normal component.";
}  // namespace msg

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    // Path iteration yields an empty last element for "/a/b/"; dropping it makes that path equal
    // to "/a/b".
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

// Whole components are compared, so "/repo" is no prefix of "/repo2". Equal paths give an empty
// path, which differs from no result.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
  auto whole = components(path);
  auto front = components(base);
  if (front.size() > whole.size()) return std::nullopt;
  for (size_t i = 0; i < front.size(); ++i) {
    if (whole[i] != front[i]) return std::nullopt;
  }
  std::filesystem::path rest;
  for (size_t i = front.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

engine_error::Result<CreationAnchor> find_existing_anchor(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (;;) {
    auto st = platform::stat_path_nofollow(current);
    if (st.ok()) {
      // The first name that exists ends the climb. A link or a file there is an error and is not
      // stepped over.
      if (st->kind != platform::FileKind::directory) {
        return engine_error::EngineError::message(
            util::fmt(msg::anchor_not_directory, current.native()));
      }
      break;
    }
    // Only absence leads on to the parent; a failure such as denied permission is returned at
    // once.
    if (!st.error().is_io_not_found()) return std::move(st).take_error();
    std::filesystem::path parent = current.parent_path();
    // Ends the climb at the root, and also for a relative path such as "repo", whose parent is
    // empty.
    if (!current.has_relative_path() || parent.empty() || parent == current) {
      return engine_error::EngineError::message(msg::no_anchor);
    }
    current = parent;
  }
  platform::Fd fd = QS_TRY(confined_fs::open_directory_no_reparse(current));
  return CreationAnchor{current, BoundDirectory(current, std::move(fd))};
}

engine_error::Result<BoundDirectory> check_creation_anchor(const CreationAnchor& anchor,
                                                           const std::filesystem::path& target,
                                                           confined_fs::Create create) {
  // This comparison is on the text of the paths alone; links are dealt with by the descent below.
  auto relative = strip_path_prefix(target, anchor.path);
  if (!relative) return engine_error::EngineError::message(msg::escaped_anchor);
  for (const auto& part : *relative) {
    if (part == ".") continue;
    if (part == ".." || part.has_root_path())
      return engine_error::EngineError::message(msg::non_normal);
  }
  return confined_fs::open_confined_subdirectory(anchor.directory, *relative, create);
}

engine_error::Result<std::optional<RootIdentity>> bind_root_identity(
    const std::filesystem::path& path) {
  auto st = platform::stat_path_nofollow(path);
  if (!st.ok()) {
    // Absence is an answer here, not an error. A directory that vanishes after this check makes
    // the open below fail instead.
    if (st.error().is_io_not_found()) return std::optional<RootIdentity>();
    return std::move(st).take_error();
  }
  platform::Fd fd = QS_TRY(confined_fs::open_directory_no_reparse(path));
  // The identity comes from the open descriptor, so it belongs to the very directory that was
  // opened.
  RootIdentity identity = QS_TRY(directory_identity(fd));
  return std::optional<RootIdentity>(identity);
}

engine_error::Result<RootIdentity> directory_identity(const platform::Fd& dir) {
  platform::FileStat st = QS_TRY(platform::stat_fd(dir));
  return RootIdentity{st.dev, st.ino};
}

engine_error::Result<std::vector<uint8_t>> read_to_end(const platform::Fd& file,
                                                       uint64_t size_hint) {
  std::vector<uint8_t> out;
  // The size is only a hint for the first allocation; the read goes on to the real end.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, k_max_size_hint)) + 1);
  size_t total = 0;
  for (;;) {
    // Grows when less than one step is free, and takes in capacity already allocated. With a hint
    // of 100 the first buffer is 65536 bytes.
    if (out.size() - total < k_read_step) out.resize(std::max(total + k_read_step, out.capacity()));
    size_t got = QS_TRY(platform::read(file, std::span<uint8_t>(out.data() + total, out.size() - total)));
    if (got == 0) break;
    total += got;
  }
  // Cuts off the part of the buffer that no read has filled.
  out.resize(total);
  return out;
}

engine_error::Result<std::vector<uint8_t>> read_child_bytes(const BoundDirectory& dir,
                                                            std::string_view name) {
  platform::Fd file = QS_TRY(confined_fs::open_child_file_for_read(dir, name));
  // Asks the open descriptor for the size, so the hint and the content come from the same file.
  platform::FileStat st = QS_TRY(platform::stat_fd(file));
  return read_to_end(file, st.size);
}

}  // namespace qs::fs::bound
