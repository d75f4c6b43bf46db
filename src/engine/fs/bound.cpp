#include "fs/bound.h"

#include <vector>

#include "util/format.h"

namespace qs::bound {

namespace {

constexpr const char* k_no_anchor = "Repository path has no existing directory anchor.";
constexpr const char* k_anchor_not_directory = "Repository creation anchor {} is not one real directory.";
constexpr const char* k_escaped_anchor = "Repository directory escaped its bound creation anchor.";
constexpr const char* k_non_normal = "Repository directory contains a non-normal component.";

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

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

Result<CreationAnchor> find_existing_anchor(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (;;) {
    auto st = platform::stat_path_nofollow(current);
    if (st.ok()) {
      if (st->kind != platform::FileKind::directory) {
        return EngineError::message(fmt(k_anchor_not_directory, current.native()));
      }
      break;
    }
    if (!st.error().is_io_not_found()) return std::move(st).take_error();
    std::filesystem::path parent = current.parent_path();
    if (!current.has_relative_path() || parent.empty() || parent == current) {
      return EngineError::message(k_no_anchor);
    }
    current = parent;
  }
  platform::Fd fd = QS_TRY(confined_fs::open_directory_no_reparse(current));
  return CreationAnchor{current, BoundDirectory(current, std::move(fd))};
}

Result<BoundDirectory> check_creation_anchor(const CreationAnchor& anchor,
                                             const std::filesystem::path& target,
                                             confined_fs::Create create) {
  auto relative = strip_path_prefix(target, anchor.path);
  if (!relative) return EngineError::message(k_escaped_anchor);
  for (const auto& part : *relative) {
    if (part == ".") continue;
    if (part == ".." || part.has_root_path()) return EngineError::message(k_non_normal);
  }
  return confined_fs::open_confined_subdirectory(anchor.directory, *relative, create);
}

Result<std::optional<RootIdentity>> bind_root_identity(const std::filesystem::path& path) {
  auto st = platform::stat_path_nofollow(path);
  if (!st.ok()) {
    if (st.error().is_io_not_found()) return std::optional<RootIdentity>();
    return std::move(st).take_error();
  }
  platform::Fd fd = QS_TRY(confined_fs::open_directory_no_reparse(path));
  RootIdentity identity = QS_TRY(directory_identity(fd));
  return std::optional<RootIdentity>(identity);
}

Result<RootIdentity> directory_identity(const platform::Fd& dir) {
  platform::FileStat st = QS_TRY(platform::stat_fd(dir));
  return RootIdentity{st.dev, st.ino};
}

}  // namespace qs::bound
