// The typed read of one repository artifact named by a file system path inside the opened
// repository folder: the path becomes a repository key, and the artifact is read through the
// reader's store (opened when the repository is encrypted). Reads only; no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/artifact_kind.h"
#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"

namespace qs::restore_reader::repo_artifacts {

// The path's repository-relative key: its plain names below the repository folder joined with "/".
[[nodiscard]] engine_error::Result<std::string> repository_key_for_path(
    const restore_reader::RestoreReader& reader, const std::filesystem::path& path);

// The artifact's whole bytes; a locked encrypted repository is refused before the store is asked.
[[nodiscard]] engine_error::Result<std::vector<uint8_t>> read_typed_artifact(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path);

}  // namespace qs::restore_reader::repo_artifacts
