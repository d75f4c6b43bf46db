#include "restore/restore_preview.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>

#include "hashing/blake3_file.h"
#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "restore/blob_lookup.h"
#include "restore/preflight.h"
#include "restore/preview_items.h"
#include "restore/restore_guard.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "store/object_store.h"
#include "util/format.h"
#include "util/text.h"


namespace qs::restore::restore_preview {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using restore::CloudPlaceholderRestoreItem;
using restore::CloudPlaceholderSemantics;
using restore::ParentFolderMode;
using restore::PlannedItem;
using restore::PreviewItem;
using restore::ReplacementPolicy;
using restore::RestoreDiffStatus;
using restore::RestoreItemAction;

namespace {

namespace msg {
constexpr std::string_view no_match = "No matching entries were found in this snapshot.";
constexpr std::string_view chunks_unvalidated = "Chunked restore data could not be validated before restore: {}";
constexpr std::string_view byte_overflow =
    "restore preview total byte count overflowed; the snapshot is not safe to restore";
constexpr std::string_view too_many_planned =
    "restore preview plans more targets than it can hold; restore fewer items at a time";
constexpr std::string_view symlinks =
    "Symlink recreation is not implemented yet; symlink entries will be skipped.";
constexpr std::string_view unsafe = "{} unsafe restore target{} blocked.";
constexpr std::string_view cloud_both =
    "{} cloud file{} {} materialized before backup and will restore as hydrated bytes; {} placeholder marker file{} "
    "will restore exactly as captured ({}).";
constexpr std::string_view cloud_markers =
    "{} cloud-only placeholder file{} selected ({}). Restore will write the marker file exactly as captured; it "
    "cannot recreate a provider-hydrated original unless that file was materialized before backup.";
constexpr std::string_view cloud_materialized =
    "{} cloud file{} selected ({}) {} materialized before backup; restore will write the hydrated file bytes.";
constexpr std::string_view existing = "{} existing file{} {}.";
constexpr std::string_view unchanged = "{} unchanged file{} will be skipped.";
constexpr std::string_view metadata_differs =
    "{} existing file{} differ from the snapshot metadata ({} by size, {} by modified time).";
constexpr std::string_view content_differs = "{} existing file{} differ from the snapshot content hash.";
constexpr std::string_view compare_failed =
    "{} existing file{} could not be content-compared; restore will treat them as changed unless metadata proves "
    "an exact match.";
constexpr std::string_view folder_metadata = "Folder modified time and mode will be restored where supported.";
constexpr std::string_view no_creation_time = "{} selected folder{} do not have captured creation-time metadata.";
constexpr std::string_view no_descriptor = "{} selected file/folder{} do not have captured NTFS permission metadata.";
constexpr std::string_view capped = "Preview lists {} of {} path(s); the counts above cover the full selection.";
constexpr std::string_view any_provider = "cloud provider";
constexpr std::string_view provider_separator = ", ";
constexpr std::string_view was_one = "was";
constexpr std::string_view was_many = "were";
constexpr std::string_view existing_replaced = "will be replaced";
constexpr std::string_view existing_replaced_when_changed = "will be replaced when changed";
constexpr std::string_view existing_skipped = "will be skipped";
constexpr std::string_view selected_items = "{} selected items";
}  // namespace msg

std::string_view plural(uint64_t n) { return n == 1 ? "" : "s"; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}



void count_placeholder(restore::CloudPlaceholderRestoreSummary& summary, const CloudPlaceholderRestoreItem& item) {
  ++summary.file_count;
  if (item.semantics == CloudPlaceholderSemantics::materialized_original) {
    ++summary.materialized_file_count;
  } else {
    ++summary.marker_file_count;
  }
  summary.bytes = saturating_add(summary.bytes, item.bytes);
  if (std::find(summary.providers.begin(), summary.providers.end(), item.provider) == summary.providers.end()) {
    summary.providers.push_back(item.provider);
  }
  if (summary.entries.size() < 8) summary.entries.push_back(item);
}

// Fills the item's comparison of an existing target with the file entry it would receive; an item
// whose target cannot be looked at keeps its fields unset and is not compared.
void compare_target(RestorePreviewItem& item, const std::filesystem::path& target, const ManifestEntry& entry,
                    ReplacementPolicy policy, RestorePreview& preview) {
  auto st = platform::stat_path(target);
  if (!st.ok()) return;
  item.target_size = st->size;
  item.target_mtime = st->mtime_sec;
  __int128 delta = static_cast<__int128>(st->size) - static_cast<__int128>(entry.size);
  if (delta >= std::numeric_limits<int64_t>::min() && delta <= std::numeric_limits<int64_t>::max()) {
    item.size_delta = static_cast<int64_t>(delta);
  }
  int64_t mtime_delta;
  if (!__builtin_sub_overflow(st->mtime_sec, entry.mtime, &mtime_delta)) item.mtime_delta_seconds = mtime_delta;
  bool size_same = st->size == entry.size;
  bool mtime_same = st->mtime_sec == entry.mtime;
  item.diff_status = size_same && mtime_same ? RestoreDiffStatus::matches_snapshot
                     : mtime_same            ? RestoreDiffStatus::size_changed
                     : size_same             ? RestoreDiffStatus::modified_time_changed
                                             : RestoreDiffStatus::size_and_modified_time_changed;
  item.snapshot_hash = entry.hash;
  if (policy == ReplacementPolicy::only_changed && entry.hash) {
    auto digest = hashing::blake3_hex_of_file(target);
    if (digest.ok()) {
      item.target_hash = *digest;
      item.content_matches = *digest == *entry.hash;
    } else {
      item.content_compare_error = digest.error().to_string();
    }
  }
  if (item.diff_status != RestoreDiffStatus::matches_snapshot) {
    ++preview.files_metadata_differ;
    if (!size_same) ++preview.files_metadata_differ_by_size;
    if (!mtime_same) ++preview.files_metadata_differ_by_mtime;
  }
}

// Whether a folder between the item's root and its target is a link: reading the target's
// metadata or content would then look outside the target, and writing it would be refused later
// by the confined opens, after other files were already published.
// Each folder is looked at once per preview: `seen` keeps what its look found.
enum class FolderLook { present, missing, link };
using FoldersSeen = hashing::KeyedTextMap<FolderLook>;

FolderLook look_at_folder(std::string_view folder, FoldersSeen& seen) {
  auto found = seen.find(folder);
  if (found == seen.end()) {
    auto st = platform::stat_text_nofollow(folder);
    FolderLook look = !st.ok()                                  ? FolderLook::missing
                      : st->kind == platform::FileKind::symlink ? FolderLook::link
                                                                : FolderLook::present;
    found = seen.emplace(std::string(folder), look).first;
  }
  return found->second;
}

bool link_on_the_way(const std::filesystem::path& root, const std::filesystem::path& target, FoldersSeen& seen) {
  if (auto below = restore_target::path_text::text_below(target.native(), root.native())) {
    // The folders between root and target are prefixes of the target's text: no path is parsed.
    std::string_view target_text = target.native();
    size_t start = target_text.size() - below->size();
    for (size_t slash = target_text.find('/', start); slash != std::string_view::npos;
         slash = target_text.find('/', slash + 1)) {
      FolderLook look = look_at_folder(target_text.substr(0, slash), seen);
      if (look == FolderLook::missing) return false;  // nothing further down exists
      if (look == FolderLook::link) return true;
    }
    return false;
  }
  auto relative = restore_target::relative_below(target, root);
  if (!relative) return false;
  std::filesystem::path current = root;
  std::filesystem::path parent = relative->parent_path();
  for (const auto& part : parent) {
    current /= part;
    FolderLook look = look_at_folder(current.native(), seen);
    if (look == FolderLook::missing) return false;  // nothing further down exists
    if (look == FolderLook::link) return true;
  }
  return false;
}

// What lies above a target on the way from its restore root, for plain path texts: each folder
// between the root and the target's folder looked at once per root, and its answer kept for
// every path beneath it. `present`: every folder on the way exists and none is a link.
class FoldersAbove {
 public:
  FolderLook look(std::string_view root, std::string_view target) {
    if (root != root_) {
      // A folder's answer depends on how far up it was walked: a new root starts over.
      root_.assign(root);
      chains_.clear();
      missing_top_.clear();
    }
    return chain(restore_target::path_text::parent_text(target));
  }
  // How many folders at the bottom of `folder` (a target's folder whose last look answered
  // missing) do not exist: from the highest missing one down.
  uint64_t missing_levels(std::string_view folder) const {
    const std::string_view below = folder.substr(std::min(folder.size(), missing_top_.size()));
    return 1 + static_cast<uint64_t>(std::count(below.begin(), below.end(), '/'));
  }

 private:
  FolderLook chain(std::string_view folder) {
    // Up to the nearest folder already answered (or the root), then down again: a loop, not a
    // call per level, so that a deep path cannot exhaust the stack.
    if (!missing_top_.empty() && folder.starts_with(missing_top_) &&
        (folder.size() == missing_top_.size() || folder[missing_top_.size()] == '/')) {
      return FolderLook::missing;
    }
    std::vector<std::string_view> unanswered;
    // Of the folders too long for the system to look at, only the shortest is looked at (and
    // found missing): none is ever kept, so asking the table about each of them would only hash
    // the whole text of every level of a deep path again.
    if (const restore_target::path_text::LookLimit limit = restore_target::path_text::split_at_look_limit(folder);
        !limit.first_too_long.empty() && limit.first_too_long.size() > root_.size()) {
      unanswered.push_back(limit.first_too_long);
      folder = limit.lookable;
    }
    FolderLook look = FolderLook::present;
    while (folder.size() > root_.size()) {
      if (auto found = chains_.find(folder); found != chains_.end()) {
        look = found->second;
        break;
      }
      unanswered.push_back(folder);
      folder = restore_target::path_text::parent_text(folder);
    }
    for (auto it = unanswered.rbegin(); it != unanswered.rend() && look == FolderLook::present; ++it) {
      auto st = platform::stat_text_nofollow(*it);
      look = !st.ok()                                  ? FolderLook::missing
             : st->kind == platform::FileKind::symlink ? FolderLook::link
                                                       : FolderLook::present;
      if (look == FolderLook::missing) {
        // Only the highest missing folder is kept: what lies beneath it is missing too, and a
        // deep missing chain kept a text per level would cost the square of its depth.
        missing_top_.assign(*it);
        break;
      }
      // Nor is anything beneath a link kept: a walk up from beneath it meets the link itself.
      chains_.emplace(std::string(*it), look);
    }
    return look;
  }

  std::string root_;
  FoldersSeen chains_;       // folders that exist, and links
  std::string missing_top_;  // the highest missing folder of the last walk
};



void mark_unsafe(PreviewItem& item, RestorePreview& preview) {
  item.action = RestoreItemAction::unsafe_path;
  item.target_path.clear();
  item.diff_status = RestoreDiffStatus::not_compared;
  item.content_matches.reset();
  ++preview.unsafe_paths;
  preview.restorable = false;
}

void append_final_notes(RestorePreview& p) {
  auto& notes = p.notes;
  if (p.symlinks_skipped != 0) notes.emplace_back(msg::symlinks);
  if (p.unsafe_paths != 0)
    notes.push_back(util::fmt(msg::unsafe, p.unsafe_paths, plural(p.unsafe_paths)));
  const auto& cloud = p.cloud_placeholder_restore;
  if (cloud.file_count != 0) {
    std::string providers;
    if (cloud.providers.empty()) {
      providers = msg::any_provider;
    } else {
      for (size_t i = 0; i < cloud.providers.size(); ++i) {
        if (i > 0) providers += msg::provider_separator;
        providers += cloud.providers[i];
      }
    }
    uint64_t m = cloud.materialized_file_count;
    uint64_t k = cloud.marker_file_count;
    if (k == 0 && m == 0) k = cloud.file_count;
    std::string_view was = m == 1 ? msg::was_one : msg::was_many;
    if (k != 0 && m != 0) {
      notes.push_back(util::fmt(msg::cloud_both, m, plural(m), was, k, plural(k), providers));
    } else if (k != 0) {
      notes.push_back(util::fmt(msg::cloud_markers, k, plural(k), providers));
    } else {
      notes.push_back(util::fmt(msg::cloud_materialized, m, plural(m), providers, was));
    }
  }
  uint64_t existing = p.files_to_overwrite + p.files_skipped_existing;
  if (existing != 0) {
    std::string_view what = p.replacement_policy == ReplacementPolicy::overwrite_all ? msg::existing_replaced
                            : p.replacement_policy == ReplacementPolicy::only_changed
                                ? msg::existing_replaced_when_changed
                                : msg::existing_skipped;
    notes.push_back(util::fmt(msg::existing, existing, plural(existing), what));
  }
  if (p.files_skipped_unchanged != 0) {
    notes.push_back(
        util::fmt(msg::unchanged, p.files_skipped_unchanged, plural(p.files_skipped_unchanged)));
  }
  if (p.files_metadata_differ != 0) {
    notes.push_back(util::fmt(msg::metadata_differs, p.files_metadata_differ,
                              plural(p.files_metadata_differ), p.files_metadata_differ_by_size,
                              p.files_metadata_differ_by_mtime));
  }
  if (p.files_content_differ != 0) {
    notes.push_back(
        util::fmt(msg::content_differs, p.files_content_differ, plural(p.files_content_differ)));
  }
  if (p.content_compare_failures != 0) {
    notes.push_back(util::fmt(msg::compare_failed, p.content_compare_failures,
                              plural(p.content_compare_failures)));
  }
  if (p.restore_folder_metadata && p.folders_asked_metadata != 0) {
    notes.emplace_back(msg::folder_metadata);
    if (p.folder_creation_metadata_missing != 0) {
      notes.push_back(util::fmt(msg::no_creation_time, p.folder_creation_metadata_missing,
                                plural(p.folder_creation_metadata_missing)));
    }
  }
  if (p.restore_ntfs_permissions && p.ntfs_permissions_missing != 0) {
    notes.push_back(
        util::fmt(msg::no_descriptor, p.ntfs_permissions_missing, plural(p.ntfs_permissions_missing)));
  }
}

// Decides what the restore does with one selected entry, and counts it into the preview. One
// classifier walks a preview's entries in order: the target identities, the folder looks and the
// legacy store it holds are shared by every entry of the walk.
struct EntryClassifier {
  const restore_reader::RestoreReader& repository;
  const restore_entries::SnapshotEntries& source;
  // In effect: a "selected item only" placement is one into a new location.
  const paths::Placement placement;
  const ReplacementPolicy replacement_policy;
  const bool restore_folder_metadata;
  const bool restore_ntfs_permissions;
  const std::filesystem::path& root;
  const std::optional<std::string>& base;
  const pack_index::BlobLocationMap& chunks;
  const bool keep_items;
  const bool plan_items;
  RestorePreview& p;
  restore_target::SourceRootFolderNames names;
  restore_target::TargetIdentityRegistry registry{};
  FoldersSeen folders_seen{};
  FoldersAbove folders_above{};
  std::optional<store::ObjectStore> legacy{};
  std::filesystem::path original_root{};
  ManifestEntry scratch{};
  restore_target::InternedTexts::Recent planned_recent{};
  // The folders the restore makes beneath each root, those the entries list and those only
  // implied above deeper entries, each held once as pieces below the root (a deep chain costs a
  // name per level, not its whole text per level): one per capacity requirement, in its order.
  struct FoldersMade {
    restore_target::InternedTexts folders;
    restore_target::InternedTexts::Recent recent;
  };
  std::deque<FoldersMade> folders_made{};

  engine_error::Result<void> keep(PreviewItem&& item) {
    if (keep_items) p.items.push_back(std::move(item));
    if (plan_items && preview_items::restores(item.action)) {
      if (p.items.size() >= restore::PlannedList::k_capacity) return too_many_planned();
      p.items.push_back(PlannedItem{item.entry_index, item.action, QS_TRY(planned_target(item))});
    }
    return engine_error::success();
  }

  static engine_error::EngineError too_many_planned() {
    return engine_error::EngineError::message(std::string(msg::too_many_planned));
  }

  // A file's target held by its folder where the entry's own name ends it; any other, whole.
  engine_error::Result<uint32_t> planned_target(const PreviewItem& item) {
    std::string_view text = item.target_path;
    if (item.action != RestoreItemAction::create_directory && item.entry_index < source.size()) {
      std::string_view name = source.last_component(item.entry_index);
      if (text.size() > name.size() && text.ends_with(name) && text[text.size() - name.size() - 1] == '/') {
        uint32_t folder = p.items.targets()->intern(text.substr(0, text.size() - name.size() - 1), planned_recent);
        if (folder < PlannedItem::k_in_folder - 1) return folder | PlannedItem::k_in_folder;
      }
    }
    uint32_t whole = p.items.targets()->intern(text, planned_recent);
    if (PlannedItem::in_folder(whole)) return too_many_planned();
    return whole;
  }

  // The target of an entry as text, on the root the entry is restored beneath; nothing for a
  // path that does not stay beneath it.
  std::optional<std::string> target_text(const ManifestEntry& entry, const std::filesystem::path& item_root) const {
    auto relative = paths::relative_target_path(names, entry, base, placement);
    if (!relative) return std::nullopt;
    return paths::join_target_text(item_root.native(), *relative);
  }

  engine_error::Result<void> classify(size_t index);

 private:
  // The root an entry is restored beneath: the target, or its own source root when restoring
  // to the original location (each such root is probed for identities once).
  const std::filesystem::path& root_of(const ManifestEntry& entry);
  // Refused: kept, counted as unsafe, and not written.
  engine_error::Result<void> refuse(PreviewItem&& item);
  engine_error::Result<void> skip_symlink(PreviewItem&& item);
  engine_error::Result<void> classify_folder(PreviewItem&& item, const ManifestEntry& entry,
                                             const std::string& target, const std::filesystem::path& item_root,
                                             uint64_t missing_above);
  engine_error::Result<void> classify_file(PreviewItem&& item, const ManifestEntry& entry,
                                           const std::string& target, const std::filesystem::path& item_root,
                                           bool target_is_link, uint64_t missing_above);
  // Whether the repository holds every byte of a file's content.
  bool content_available(const ManifestEntry& entry);
  // What the restore does with a file whose target exists, as the replacement policy decides.
  void decide_existing(PreviewItem& item, const std::string& target, const ManifestEntry& entry);
  // What the restore will take beneath the root: its file and folder counts.
  restore::CapacityRequirement& capacity_of(const std::filesystem::path& item_root);
  // Counts beneath the root the folders the restore makes for `folder` (a folder's target, or a
  // file's folder) and that are not counted yet: the last `missing` levels of it do not exist.
  void count_folders_made(const std::filesystem::path& item_root, std::string_view folder, uint64_t missing);
};

const std::filesystem::path& EntryClassifier::root_of(const ManifestEntry& entry) {
  if (!placement.to_original_location) return root;
  original_root = paths::item_target_root(entry.source_root_path, root, placement);
  if (std::find(registry.probe_roots.begin(), registry.probe_roots.end(), original_root) ==
      registry.probe_roots.end()) {
    registry.probe_roots.push_back(original_root);
  }
  return original_root;
}

engine_error::Result<void> EntryClassifier::refuse(PreviewItem&& item) {
  mark_unsafe(item, p);
  return keep(std::move(item));
}

engine_error::Result<void> EntryClassifier::classify(size_t index) {
  const ManifestEntry& entry = source.entry(index, scratch);
  PreviewItem item = preview_items::base_item(entry);
  item.entry_index = index;
  const std::filesystem::path& item_root = root_of(entry);
  // The target is kept as text: a deep target parsed into a path would cost a piece per folder,
  // and a chain of folders the square of its depth.
  std::optional<std::string> target_text = this->target_text(entry, item_root);
  if (!target_text) return refuse(std::move(item));
  const std::string& target = *target_text;
  std::string shown = platform::display_path_text(target);
  item.target_path = shown;
  // One look at the target serves its identity and what the preview says of it. Beneath a
  // folder that did not exist when it was looked at, nothing can exist: there is no look.
  std::optional<FolderLook> above;
  if (restore_target::path_text::text_below(target, item_root.native())) {
    above = folders_above.look(item_root.native(), target);
  }
  engine_error::Result<platform::FileStat> own =
      above == FolderLook::missing ? engine_error::Result<platform::FileStat>(engine_error::EngineError::io_os(ENOENT))
                                   : platform::stat_text_nofollow(target);
  // The claim is labelled by its entry's index: the label's text is made only for a refusal.
  if (auto refusal = restore_target::target_identity::register_target(
          registry, std::string_view(target),
          entry.file_type == EntryKind::Dir ? restore_target::ClaimKind::folder : restore_target::ClaimKind::file,
          uint64_t{index}, own)) {
    // A refused claim still shows where it would have gone.
    p.notes.push_back(*refusal);
    mark_unsafe(item, p);
    item.target_path = shown;
    return keep(std::move(item));
  }
  // Beneath a linked folder the look went outside the target: the target counts as absent.
  bool linked_parent = entry.file_type == EntryKind::File &&
                       (above ? *above == FolderLook::link
                              : link_on_the_way(item_root, std::filesystem::path(target), folders_seen));
  item.target_exists = !linked_parent && own.ok();
  bool target_is_link = linked_parent || (own.ok() && own->kind == platform::FileKind::symlink);
  // The folders above the target that the restore makes on its way there.
  const uint64_t missing_above =
      above == FolderLook::missing ? folders_above.missing_levels(restore_target::path_text::parent_text(target)) : 0;

  switch (entry.file_type) {
    case EntryKind::Symlink:
      return skip_symlink(std::move(item));
    case EntryKind::Dir:
      return classify_folder(std::move(item), entry, target, item_root, missing_above);
    case EntryKind::File:
      break;
  }
  return classify_file(std::move(item), entry, target, item_root, target_is_link, missing_above);
}

engine_error::Result<void> EntryClassifier::skip_symlink(PreviewItem&& item) {
  item.action = RestoreItemAction::skip_symlink;
  ++p.symlinks_skipped;
  return keep(std::move(item));
}

engine_error::Result<void> EntryClassifier::classify_folder(PreviewItem&& item, const ManifestEntry& entry,
                                                            const std::string& target,
                                                            const std::filesystem::path& item_root,
                                                            uint64_t missing_above) {
  if (restore_ntfs_permissions) ++(entry.ntfs_security_descriptor ? p.entries_with_descriptor : p.ntfs_permissions_missing);
  item.action = RestoreItemAction::create_directory;
  ++p.folder_items;
  if (!item.target_exists) count_folders_made(item_root, target, missing_above + 1);
  if (restore_folder_metadata) {
    ++p.folders_asked_metadata;
    ++(entry.created_at ? p.folders_with_creation_time : p.folder_creation_metadata_missing);
  }
  return keep(std::move(item));
}

engine_error::Result<void> EntryClassifier::classify_file(PreviewItem&& item, const ManifestEntry& entry,
                                                          const std::string& target,
                                                          const std::filesystem::path& item_root,
                                                          bool target_is_link, uint64_t missing_above) {
  std::optional<CloudPlaceholderRestoreItem> placeholder = preview_items::cloud_placeholder_of(entry, item.target_path);
  if (placeholder) count_placeholder(p.cloud_placeholder_restore, *placeholder);
  item.cloud_placeholder = placeholder;
  if (restore_ntfs_permissions) ++(entry.ntfs_security_descriptor ? p.entries_with_descriptor : p.ntfs_permissions_missing);

  ++p.files;
  if (__builtin_add_overflow(p.total_file_bytes, entry.size, &p.total_file_bytes)) {
    return engine_error::EngineError::message(std::string(msg::byte_overflow));
  }
  bool available = content_available(entry);
  // A link at the target is never written through, whatever the entry holds.
  if (target_is_link) return refuse(std::move(item));
  if (!available) {
    item.action = RestoreItemAction::missing_object;
    ++p.missing_objects;
    p.restorable = false;
    return keep(std::move(item));
  }
  if (!item.target_exists) {
    item.action = RestoreItemAction::create_file;
    item.diff_status = RestoreDiffStatus::target_missing;
    ++p.files_to_write;
    p.bytes_to_write = saturating_add(p.bytes_to_write, entry.size);
    ++p.new_files;
  } else {
    decide_existing(item, target, entry);
  }
  // A file left as it is takes nothing more.
  if (item.action == RestoreItemAction::create_file || item.action == RestoreItemAction::overwrite_existing) {
    capacity_of(item_root).add_file(entry.size);
    if (missing_above != 0)
      count_folders_made(item_root, restore_target::path_text::parent_text(target), missing_above);
  }
  return keep(std::move(item));
}

bool EntryClassifier::content_available(const ManifestEntry& entry) {
  if (!entry.hash) return false;
  if (!entry.chunks) {
    if (!legacy) legacy = store::open_object_store(repository.path / "objects", repository.key_set);
    return store::contains_object(*legacy, *entry.hash);
  }
  return std::all_of(entry.chunks->begin(), entry.chunks->end(),
                     [&](const auto& chunk) { return chunks.contains(chunk.hash); });
}

void EntryClassifier::decide_existing(PreviewItem& item, const std::string& target, const ManifestEntry& entry) {
  compare_target(item, std::filesystem::path(target), entry, replacement_policy, p);
  item.metadata_matches = item.diff_status == RestoreDiffStatus::matches_snapshot;
  if (!item.content_matches) {
    if (item.content_compare_error) ++p.content_compare_failures;
    if (replacement_policy == ReplacementPolicy::skip_existing) {
      item.action = RestoreItemAction::skip_existing;
      ++p.files_skipped_existing;
    } else {
      item.action = RestoreItemAction::overwrite_existing;
    }
  } else {
    ++(*item.content_matches ? p.files_content_equal : p.files_content_differ);
    if (replacement_policy == ReplacementPolicy::overwrite_all) {
      item.action = RestoreItemAction::overwrite_existing;
    } else if (replacement_policy == ReplacementPolicy::skip_existing) {
      item.action = RestoreItemAction::skip_existing;
      ++p.files_skipped_existing;
    } else if (*item.content_matches) {
      item.action = RestoreItemAction::skip_unchanged;
      ++p.files_skipped_unchanged;
    } else {
      item.action = RestoreItemAction::overwrite_existing;
    }
  }
  if (item.action == RestoreItemAction::overwrite_existing) {
    ++p.files_to_write;
    p.bytes_to_write = saturating_add(p.bytes_to_write, entry.size);
    ++p.files_to_overwrite;
  }
}

restore::CapacityRequirement& EntryClassifier::capacity_of(const std::filesystem::path& item_root) {
  std::string root_text = platform::display_path(item_root);
  auto need = std::find_if(p.capacity_needs.begin(), p.capacity_needs.end(),
                           [&](const restore::CapacityRequirement& r) { return r.target_path == root_text; });
  if (need != p.capacity_needs.end()) return *need;
  return p.capacity_needs.emplace_back(restore::CapacityRequirement{.target_path = std::move(root_text)});
}

void EntryClassifier::count_folders_made(const std::filesystem::path& item_root, std::string_view folder,
                                         uint64_t missing) {
  restore::CapacityRequirement& need = capacity_of(item_root);
  const std::optional<std::string_view> below = restore_target::path_text::text_below(folder, item_root.native());
  if (!below) {
    // Not a plain path beneath the root: only what was asked for is counted, once per entry.
    need.add_folders(missing);
    return;
  }
  const auto at = static_cast<size_t>(&need - p.capacity_needs.data());
  while (folders_made.size() <= at) folders_made.emplace_back();
  FoldersMade& made = folders_made[at];
  // Stored once, a chain's new pieces are its deepest folders, as are its missing ones: the
  // folders counted now are the fewer of the two. A folder listed, implied by many entries, or
  // both, is counted by the first of them.
  const size_t known = made.folders.size();
  made.folders.intern(*below, made.recent);
  need.add_folders(std::min<uint64_t>(made.folders.size() - known, missing));
}

}  // namespace

restore::RestoreSelectionItem make_selection_item(std::string_view path) { return {std::string(path), std::nullopt}; }

namespace {

// Whether the options read the snapshot whole: its checks and its passes after the files walk
// the snapshot's own entries.
bool reads_whole_snapshot(const PreviewOptions& options) {
  return options.placement.to_original_location || options.restore_folder_metadata ||
         options.restore_ntfs_permissions;
}

// The preview of the resolved selection over the source's entries, restored beneath the resolved
// root. Compact items refer to the source's entries.
engine_error::Result<RestorePreview> preview_entries(const restore_reader::RestoreReader& repository,
                                                     const RestoreSource& restore_source,
                                                     const ResolvedRestore& resolved, const PreviewOptions& options,
                                                     const PreviewOutput& output) {
  const paths::ResolvedSelection& selection = resolved.selection;
  const std::filesystem::path& root = resolved.restore_root;
  const records::repo_records::Snapshot& snapshot = restore_source.snapshot();
  const restore_entries::SnapshotEntries& source = restore_source.entries();
  const paths::Placement& placement = selection.placement();
  const bool to_original_location = placement.to_original_location;
  RestorePreview p;
  if (selection.items().size() == 1) {
    p.item_path = selection.items().front().path;
  } else {
    p.item_path = util::fmt(msg::selected_items, selection.items().size());
  }
  for (const auto& item : selection.items()) p.item_paths.push_back(item.path);
  p.parent_folder_mode = placement.parent_folder_mode;
  p.target_kind = to_original_location ? restore::RestoreTargetKind::original_location
                                       : restore::RestoreTargetKind::new_location;
  const restore_entries::EntryIndices entries = paths::select_entry_indices(source, selection.items());
  p.snapshot_id = snapshot.id;
  p.target_root = platform::display_path(root);
  p.replacement_policy = options.replacement_policy;
  p.restore_folder_metadata = options.restore_folder_metadata;
  p.restore_ntfs_permissions = options.restore_ntfs_permissions;
  if (entries.empty()) {
    p.notes.emplace_back(msg::no_match);
    p.restorable = false;
    return p;
  }
  if (to_original_location) {
    // The snapshot is whole for these options.
    const records::repo_records::Snapshot& whole = snapshot;
    std::vector<const ManifestEntry*> whole_entries;
    whole_entries.reserve(entries.size());
    for (size_t index : entries) whole_entries.push_back(&whole.entries[index]);
    restore_guard::check_original_location_roots(whole, whole_entries, p);
  }
  pack_index::BlobLocationMap chunks;
  if (auto checked = preflight::check_preview_chunks(repository, source, entries); checked.ok()) {
    chunks = std::move(checked->map);
    p.damaged_index_shard = std::move(checked->damaged_shard);
  } else {
    p.notes.push_back(util::fmt(msg::chunks_unvalidated, checked.error().to_string()));
    p.restorable = false;
  }
  EntryClassifier classifier{.repository = repository,
                             .source = source,
                             .placement = placement,
                             .replacement_policy = options.replacement_policy,
                             .restore_folder_metadata = options.restore_folder_metadata,
                             .restore_ntfs_permissions = options.restore_ntfs_permissions,
                             .root = root,
                             .base = selection.base(),
                             .chunks = chunks,
                             .keep_items = output.item_list == ItemList::kept,
                             .plan_items = output.item_list == ItemList::planned,
                             .p = p,
                             .names = source.source_root_folder_names()};
  if (classifier.plan_items) {
    p.items = restore::PreviewItems(source, std::make_shared<restore_target::InternedTexts>());
  }
  if (classifier.keep_items || classifier.plan_items) p.items.reserve(entries.size());
  // In a new location every entry shares the one restore root; only an original-location restore
  // works out a root per entry.
  if (!to_original_location) classifier.registry.probe_roots.push_back(root);
  classifier.registry.label_of = [&source](uint64_t index) {
    ManifestEntry scratch;
    const ManifestEntry& entry = source.entry(static_cast<size_t>(index), scratch);
    return util::fmt("{}:{}", entry.source_root_id ? *entry.source_root_id : std::string("legacy-root"), entry.path);
  };
  // A file's claim keeps no text: its target is worked out again only when another claim meets it.
  classifier.registry.target_of = [&source, &classifier](uint64_t index) {
    ManifestEntry scratch;
    const ManifestEntry& entry = source.entry(static_cast<size_t>(index), scratch);
    const std::filesystem::path item_root =
        classifier.placement.to_original_location
            ? paths::item_target_root(entry.source_root_path, classifier.root, classifier.placement)
            : classifier.root;
    return classifier.target_text(entry, item_root).value_or(std::string());
  };
  classifier.registry.file_claims.reserve(entries.size());
  const uint64_t total = entries.size();
  uint64_t read = 0;
  if (output.entries_read) output.entries_read(read, total);
  for (size_t index : entries) {
    QS_CHECK(classifier.classify(index));
    if (output.entries_read) output.entries_read(++read, total);
  }
  append_final_notes(p);
  p.chunk_locations = std::move(chunks);
  return p;
}

}  // namespace

RestoreSource::RestoreSource(const records::repo_records::Snapshot& head,
                             std::unique_ptr<const restore_entries::SnapshotEntries> entries,
                             const PreviewOptions& options)
    : head_(head), entries_(std::move(entries)) {
  if (reads_whole_snapshot(options)) {
    whole_ = std::make_unique<const records::repo_records::Snapshot>(
        restore_entries::snapshot_entries::rebuild(head, *entries_));
    // The rebuilt snapshot holds the same entries at the same indices: they are read from it, and
    // the given ones go.
    entries_ = std::make_unique<const restore_entries::LoadedEntries>(*whole_);
  }
}

engine_error::Result<RestorePreview> build_restore_preview(
    const restore_reader::RestoreReader& repository, const RestoreSource& source,
    const std::vector<restore::RestoreSelectionItem>& selection, const std::optional<std::filesystem::path>& target,
    const PreviewOptions& options, ItemList item_list) {
  const std::filesystem::path root =
      QS_TRY(paths::resolve_restore_root(source.snapshot(), target, options.placement));
  const paths::ResolvedSelection resolved(selection, options.placement);
  return preview_entries(repository, source, {.selection = resolved, .restore_root = root}, options,
                         {.item_list = item_list});
}

engine_error::Result<RestorePreview> build_resolved_preview(const restore_reader::RestoreReader& repository,
                                                            const RestoreSource& source,
                                                            const ResolvedRestore& resolved,
                                                            const PreviewOptions& options,
                                                            const PreviewOutput& output) {
  return preview_entries(repository, source, resolved, options, output);
}

void cap_items(RestorePreview& preview) {
  size_t total = preview.items.size();
  if (total <= k_shown_items) return;
  auto group_of = [](RestoreItemAction a) {
    switch (a) {
      case RestoreItemAction::missing_object:
      case RestoreItemAction::unsafe_path: return 0;
      case RestoreItemAction::create_file:
      case RestoreItemAction::overwrite_existing: return 1;
      case RestoreItemAction::create_directory: return 2;
      case RestoreItemAction::skip_existing:
      case RestoreItemAction::skip_unchanged: return 3;
      default: return 4;
    }
  };
  std::vector<size_t> groups[5];
  for (size_t i = 0; i < total; ++i) {
    auto& g = groups[group_of(preview.items.brief(i).action)];
    if (g.size() < k_shown_items) g.push_back(i);
  }
  restore::PreviewItems shown;
  for (auto& g : groups) {
    for (size_t i : g) {
      if (shown.size() == k_shown_items) break;
      shown.push_back(preview.items[i]);
    }
  }
  preview.items = std::move(shown);
  preview.notes.push_back(util::fmt(msg::capped, k_shown_items, total));
}

engine_error::Result<RestorePreview> preview_selection(
    const restore_reader::RestoreReader& repository, const RestoreSource& source,
    const std::vector<restore::RestoreSelectionItem>& selection, const std::optional<std::filesystem::path>& target,
    const PreviewOptions& options) {
  RestorePreview p = QS_TRY(build_restore_preview(repository, source, selection, target, options));
  cap_items(p);
  return p;
}

}  // namespace qs::restore::restore_preview
