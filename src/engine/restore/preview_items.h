// preview_items: the records of a preview: its items (each selected entry with what the restore
// would do with it and what the preview saw of its target), held whole or compactly and handed
// out whole either way, its counts and notes, and the bytes each restore root must hold. A
// preview is made by restore_preview; the plan, the preflight and the guard read it here.
//
// Owned values; a finished preview may be read from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "restore/restore_records.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/target_identity.h"
#include "util/index_iterator.h"

namespace qs::restore {

// What a restore will take beneath one restore root. Every file fills whole blocks of its file
// system (an empty one none) and takes an inode; every folder made takes a block and an inode. The
// block size is known only once the file system is asked, so the blocks the files fill are
// counted for each power of two from 512 bytes to 1 MiB: a few counters, however many files.
struct CapacityRequirement {
  static constexpr unsigned k_first_block_shift = 9;
  static constexpr unsigned k_last_block_shift = 20;

  std::string target_path;  // the display text of a restore root
  uint64_t bytes = 0;       // the files' own bytes
  uint64_t files = 0;
  uint64_t folders = 0;
  // [k] the blocks of 2^(k_first_block_shift + k) bytes the files fill.
  std::array<uint64_t, k_last_block_shift - k_first_block_shift + 1> blocks{};

  void add_file(uint64_t size);
  void add_folder() { ++folders; }
  void add_folders(uint64_t count) { folders += count; }
  // The bytes the files and folders take on a file system of blocks of `block_size` (0: not
  // known, the files' own bytes) where a folder takes `folder_bytes`. A size that is no power of
  // two, or beyond the counted ones, is taken as the nearest counted power of two below it: the
  // figure stays one the restore will surely need.
  uint64_t bytes_on_blocks(uint64_t block_size, uint64_t folder_bytes) const;
  // The inodes the files and folders take.
  uint64_t inodes() const;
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
  static constexpr uint32_t k_in_folder = restore_entries::k_target_in_folder;
  uint64_t entry_index = 0;
  RestoreItemAction action = RestoreItemAction::create_file;
  uint32_t target = restore_target::InternedTexts::k_none;

  static bool in_folder(uint32_t target) { return restore_entries::target_in_folder(target); }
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

// The items of a preview, in the form its maker chose, handed out whole either way: a caller
// reads PreviewItems and never asks which form the list holds.
//
// Held whole, each item as the preview made it; or compactly, for a restore that reports no item:
// a PlannedItem per file to write and folder to create (8 bytes each, see PlannedList), an item
// made whole only when it is asked for, one at a time, from the entries the preview was made of
// and the interned targets. A compact item keeps what its entry and its target give (the entry's
// fields, its action and target, the cloud placeholder its entry names), not what the preview saw
// of a target that existed (its comparison, whether a folder was there). A compact list refers to
// its entries, which must outlive it.
//
// Both forms give the targets of the items a plan restores (files written, folders created) as
// ids of one set of interned texts, targets(), which a copy of its handle keeps alive: the plan's
// file jobs hold those ids rather than texts.
class PreviewItems {
 public:
  // An empty list of the whole form.
  PreviewItems() = default;
  PreviewItems(std::initializer_list<PreviewItem> items);
  PreviewItems(std::vector<PreviewItem> items);
  // An empty list of the compact form over `entries`, its targets ids of `targets`.
  PreviewItems(const restore_entries::SnapshotEntries& entries, std::shared_ptr<restore_target::InternedTexts> targets);
  PreviewItems(const restore_entries::SnapshotEntries&& entries, std::shared_ptr<restore_target::InternedTexts> targets) = delete;

  // Adds an item to a list of the whole form.
  void push_back(PreviewItem item);
  // Adds an item to a list of the compact form: its target an id of targets(), held by its folder
  // where PlannedItem says so. Precondition: size() < PlannedList::k_capacity.
  void push_back(const PlannedItem& item);
  void reserve(size_t count);

  size_t size() const { return entries_ != nullptr ? compact_.size() : whole_.size(); }
  bool empty() const { return size() == 0; }
  // The item made whole.
  PreviewItem operator[](size_t i) const;
  // Its entry index, action and target id alone (k_none for an item that restores nothing), cheaply.
  PlannedItem brief(size_t i) const;
  // Its target's text, without the rest of the item.
  std::string target_text(size_t i) const;
  // Whether the item is the one of `entry`, the entry at `index`: an item held whole when it has
  // the entry's source root and path, a compact one (made of its entry) when it names that index.
  bool is_of(size_t i, uint64_t index, const records::repo_records::ManifestEntry& entry) const;
  // The set the target ids of brief() are of; none while the list holds no such target.
  const std::shared_ptr<restore_target::InternedTexts>& targets() const { return targets_; }
  // Calls `visit(const PreviewItem&)` on each item in order, making compact ones whole one at a
  // time.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (entries_ == nullptr) {
      for (const PreviewItem& item : whole_) visit(item);
      return;
    }
    for (size_t i = 0; i < compact_.size(); ++i) visit((*this)[i]);
  }
  // Keeps the items for which `keep(brief)` holds, in their order, and gives back the room of the
  // others.
  template <class Keep>
  void keep_only(Keep&& keep) {
    if (entries_ != nullptr) return compact_.keep_only(keep);
    size_t kept = 0;
    for (size_t i = 0; i < whole_.size(); ++i) {
      if (!keep(brief(i))) continue;
      if (kept != i) {
        whole_[kept] = std::move(whole_[i]);
        whole_targets_[kept] = whole_targets_[i];
      }
      ++kept;
    }
    whole_.resize(kept);
    whole_.shrink_to_fit();
    whole_targets_.resize(kept);
    whole_targets_.shrink_to_fit();
  }

  using const_iterator = util::IndexIterator<PreviewItems, PreviewItem>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // The whole form: the items, and the target id of each (k_none for one that restores nothing).
  std::vector<PreviewItem> whole_;
  std::vector<uint32_t> whole_targets_;
  restore_target::InternedTexts::Recent recent_;
  // The compact form, when `entries_` is set.
  const restore_entries::SnapshotEntries* entries_ = nullptr;
  PlannedList compact_;
  std::shared_ptr<restore_target::InternedTexts> targets_;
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
  PreviewItems items;
  std::vector<std::string> notes;
  std::vector<CapacityRequirement> capacity_needs;
  CloudPlaceholderRestoreSummary cloud_placeholder_restore;
  // Where the chunks of the selected entries lie, as the preview read them from the index.
  pack_index::BlobLocationMap chunk_locations;
  // The damaged index shard ("index/<id>.json") that kept the index from answering, when the
  // chunk locations were read from the packs themselves instead.
  std::optional<std::string> damaged_index_shard;

  uint64_t files = 0;
  uint64_t folder_items = 0;
  uint64_t symlinks_skipped = 0;
  uint64_t total_file_bytes = 0;
  uint64_t files_to_write = 0;
  uint64_t bytes_to_write = 0;  // of the files to write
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

namespace qs::restore::preview_items {

// Whether a plan restores an item of this action: a file it writes or a folder it creates.
bool restores(restore::RestoreItemAction action);
// An item with its entry's fields, before the preview decides its action and target.
restore::PreviewItem base_item(const records::repo_records::ManifestEntry& entry);
// The cloud placeholder a file entry names (its recorded one, or an iCloud marker by its name),
// restored at `target_path`; none for an ordinary file.
std::optional<restore::CloudPlaceholderRestoreItem> cloud_placeholder_of(
    const records::repo_records::ManifestEntry& entry, const std::string& target_path);

}  // namespace qs::restore::preview_items
