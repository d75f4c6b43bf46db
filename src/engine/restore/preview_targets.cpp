/*
 * Works out the folders a restore writes beneath and feeds the two metadata passes over its
 * selected entries. Both passes share one walk, which selects the entries from the snapshot again
 * and derives each target from the selection and restore root. It never reads the preview's items,
 * so the driver may drop them before the passes run.
 */
#include "restore/preview_targets.h"

#include <algorithm>

#include "restore_target/target_identity.h"
#include "util/text.h"

namespace qs::restore::preview_targets {

namespace {

using records::repo_records::ManifestEntry;

// Each selected entry with the target the preview gave it.
restore_target::EntryTargetWalk walk(const SelectedTargets& selected) {
  // Holds the caller's struct by reference: the walk must be used up before that struct ends.
  return [&selected](const restore_target::EntryTargetVisit& visit) -> engine_error::Result<void> {
    const paths::ResolvedSelection& selection = selected.selection;
    // Built from the whole snapshot, so the folder names do not depend on what was selected.
    restore_target::SourceRootFolderNames names =
        restore_target::target_identity::build_source_root_folder_names(selected.snapshot);
    for (const ManifestEntry* entry : paths::select_entries(selected.snapshot, selection.items())) {
      auto relative = paths::relative_target_path(names, *entry, selection.base(), selection.placement());
      if (!relative) continue;
      std::filesystem::path root =
          paths::item_target_root(entry->source_root_path, selected.restore_root, selection.placement());
      auto target = paths::join_target(root, *relative);
      if (!target) continue;
      // A failed visit ends the walk with its error, leaving later entries unvisited.
      QS_CHECK(visit(*entry, *target));
    }
    return engine_error::success();
  };
}

}  // namespace

std::vector<std::filesystem::path> collect_target_roots(const restore::RestorePreview& preview,
                                                        const std::filesystem::path& restore_root,
                                                        const paths::Placement& placement) {
  std::vector<std::filesystem::path> roots = {restore_root};
  if (!placement.to_original_location) return roots;
  std::vector<std::string> added;
  std::string root_key = restore_target::path_key(restore_root);
  // Needs the full items, so the driver calls this before it drops those of the files.
  preview.items.for_each([&](const restore::PreviewItem& item) {
    if (!item.source_root_path) return;
    std::string trimmed(util::text::trim(*item.source_root_path));
    if (trimmed.empty() || restore_target::path_key(std::string_view(trimmed)) == root_key) return;
    // Compared as trimmed text: items under "D:\a", " D:\a " and "D:\b" add two roots, in that
    // order.
    if (std::find(added.begin(), added.end(), trimmed) != added.end()) return;
    added.push_back(trimmed);
    roots.emplace_back(trimmed);
  });
  return roots;
}

engine_error::Result<restore_target::FolderTimesApplied> apply_folder_times(const SelectedTargets& selected,
                                                                            restore_target::RestoreTargetRoots& roots) {
  return restore_target::folder_metadata::apply_folder_times(walk(selected), roots);
}

engine_error::Result<uint64_t> apply_security_descriptors(const SelectedTargets& selected,
                                                          const restore_target::RestoreTargetRoots& roots) {
  return restore_target::folder_metadata::apply_security_descriptors(walk(selected), roots);
}

}  // namespace qs::restore::preview_targets
