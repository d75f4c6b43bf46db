// restore_preview: what a restore of a selection would do with each selected snapshot entry,
// decided before anything is written. Each entry becomes an item (create a file, overwrite or
// skip an existing one, create a folder, skip a link, or refuse it as a missing object or an
// unsafe path); existing targets are compared with the snapshot; the counts the report needs,
// the bytes each restore root must hold, the cloud-placeholder summary and the notes are
// gathered; and the preview says whether the restore is blocked.
//
// A preview reads the snapshot, the repository (chunk locations, legacy objects) and the target
// folder, and writes nothing except the transient case-probe files of the target identities.
// It runs on the caller's thread; the result is an owned value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "restore/paths.h"
#include "restore/preview_items.h"
#include "restore/restore_records.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/target_identity.h"
#include "restore_reader/restore_reader.h"
#include "util/index_iterator.h"

namespace qs::restore::restore_preview {

using restore::RestorePreview;

inline constexpr size_t k_shown_items = 200;

// Whether the preview keeps an item per entry, or, in the compact form of PreviewItems, only the
// files to write and folders to create (for a restore that reports no item).
enum class ItemList { kept, planned };

// How a selection is to be restored, under the names the preview and the restore records give
// these choices.
struct PreviewOptions {
  // to_original_location and parent_folder_mode.
  paths::Placement placement = {};
  restore::ReplacementPolicy replacement_policy = restore::ReplacementPolicy::overwrite_all;
  bool restore_folder_metadata = false;
  bool restore_ntfs_permissions = false;
};

// The entries a restore reads, owned, with the snapshot they are of. An original-location restore,
// or one that restores folder metadata or NTFS permissions, reads the snapshot whole (its checks
// and its passes after the files walk the snapshot's own entries): for such options the snapshot
// is rebuilt here from its head and the entries, once for the preview and the restore that takes
// it. Whatever borrows from the entries (a preview's compact items, the file jobs, the chunk keys
// a location map reads from them) must be owned beside the source and go before it. The head must
// outlive the source.
class RestoreSource {
 public:
  RestoreSource(const records::repo_records::Snapshot& head,
                std::unique_ptr<const restore_entries::SnapshotEntries> entries, const PreviewOptions& options);

  // The snapshot rebuilt whole, or the head the caller gave.
  const records::repo_records::Snapshot& snapshot() const { return whole_ ? *whole_ : head_; }
  const restore_entries::SnapshotEntries& entries() const { return *entries_; }

 private:
  const records::repo_records::Snapshot& head_;
  // Before the entries, which may be read from it: it goes after them.
  std::unique_ptr<const records::repo_records::Snapshot> whole_;
  std::unique_ptr<const restore_entries::SnapshotEntries> entries_;
};

// Told on the caller's thread as the preview goes through the selected entries, the longest part
// of a large preview: how many it has read, of how many (first 0, last all of them).
using EntriesRead = std::function<void(uint64_t read, uint64_t total)>;

// What a restore resolved once for all its steps: its selection (under the placement in effect)
// and the restore root.
struct ResolvedRestore {
  const paths::ResolvedSelection& selection;
  const std::filesystem::path& restore_root;
};

// What a preview hands its caller besides its counts and verdict: the items it keeps, and the
// entries it has read, told as it goes.
struct PreviewOutput {
  ItemList item_list = ItemList::kept;
  EntriesRead entries_read = {};
};

// The preview of `selection` restored from the source's entries into `target` (no target: an
// original-location restore), the selection and the restore root resolved here. A preview that
// keeps compact items refers to the source's entries, which must outlive it.
engine_error::Result<RestorePreview> build_restore_preview(
    const restore_reader::RestoreReader& repository, const RestoreSource& source,
    const std::vector<restore::RestoreSelectionItem>& selection, const std::optional<std::filesystem::path>& target,
    const PreviewOptions& options, ItemList item_list = ItemList::kept);
// As above, with the selection and the restore root a restore resolved once for all its steps
// (the selection's placement is the one in effect; the options give the rest).
engine_error::Result<RestorePreview> build_resolved_preview(const restore_reader::RestoreReader& repository,
                                                            const RestoreSource& source,
                                                            const ResolvedRestore& resolved,
                                                            const PreviewOptions& options,
                                                            const PreviewOutput& output = {});
// As build_restore_preview, with the item list cut to the 200 items worth showing first. The
// program never calls it: `extract` decides on the preview's counts and verdict and prints none of
// its items, so it keeps the restore's own preview whole (or compact) instead of a shown one.
engine_error::Result<RestorePreview> preview_selection(
    const restore_reader::RestoreReader& repository, const RestoreSource& source,
    const std::vector<restore::RestoreSelectionItem>& selection, const std::optional<std::filesystem::path>& target,
    const PreviewOptions& options);
restore::RestoreSelectionItem make_selection_item(std::string_view path);
// The 200-item cap of a shown preview.
void cap_items(RestorePreview& preview);

}  // namespace qs::restore::restore_preview
