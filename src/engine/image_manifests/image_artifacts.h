// Typed reads of the image documents kept in a repository: capture manifests and their mirrors,
// image sets, capture checkpoints and block-delta files. Each is read as a repository artifact of
// the given kind (callers pass the image-manifest kind), so in an encrypted repository it is
// opened from its sealed form, and then parsed; nothing is validated here.
//
// Also the local listing of the image folders, which never passes through a link.
//
// No state between calls; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/artifact_kind.h"
#include "engine_error/result.h"
#include "platform/platform.h"
#include "records/image_capture.h"
#include "records/image_checkpoint.h"
#include "records/image_set.h"
#include "restore_reader/restore_reader.h"

namespace qs::image_manifests::repo_artifacts {

// Parse failure: "could not parse image manifest {}: {}" (the name, the parser's text).
[[nodiscard]] engine_error::Result<records::image_records::ImageCaptureManifest>
read_image_capture_manifest(const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
                            const std::filesystem::path& path, std::string_view name);
// Parse failure: "could not parse image set {}: {}".
[[nodiscard]] engine_error::Result<records::image_records::ImageSetManifest>
read_image_set_manifest(const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
                        const std::filesystem::path& path, std::string_view name);
// Parse failure: "could not parse image checkpoint {}: {}".
[[nodiscard]] engine_error::Result<records::image_records::ImageCaptureCheckpoint>
read_image_capture_checkpoint(const restore_reader::RestoreReader& reader,
                              crypto::ArtifactKind kind, const std::filesystem::path& path,
                              std::string_view name);
// Parse failure: "could not parse image checkpoint delta {}: {}".
[[nodiscard]] engine_error::Result<std::vector<records::image_records::ImageCheckpointBlockDelta>>
read_image_checkpoint_deltas(const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
                             const std::filesystem::path& path, std::string_view name);

}  // namespace qs::image_manifests::repo_artifacts

namespace qs::image_manifests {

struct FolderEntry {
  std::string name;          // the raw name
  platform::FileKind kind;   // as listed, links not followed
};

// The entries of a folder beneath the repository, in listing order; nothing when the folder
// does not exist. A link on the way is refused (confined_fs::open_repository_folder).
[[nodiscard]] engine_error::Result<std::optional<std::vector<FolderEntry>>> list_repository_folder(
    const std::filesystem::path& repository, std::string_view relative);

// The text a parser failure contributes to a "could not parse ..." sentence.
std::string parser_text(const engine_error::EngineError& error);

}  // namespace qs::image_manifests
