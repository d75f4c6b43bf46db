// The local listing of the image folders beneath a repository, which never passes through a link.
// (The typed reads of the image documents are in restore_reader/repo_artifacts.h.)
//
// No state between calls; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "platform/platform.h"

namespace qs::image_manifests {

struct FolderEntry {
  std::string name;          // the raw name
  platform::FileKind kind;   // as listed, links not followed
};

// The entries of a folder beneath the repository, in listing order; nothing when the folder
// does not exist. A link on the way is refused (confined_fs::open_repository_folder).
[[nodiscard]] engine_error::Result<std::optional<std::vector<FolderEntry>>> list_repository_folder(
    const std::filesystem::path& repository, std::string_view relative);

}  // namespace qs::image_manifests
