#include "restore/preview_targets.h"

#include <algorithm>

#include "restore_target/target_identity.h"
#include "util/text.h"

namespace qs::restore::preview_targets {

namespace {

using records::repo_records::ManifestEntry;

// Each selected entry with the target the preview gave it.
restore_target::EntryTargetWalk selected_targets(const records::repo_records::Snapshot& snapshot,
                                                 const std::vector<RestoreSelectionItem>& selection,
                                                 const std::optional<std::string>& base,
                                                 const std::filesystem::path& target_root,
                                                 bool to_original_location, ParentFolderMode mode) {
  return [&, to_original_location, mode](const restore_target::EntryTargetVisit& visit) -> engine_error::Result<void> {
    restore_target::SourceRootFolderNames names =
        restore_target::target_identity::build_source_root_folder_names(snapshot);
    for (const ManifestEntry* entry : paths::select_entries(snapshot, selection)) {
      auto relative = paths::relative_target_path(names, *entry, base, to_original_location, mode);
      if (!relative) continue;
      std::filesystem::path root = paths::item_target_root(entry->source_root_path, target_root, to_original_location);
      auto target = paths::join_target(root, *relative);
      if (!target) continue;
      QS_CHECK(visit(*entry, *target));
    }
    return engine_error::success();
  };
}

}  // namespace

std::vector<std::filesystem::path> collect_target_roots(const restore::RestorePreview& preview,
                                                        const std::filesystem::path& restore_root,
                                                        bool to_original_location) {
  std::vector<std::filesystem::path> roots = {restore_root};
  if (!to_original_location) return roots;
  std::vector<std::string> added;
  std::string root_key = restore_target::path_key(restore_root);
  preview.items.for_each([&](const restore::PreviewItem& item) {
    if (!item.source_root_path) return;
    std::string trimmed(util::text::trim(*item.source_root_path));
    if (trimmed.empty() || restore_target::path_key(std::string_view(trimmed)) == root_key) return;
    if (std::find(added.begin(), added.end(), trimmed) != added.end()) return;
    added.push_back(trimmed);
    roots.emplace_back(trimmed);
  });
  return roots;
}

engine_error::Result<restore_target::FolderTimesApplied> apply_folder_times(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, restore_target::RestoreTargetRoots& roots) {
  return restore_target::folder_metadata::apply_folder_times(
      selected_targets(snapshot, selection, selection_base, target_root, to_original_location, mode), roots);
}

engine_error::Result<uint64_t> apply_security_descriptors(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<RestoreSelectionItem>& selection,
    const std::optional<std::string>& selection_base, const std::filesystem::path& target_root,
    bool to_original_location, ParentFolderMode mode, const restore_target::RestoreTargetRoots& roots) {
  return restore_target::folder_metadata::apply_security_descriptors(
      selected_targets(snapshot, selection, selection_base, target_root, to_original_location, mode), roots);
}

}  // namespace qs::restore::preview_targets
