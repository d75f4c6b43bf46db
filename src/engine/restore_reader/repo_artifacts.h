// The typed reads of repository artifacts named by a file system path inside the opened
// repository folder: the path becomes a repository key, and the artifact is read through the
// reader's store (opened when the repository is encrypted). Also the image documents read that
// way: capture manifests and their mirrors, image sets, capture checkpoints and block-delta
// files, each read as an artifact of the given kind (callers pass the image-manifest kind) and
// then parsed; nothing is validated here.
//
// An operation that reads many artifacts makes one ArtifactReader and reads them all through it:
// the repository is required unlocked (its identity checked against config.json) once, and before
// each later read the identity is checked again through an IdentityWatch, which reads config.json
// again only when the file changed. Reads only; an ArtifactReader and the free functions are
// callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/artifact_kind.h"
#include "engine_error/result.h"
#include "records/image/image_capture.h"
#include "records/image/image_checkpoint.h"
#include "records/image/image_set.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore_reader::repo_artifacts {

// The path's repository-relative key: its plain names below the repository folder joined with "/".
[[nodiscard]] engine_error::Result<std::string> repository_key_for_path(
    const restore_reader::RestoreReader& reader, const std::filesystem::path& path);

// The typed reads of one operation. Making it runs the unlock requirement
// (restore_reader::require_unlocked) once; its failure is the failure of every read, so a locked
// encrypted repository never reaches the store. Each read first checks the identity through the
// operation's IdentityWatch: a repository whose configuration changed since it was opened fails
// the read with the identity check's own error. One store serves every read. Borrows the reader,
// which must outlive it.
class ArtifactReader {
 public:
  explicit ArtifactReader(const restore_reader::RestoreReader& reader);

  const restore_reader::RestoreReader& reader() const { return identity_.reader(); }
  // The unlock requirement's outcome.
  const engine_error::Result<void>& unlocked() const { return unlocked_; }
  // The artifact's whole bytes.
  [[nodiscard]] engine_error::Result<std::vector<uint8_t>> read(crypto::ArtifactKind kind,
                                                                const std::filesystem::path& path) const;

 private:
  restore_reader::IdentityWatch identity_;
  engine_error::Result<void> unlocked_;
  std::optional<store::RepositoryStore> store_;  // when unlocked
};

// One read through an ArtifactReader of its own.
[[nodiscard]] engine_error::Result<std::vector<uint8_t>> read_typed_artifact(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path);

// Parse failure: "could not parse image manifest {}: {}" (the name, the parser's text).
[[nodiscard]] engine_error::Result<records::image_records::ImageCaptureManifest>
read_image_capture_manifest(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                            const std::filesystem::path& path, std::string_view name);
// Parse failure: "could not parse image set {}: {}".
[[nodiscard]] engine_error::Result<records::image_records::ImageSetManifest>
read_image_set_manifest(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                        const std::filesystem::path& path, std::string_view name);
// Parse failure: "could not parse image checkpoint {}: {}".
[[nodiscard]] engine_error::Result<records::image_records::ImageCaptureCheckpoint>
read_image_capture_checkpoint(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                              const std::filesystem::path& path, std::string_view name);
// Parse failure: "could not parse image checkpoint delta {}: {}".
[[nodiscard]] engine_error::Result<std::vector<records::image_records::ImageCheckpointBlockDelta>>
read_image_checkpoint_deltas(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                             const std::filesystem::path& path, std::string_view name);

// The text a parser failure contributes to a "could not parse ..." sentence.
std::string parser_text(const engine_error::EngineError& error);

}  // namespace qs::restore_reader::repo_artifacts
