// The image documents of one run over the restore chains of many backups (a verification of
// every image set): each capture manifest is read and validated once and its mirror read and
// compared once, however many chains it belongs to; image sets come from those the run loaded.
// Every answer, failure included, is the answer of the matching function of image_manifests.h for
// the same files, which are taken not to change during the run.
//
// Memory: after a chain is resolved only that chain's captures are kept (and those asked for
// since), so the run holds about one chain's captures, which resolving that chain needs at once
// anyway. Backups come in set order, where a chain is mostly the chain before it plus one capture,
// so each capture is read once; a chain that takes up captures dropped earlier reads them again.
//
// Owned by the run and used on its thread. Pointers it hands out stay valid until the next
// resolve_restore_chain; the artifact reader and the sets it is given must outlive it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_manifests.h"
#include "restore_reader/repo_artifacts.h"

namespace qs::image_manifests {

class ImageDocuments {
 public:
  // Every set is read when it is first asked for.
  explicit ImageDocuments(const restore_reader::repo_artifacts::ArtifactReader& artifacts);
  // `sets` as load_all_image_sets gave them; a set among them is not read again.
  ImageDocuments(const restore_reader::repo_artifacts::ArtifactReader& artifacts,
                 const std::vector<ImageSetManifest>& sets);
  ImageDocuments(const ImageDocuments&) = delete;
  ImageDocuments& operator=(const ImageDocuments&) = delete;

  const restore_reader::repo_artifacts::ArtifactReader& artifacts() const { return artifacts_; }

  // As load_capture_manifest.
  [[nodiscard]] engine_error::Result<const ImageCaptureManifest*> capture_manifest(std::string_view backup_id);
  // As load_capture_manifest_with_mirror.
  [[nodiscard]] engine_error::Result<const ImageCaptureManifest*> capture_manifest_with_mirror(
      std::string_view backup_id);
  // As load_image_set; nullptr when the set's file does not exist.
  [[nodiscard]] engine_error::Result<const ImageSetManifest*> image_set(std::string_view set_id);
  // As resolve_image_restore_chain. Afterwards only the captures of `manifest`'s chain are kept.
  [[nodiscard]] engine_error::Result<ImageCaptureManifest> resolve_restore_chain(
      const ImageCaptureManifest& manifest);

 private:
  struct Capture {
    engine_error::Result<ImageCaptureManifest> manifest;
    std::optional<engine_error::Result<void>> mirror;  // once it has been checked
  };
  Capture& capture(std::string_view backup_id);

  // The chain resolved last, while it ends in the capture kept for its target.
  struct LastChain {
    const ImageSetManifest* set = nullptr;
    dependencies::RestoreChain chain;
  };

  const restore_reader::repo_artifacts::ArtifactReader& artifacts_;
  std::map<std::string, const ImageSetManifest*, std::less<>> loaded_sets_;
  std::map<std::string, std::optional<ImageSetManifest>, std::less<>> read_sets_;
  std::map<std::string, Capture, std::less<>> captures_;
  std::optional<LastChain> last_chain_;
};

}  // namespace qs::image_manifests
