/*
 * Answers whether a path lies on a network file system, and binds the restore root and the folders
 * beneath it to open directories. A root is bound first, created from its nearest existing
 * ancestor when it is missing and creation is allowed. Each folder is then reduced to a relative
 * path of plain names and opened through the bound root, not by its full path. When an open fails,
 * the paths are looked at again, only to word the error.
 */
#include "restore_target/dirs.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "fs/local_fs.h"
#include "platform/platform.h"
#include "restore_target/path_text.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_target {

// The nearest existing ancestor answers for a folder that does not exist yet: with only /mnt/share
// present, /mnt/share/a/b gets the answer of /mnt/share. A failed file system query counts as not
// a network.
bool is_network_location(const std::filesystem::path& path) {
  std::string text = util::text::to_valid_utf8(path.string());
  if (text.starts_with("\\\\") || text.starts_with("//")) return true;
  if (!path.is_absolute()) return false;
  if (std::string_view plain = path.native(); path_text::is_plain_path_text(plain)) {
    // Up on the text: a parse per level would cost a deep path the square of its depth. A text
    // too long to be looked at is passed over; its look would answer nothing but the length.
    for (std::string_view current = plain;;) {
      // The length test comes first, so an overlong text goes straight to its parent without a
      // system call.
      if (current.size() < PATH_MAX && platform::stat_text(current).ok()) {
        auto network = platform::is_network_file_system(std::filesystem::path(current));
        return network.ok() && *network;
      }
      std::string_view parent = path_text::parent_text(current);
      if (parent == current || parent.empty()) return false;
      current = parent;
    }
  }
  // A path that is not plain text is climbed by parsing it. The parent of "/" is "/" itself, so
  // the comparison with the parent ends the loop.
  std::filesystem::path current = path;
  while (true) {
    auto st = platform::stat_path(current);
    if (st.ok()) {
      auto network = platform::is_network_file_system(current);
      return network.ok() && *network;
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

namespace dirs {

namespace {

namespace msg {
constexpr std::string_view outside_root = "restore directory {} is outside the restore target root {}";
constexpr std::string_view unsupported_component = "restore directory {} contains an unsupported path component";
constexpr std::string_view link = "restore directory is a symlink or reparse point: {}";
constexpr std::string_view not_directory = "restore directory is not a directory: {}";
constexpr std::string_view not_bound = "restore directory {} could not be bound without following links: {}";
constexpr std::string_view no_anchor = "restore root has no existing directory anchor";
constexpr std::string_view escaped_anchor = "restore root escaped its creation anchor";
}  // namespace msg

// An empty path passes, as it has no parts to refuse. One ".." anywhere refuses the whole path, so
// "a/../b" fails even though it would stay below the root.
bool only_normal_names(const std::filesystem::path& relative) {
  if (relative.has_root_path()) return false;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == ".." || s.find('\0') != std::string::npos) return false;
  }
  return true;
}

std::string error_text(const engine_error::EngineError& error) {
  return error.is_io() ? fs::confined_fs::io_text(error) : error.to_string();
}

// The root is looked at after the failure, so a link is named only if it is still there. Otherwise
// the original error is kept in the text.
engine_error::EngineError explain_bind_failure(const std::filesystem::path& root,
                                               const engine_error::EngineError& error) {
  auto own = platform::stat_path_nofollow(root);
  if (own.ok() && own->kind == platform::FileKind::symlink)
    return engine_error::EngineError::message(util::fmt(msg::link, root.string()));
  return engine_error::EngineError::message(
      util::fmt(msg::not_bound, root.string(), error_text(error)));
}

}  // namespace

// Links are searched for first, because an open that demands a directory and does not follow links
// can report a link as ENOTDIR too; testing the code first would lose the link's path.
engine_error::EngineError diagnose_directory_failure(const std::filesystem::path& root_path,
                                                     const std::filesystem::path& folder,
                                                     const engine_error::EngineError& error) {
  std::string root_key = path_key(root_path);
  const bool plain = path_text::is_plain_path_text(folder.native()) && path_text::is_plain_path_text(root_path.native());
  // Returns the deepest match from the folder up to, but not including, the root: for /r and
  // /r/a/b it looks at /r/a/b, then /r/a. Levels that cannot be looked at, such as missing ones,
  // are passed over.
  auto walk = [&](auto&& found) -> std::optional<std::filesystem::path> {
    if (plain) {
      // On the text, and from the deepest folder whose path can be looked at at all: a longer
      // text is refused by the system unread, and parsing each level would cost each its depth.
      std::string_view current = folder.native();
      while (current.size() >= PATH_MAX) current = path_text::parent_text(current);
      while (!current.empty() && current != root_path.native()) {
        std::filesystem::path at{std::string(current)};
        auto st = platform::stat_path_nofollow(at);
        if (st.ok() && found(*st)) return at;
        std::string_view parent = path_text::parent_text(current);
        if (parent == current) break;
        current = parent;
      }
      return std::nullopt;
    }
    std::filesystem::path current = folder;
    // Compared by key here, since the text of a path that is not plain may spell the root
    // differently.
    while (!current.empty() && path_key(current) != root_key) {
      auto st = platform::stat_path_nofollow(current);
      if (st.ok() && found(*st)) return current;
      std::filesystem::path parent = current.parent_path();
      if (parent == current) break;
      current = parent;
    }
    return std::nullopt;
  };
  if (auto link = walk([](const platform::FileStat& st) { return st.kind == platform::FileKind::symlink; })) {
    return engine_error::EngineError::message(util::fmt(msg::link, link->string()));
  }
  if (platform::os_error(error) == ENOTDIR)
    return engine_error::EngineError::message(util::fmt(msg::not_directory, folder.string()));
  // The message names the requested folder even when the thing in the way is one of its parents: a
  // file at /r/a is reported as /r/a/b.
  if (walk([](const platform::FileStat& st) {
        return st.kind != platform::FileKind::directory && st.kind != platform::FileKind::symlink;
      })) {
    return engine_error::EngineError::message(util::fmt(msg::not_directory, folder.string()));
  }
  return engine_error::EngineError::message(
      util::fmt(msg::not_bound, folder.string(), error_text(error)));
}

engine_error::Result<fs::BoundDirectory> bind_restore_root(const std::filesystem::path& root,
                                                           fs::confined_fs::Create create) {
  // Not following links makes a dangling link count as existing, so it is not taken for a missing
  // root to be created.
  auto own = platform::stat_path_nofollow(root);
  if (own.ok()) {
    // Links in the root's own path are resolved before the open, which gets the resolved path.
    std::filesystem::path canonical = QS_TRY(platform::canonical_path(root));
    auto fd = fs::confined_fs::open_directory_no_reparse(canonical);
    if (!fd.ok()) return explain_bind_failure(root, fd.error());
    return fs::BoundDirectory(canonical, std::move(fd).value());
  }
  // Only a root that was not found goes on to creation; another failure, such as denied access, is
  // returned unchanged.
  if (create == fs::confined_fs::Create::no || !own.error().is_io_not_found()) return std::move(own).take_error();
  std::filesystem::path absolute = QS_TRY(fs::local_fs::absolute_path(root));
  std::filesystem::path candidate = absolute;
  std::filesystem::path canonical;
  // Climbs to the nearest ancestor that resolves: for /data/x/y with only /data present, candidate
  // ends as /data and x/y is left to create.
  while (true) {
    auto found = platform::canonical_path(candidate);
    if (found.ok()) {
      canonical = std::move(found).value();
      break;
    }
    if (!found.error().is_io_not_found()) return std::move(found).take_error();
    std::filesystem::path parent = candidate.parent_path();
    if (parent == candidate || parent.empty())
      return engine_error::EngineError::message(std::string(msg::no_anchor));
    candidate = parent;
  }
  auto fd = fs::confined_fs::open_directory_no_reparse(canonical);
  if (!fd.ok()) return explain_bind_failure(candidate, fd.error());
  // Measured against candidate, not canonical: if /data is a link, its resolved path need not be a
  // prefix of absolute.
  auto part = relative_below(absolute, candidate);
  if (!part) return engine_error::EngineError::message(std::string(msg::escaped_anchor));
  if (!only_normal_names(*part))
    return engine_error::EngineError::message(util::fmt(msg::unsupported_component, root.string()));
  fs::BoundDirectory anchor(canonical, std::move(fd).value());
  auto made = fs::confined_fs::open_confined_subdirectory(
      anchor, *part, fs::confined_fs::Create::yes, k_restored_folder_mode);
  if (!made.ok()) return diagnose_directory_failure(candidate, absolute, made.error());
  return made;
}

// Works on the paths alone and opens nothing.
engine_error::Result<std::filesystem::path> restore_folder_relative(
    const std::filesystem::path& root_path, const std::filesystem::path& folder) {
  auto relative = relative_below(folder, root_path);
  if (!relative)
    return engine_error::EngineError::message(
        util::fmt(msg::outside_root, folder.string(), root_path.string()));
  if (!only_normal_names(*relative))
    return engine_error::EngineError::message(util::fmt(msg::unsupported_component, folder.string()));
  return *relative;
}

// `root_path` and `root` must stand for the same folder: the path is used for the check and the
// error text, the bound directory for the open. With Create::no a missing folder also fails
// through the diagnosis, so the caller gets a message and not the original I/O error.
engine_error::Result<fs::BoundDirectory> open_restore_directory(
    const std::filesystem::path& root_path, const fs::BoundDirectory& root,
    const std::filesystem::path& folder, fs::confined_fs::Create create) {
  std::filesystem::path relative = QS_TRY(restore_folder_relative(root_path, folder));
  auto opened = fs::confined_fs::open_confined_subdirectory(
      root, relative, create, k_restored_folder_mode);
  if (!opened.ok()) return diagnose_directory_failure(root_path, folder, opened.error());
  return opened;
}

}  // namespace dirs
}  // namespace qs::restore_target
