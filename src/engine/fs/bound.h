// bound: the directories a repository folder is bound to.
//
// A `CreationAnchor` is the nearest existing ancestor of a repository root (the root itself
// when it exists), held open for the life of its owner; every descent to a folder beneath the
// root starts from a duplicate of its descriptor, so a root moved or replaced by path cannot
// redirect it. A `RootIdentity` is the (device, inode) pair of the root directory, compared on
// every use to notice a replaced or remounted root.
//
// Thread safety: the functions keep no state. A CreationAnchor may be read from several threads
// at once; its descriptor is only ever duplicated, never used for a relative open directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"

namespace qs::fs::bound {

struct RootIdentity {
  uint64_t volume_serial_number = 0;  // st_dev
  uint64_t file_index = 0;            // st_ino
  bool operator==(const RootIdentity&) const = default;
};

struct CreationAnchor {
  std::filesystem::path path;
  BoundDirectory directory;
};

// `path` with `base` removed from its front, compared component by component; nothing when
// `base` is not a prefix. Empty components (a trailing separator) are ignored on both sides.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base);

// The nearest existing ancestor of `path` (itself included), which must be a real directory.
engine_error::Result<CreationAnchor> find_existing_anchor(const std::filesystem::path& path);
// Opens `target` beneath the anchor by descriptor-relative descent, creating missing folders
// with Create::yes.
engine_error::Result<BoundDirectory> check_creation_anchor(const CreationAnchor& anchor,
                                                           const std::filesystem::path& target,
                                                           confined_fs::Create create);
// The identity of the real directory at `path`; nothing when the path does not exist.
engine_error::Result<std::optional<RootIdentity>> bind_root_identity(
    const std::filesystem::path& path);
engine_error::Result<RootIdentity> directory_identity(const platform::Fd& dir);

// The whole content of the regular file `name` in `dir`, opened relative to its descriptor.
engine_error::Result<std::vector<uint8_t>> read_child_bytes(const BoundDirectory& dir,
                                                            std::string_view name);

// Reads an open file from its current position to its end; `size_hint` sizes the first
// allocation (capped), the read itself goes to the real end.
engine_error::Result<std::vector<uint8_t>> read_to_end(const platform::Fd& file,
                                                       uint64_t size_hint);

}  // namespace qs::fs::bound
