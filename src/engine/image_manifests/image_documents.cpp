/*
 * Caches capture manifests, mirror checks and image sets while many restore chains are resolved
 * one after another. resolve_restore_chain finds the set, builds the chain by extending the
 * previous one or from scratch through capture_manifest_with_mirror, and composes the result. It
 * then drops the captures outside the chain and remembers the chain only if its pointers remain
 * valid.
 */
#include "image_manifests/image_documents.h"

#include <utility>

#include "hashing/keyed_text.h"
#include "util/format.h"

namespace qs::image_manifests {

namespace {
namespace msg {
constexpr const char* set_missing = "image set {} is missing for {} image {}";
}  // namespace msg
}  // namespace

ImageDocuments::ImageDocuments(const restore_reader::repo_artifacts::ArtifactReader& artifacts)
    : artifacts_(artifacts) {}

ImageDocuments::ImageDocuments(const restore_reader::repo_artifacts::ArtifactReader& artifacts,
                               const std::vector<ImageSetManifest>& sets)
    : artifacts_(artifacts) {
  // Only pointers into the caller's vector are stored, so it must not be resized or changed during
  // the run. The first of two sets with the same id wins.
  for (const ImageSetManifest& set : sets) loaded_sets_.try_emplace(set.set_id, &set);
}

ImageDocuments::Capture& ImageDocuments::capture(std::string_view backup_id) {
  auto found = captures_.find(backup_id);
  if (found == captures_.end()) {
    // The result is stored even when the load failed, so later requests get the same error without
    // another read. Adding to the map leaves references to its other entries valid, which a chain
    // under construction relies on.
    found = captures_.emplace(std::string(backup_id), Capture{load_capture_manifest(artifacts_, backup_id), {}})
                .first;
  }
  return found->second;
}

engine_error::Result<const ImageCaptureManifest*> ImageDocuments::capture_manifest(std::string_view backup_id) {
  const Capture& entry = capture(backup_id);
  if (!entry.manifest.ok()) return entry.manifest.error();
  return &*entry.manifest;
}

engine_error::Result<const ImageCaptureManifest*> ImageDocuments::capture_manifest_with_mirror(
    std::string_view backup_id) {
  Capture& entry = capture(backup_id);
  if (!entry.manifest.ok()) return entry.manifest.error();
  // The mirror is checked on first demand and only after the manifest loaded, since the comparison
  // needs it.
  if (!entry.mirror) entry.mirror = check_capture_manifest_mirror(artifacts_, backup_id, *entry.manifest);
  if (!entry.mirror->ok()) return entry.mirror->error();
  return &*entry.manifest;
}

engine_error::Result<const ImageSetManifest*> ImageDocuments::image_set(std::string_view set_id) {
  if (auto loaded = loaded_sets_.find(set_id); loaded != loaded_sets_.end()) return loaded->second;
  auto found = read_sets_.find(set_id);
  if (found == read_sets_.end()) {
    // A failed read returns here and is not cached, so the next request reads again; an absent set
    // is cached as an empty entry.
    std::optional<ImageSetManifest> set = QS_TRY(load_image_set(artifacts_, set_id));
    found = read_sets_.emplace(std::string(set_id), std::move(set)).first;
  }
  return found->second ? &*found->second : nullptr;
}

engine_error::Result<ImageCaptureManifest> ImageDocuments::resolve_restore_chain(
    const ImageCaptureManifest& manifest) {
  // Taken out first: what it points to may be dropped below, whatever happens here.
  std::optional<LastChain> last = std::exchange(last_chain_, std::nullopt);
  const ImageSetManifest* set = nullptr;
  auto resolve = [&]() -> engine_error::Result<dependencies::RestoreChain> {
    set = QS_TRY(image_set(manifest.set_id));
    if (set == nullptr) {
      return engine_error::EngineError::message(util::fmt(
          msg::set_missing, manifest.set_id,
          records::image_records::image_backup_kind_name(manifest.kind), manifest.backup_id));
    }
    dependencies::CaptureLoader load = [this](std::string_view id) { return capture_manifest_with_mirror(id); };
    // A chain is extended only within the same set object. An empty answer means it could not be
    // extended, and the full resolution below takes over.
    if (last && last->set == set) {
      auto extended = dependencies::extend_dependency_chain(load, *set, std::move(last->chain), manifest);
      if (extended) return std::move(*extended);
    }
    return dependencies::resolve_dependency_chain(load, *set, manifest);
  };
  engine_error::Result<dependencies::RestoreChain> chain = resolve();
  // Composition must come before captures are erased, because the chain points into them; the
  // composed manifest is a separate value.
  engine_error::Result<ImageCaptureManifest> resolved =
      chain.ok() ? dependencies::compose_restore_chain(*chain) : engine_error::Result<ImageCaptureManifest>(chain.error());

  // The captures this chain names stay for the next chain, which mostly extends it; `manifest`
  // may be one of them.
  hashing::KeyedTextViewSet names(manifest.dependency.required_base_ids.begin(),
                                             manifest.dependency.required_base_ids.end());
  // Keeping the target also keeps the strings that the names refer to when the manifest itself
  // lives in the cache.
  names.insert(manifest.backup_id);
  std::erase_if(captures_, [&names](const auto& entry) { return !names.contains(entry.first); });

  // The next chain may extend this one when it ends in the capture kept here for its backup.
  if (chain.ok() && !chain->empty()) {
    auto kept = captures_.find(manifest.backup_id);
    // The chain must end in the cached object itself, compared by address, because a pointer to
    // any other copy could dangle after this call.
    if (kept != captures_.end() && kept->second.manifest.ok() && &*kept->second.manifest == chain->back())
      last_chain_ = LastChain{set, std::move(*chain)};
  }
  return resolved;
}

}  // namespace qs::image_manifests
