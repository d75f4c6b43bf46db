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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "restore/paths.h"
#include "restore/restore_records.h"
#include "restore_target/target_identity.h"
#include "restore_reader/restore_reader.h"
#include "util/index_iterator.h"

namespace qs::restore {

struct CapacityRequirement {
  std::string target_path;  // the display text of a restore root
  uint64_t bytes = 0;
};

// A preview item: the report entry's fields (without `written`) and what the preview saw.
struct PreviewItem : RestorePreviewItem {
  records::repo_records::EntryKind entry_kind = records::repo_records::EntryKind::File;
  bool target_exists = false;
  bool metadata_matches = false;
  // The index of the item's entry in the previewed snapshot's entries (k_no_entry for an item made
  // elsewhere): the plan then takes the entry without looking for it.
  static constexpr uint64_t k_no_entry = UINT64_MAX;
  uint64_t entry_index = k_no_entry;
};

// What a restore that reports no item needs of an item that writes a file or creates a folder:
// its entry (an index into the previewed snapshot's entries), its action and its target. A
// fraction of a PreviewItem, for restores of very many files. The target is an id of the
// preview's planned_targets, where the folders shared by many targets are held once (a deep
// chain of folders costs a name per level, not a whole path each); its text is made when needed.
// A file's target that is its folder, '/' and the entry's own name is held as that folder's id
// marked with k_in_folder: the name is already in the entries, and the set then holds folders
// only. Any other target (a folder's, a root, a name the restore gives otherwise) is the id of
// its whole text.
struct PlannedItem {
  static constexpr uint32_t k_in_folder = uint32_t{1} << 31;
  uint64_t entry_index = 0;
  RestoreItemAction action = RestoreItemAction::create_file;
  uint32_t target = restore_target::InternedTexts::k_none;

  static bool in_folder(uint32_t target) {
    return (target & k_in_folder) != 0 && target != restore_target::InternedTexts::k_none;
  }
};

// Planned items, 8 bytes each where the item has a usual form (its entry within the first 2^29,
// its action one of those a plan holds: create a file or a folder, overwrite, skip an existing
// file); any other is held whole beside them. A restore of millions of files holds one per file.
class PlannedList {
 public:
  // The most items a list holds: push_back's precondition is size() < k_capacity.
  static constexpr size_t k_capacity = size_t{1} << 31;
  PlannedList() = default;
  PlannedList(std::initializer_list<PlannedItem> items) {
    for (const PlannedItem& item : items) push_back(item);
  }
  void push_back(const PlannedItem& item);
  void reserve(size_t count) { packed_.reserve(count); }
  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  PlannedItem operator[](size_t i) const;
  // Keeps the items for which `keep` holds, in their order, and gives back the room of the others.
  template <class Keep>
  void keep_only(Keep&& keep) {
    PlannedList kept;
    size_t count = 0;
    for (size_t i = 0; i < size(); ++i) count += keep((*this)[i]) ? 1 : 0;
    kept.reserve(count);
    for (size_t i = 0; i < size(); ++i) {
      if (const PlannedItem item = (*this)[i]; keep(item)) kept.push_back(item);
    }
    *this = std::move(kept);
  }

  using const_iterator = util::IndexIterator<PlannedList, PlannedItem>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // `entry`: the entry's index and the action's code, or k_wide and an index into `wide_`.
  struct Packed {
    uint32_t entry;
    uint32_t target;
  };
  static_assert(sizeof(Packed) == 8);
  static constexpr uint32_t k_wide = uint32_t{1} << 31;
  static constexpr unsigned k_action_shift = 29;
  static constexpr uint32_t k_entry_mask = (uint32_t{1} << k_action_shift) - 1;
  static constexpr RestoreItemAction k_actions[] = {RestoreItemAction::create_file, RestoreItemAction::overwrite_existing,
                                                    RestoreItemAction::create_directory, RestoreItemAction::skip_existing};
  static Packed pack(const PlannedItem& item, std::vector<PlannedItem>& wide);

  std::vector<Packed> packed_;
  std::vector<PlannedItem> wide_;
};

struct RestorePreview {
  std::string snapshot_id;
  std::string item_path;
  std::vector<std::string> item_paths;
  std::string target_root;
  RestoreTargetKind target_kind = RestoreTargetKind::new_location;
  ParentFolderMode parent_folder_mode = ParentFolderMode::full_hierarchy;
  ReplacementPolicy replacement_policy = ReplacementPolicy::overwrite_all;
  bool restore_folder_metadata = false;
  bool restore_ntfs_permissions = false;
  bool restorable = true;
  std::vector<PreviewItem> items;
  PlannedList planned;  // instead of `items`, for ItemList::planned
  std::shared_ptr<restore_target::InternedTexts> planned_targets;  // the texts of planned items' targets
  std::vector<std::string> notes;
  std::vector<CapacityRequirement> capacity_needs;
  CloudPlaceholderRestoreSummary cloud_placeholder_restore;
  // Where the chunks of the selected entries lie, as the preview read them from the index.
  pack_index::BlobLocationMap chunk_locations;

  uint64_t files = 0;
  uint64_t folder_items = 0;
  uint64_t symlinks_skipped = 0;
  uint64_t total_file_bytes = 0;
  uint64_t files_to_write = 0;
  uint64_t new_files = 0;
  uint64_t files_to_overwrite = 0;
  uint64_t files_content_equal = 0;
  uint64_t files_content_differ = 0;
  uint64_t files_metadata_differ = 0;
  uint64_t files_metadata_differ_by_size = 0;
  uint64_t files_metadata_differ_by_mtime = 0;
  uint64_t content_compare_failures = 0;
  uint64_t files_skipped_existing = 0;
  uint64_t files_skipped_unchanged = 0;
  uint64_t folders_asked_metadata = 0;
  uint64_t folders_with_creation_time = 0;
  uint64_t folder_creation_metadata_missing = 0;
  uint64_t entries_with_descriptor = 0;
  uint64_t ntfs_permissions_missing = 0;
  uint64_t missing_objects = 0;
  uint64_t unsafe_paths = 0;
  bool folder_creation_metadata_unavailable = false;
  bool ntfs_permissions_unavailable = false;
};


}  // namespace qs::restore

namespace qs::restore::restore_preview {

using restore::RestorePreview;

inline constexpr size_t k_shown_items = 200;

// Whether the preview keeps an item per entry, only its counts, notes and verdict (for a caller
// that decides on those alone and shows no item), or only a PlannedItem per file to write and
// folder to create (for a restore that reports no item).
enum class ItemList { kept, counted, planned };

// How a selection is to be restored, under the names the preview and the restore records give
// these choices.
struct PreviewOptions {
  bool to_original_location = false;
  restore::ReplacementPolicy replacement_policy = restore::ReplacementPolicy::overwrite_all;
  restore::ParentFolderMode parent_folder_mode = restore::ParentFolderMode::full_hierarchy;
  bool restore_folder_metadata = false;
  bool restore_ntfs_permissions = false;
};

engine_error::Result<RestorePreview> build_restore_preview(
    const restore_reader::RestoreReader& repository,
    const records::repo_records::Snapshot& snapshot,
    const std::vector<restore::RestoreSelectionItem>& selection,
    const std::optional<std::filesystem::path>& target, const PreviewOptions& options,
    ItemList item_list = ItemList::kept);
// As above, over `entries` (the snapshot's, or compact ones) with `snapshot` giving every other
// field.
engine_error::Result<RestorePreview> build_restore_preview(
    const restore_reader::RestoreReader& repository, const records::repo_records::Snapshot& snapshot,
    const restore::SnapshotEntries& entries, const std::vector<restore::RestoreSelectionItem>& selection,
    const std::optional<std::filesystem::path>& target, const PreviewOptions& options, ItemList item_list);
// As build_restore_preview, with the item list cut to the 200 items worth showing.
engine_error::Result<RestorePreview> preview_selection(
    const restore_reader::RestoreReader& repository,
    const records::repo_records::Snapshot& snapshot,
    const std::vector<restore::RestoreSelectionItem>& selection,
    const std::optional<std::filesystem::path>& target, const PreviewOptions& options);
engine_error::Result<RestorePreview> preview_item_restore(
    const restore_reader::RestoreReader& repository,
    const records::repo_records::Snapshot& snapshot, std::string_view path,
    const std::optional<std::filesystem::path>& target, const PreviewOptions& options);
restore::RestoreSelectionItem make_selection_item(std::string_view path);
// The 200-item cap of a shown preview.
void cap_items(RestorePreview& preview);
// The text of a planned target: `target` an id of `texts` as a PlannedItem holds it, `name` the
// last path component of its entry (read only for a target held by its folder).
std::string planned_target_text(const restore_target::InternedTexts& texts, uint32_t target, std::string_view name);
// The text of a planned item's target, over the entries the preview was made of.
std::string planned_target_text(const RestorePreview& preview, const restore::SnapshotEntries& entries,
                                const restore::PlannedItem& item);

}  // namespace qs::restore::restore_preview
