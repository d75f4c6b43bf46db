/*
 * Sums the space a restore takes beneath a root, and stores preview items either whole or as
 * packed words that are expanded on reading. Whether a list was built over snapshot entries fixes
 * its form for good, and each accessor branches on that. In the whole form, adding an item also
 * interns its target when the action restores something, so both forms give target ids of a shared
 * text set. In the compact form, reading an item joins the packed word, the snapshot entry and the
 * interned target, then derives the remaining fields from the action.
 */
#include "restore/preview_items.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "util/text.h"

namespace qs::restore {

namespace {

// A sum past the 64-bit range stays at the maximum, since a wrapped total would come out small and
// make a huge need look as if it fits.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

void CapacityRequirement::add_file(uint64_t size) {
  bytes = saturating_add(bytes, size);
  ++files;
  for (unsigned k = 0; k < blocks.size(); ++k) {
    const unsigned shift = k_first_block_shift + k;
    // The remainder is tested apart from the shift so that a size near the 64-bit maximum cannot
    // overflow, as rounding up by addition would. A file of 1000 bytes fills 1 + 1 = 2 blocks of
    // 512 but 0 + 1 = 1 block of 4096; an empty file adds none.
    const uint64_t partial = (size & ((uint64_t{1} << shift) - 1)) != 0 ? 1 : 0;
    blocks[k] += (size >> shift) + partial;
  }
}

uint64_t CapacityRequirement::bytes_on_blocks(uint64_t block_size, uint64_t folder_bytes) const {
  uint64_t files_take = bytes;
  // Block sizes below 512, including the unknown 0, have no counter and leave the plain byte
  // total.
  if (block_size >= (uint64_t{1} << k_first_block_shift)) {
    // Rounds down to a power of two and caps at 1 MiB: 6000 has bit width 13, so the shift is 12
    // and the counter for 4096 is used. One file of 1000 bytes then takes 4096.
    const unsigned shift = std::min<unsigned>(std::bit_width(block_size) - 1, k_last_block_shift);
    // A requirement made of bytes alone (no file counted) keeps its bytes.
    files_take = std::max(bytes, saturating_multiply(blocks[shift - k_first_block_shift], uint64_t{1} << shift));
  }
  return saturating_add(files_take, saturating_multiply(folders, folder_bytes));
}

uint64_t CapacityRequirement::inodes() const { return saturating_add(files, folders); }


// The action's position in k_actions is its code, placed in bits 29 and 30: entry 5 with
// overwrite_existing becomes 5 | (1 << 29). An entry index above the mask, such as k_no_entry, or
// an action outside the table falls through to the wide list.
PlannedList::Packed PlannedList::pack(const PlannedItem& item, std::vector<PlannedItem>& wide) {
  if (item.entry_index <= k_entry_mask) {
    for (uint32_t code = 0; code < std::size(k_actions); ++code) {
      if (k_actions[code] == item.action) {
        return Packed{static_cast<uint32_t>(item.entry_index) | (code << k_action_shift), item.target};
      }
    }
  }
  // The list holds fewer than k_capacity items and each of them at most one whole item here, so
  // the index fits beside k_wide.
  static_assert(k_capacity <= k_wide);
  assert(wide.size() < k_wide);
  wide.push_back(item);
  return Packed{k_wide | static_cast<uint32_t>(wide.size() - 1), item.target};
}

void PlannedList::push_back(const PlannedItem& item) {
  assert(size() < k_capacity);
  packed_.push_back(pack(item, wide_));
}

PlannedItem PlannedList::operator[](size_t i) const {
  const Packed packed = packed_[i];
  // The wide mark must be tested first: with bit 31 set, the shift below would give a code of 4 or
  // more, past the end of k_actions.
  if ((packed.entry & k_wide) != 0) return wide_[packed.entry & ~k_wide];
  return PlannedItem{packed.entry & k_entry_mask, k_actions[packed.entry >> k_action_shift], packed.target};
}



PreviewItems::PreviewItems(std::initializer_list<PreviewItem> items) {
  reserve(items.size());
  for (const PreviewItem& item : items) push_back(item);
}

PreviewItems::PreviewItems(std::vector<PreviewItem> items) {
  reserve(items.size());
  for (PreviewItem& item : items) push_back(std::move(item));
}

// Setting `entries_` is what selects the compact form; only the address is kept.
PreviewItems::PreviewItems(const restore_entries::SnapshotEntries& entries, std::shared_ptr<restore_target::InternedTexts> targets)
    : entries_(&entries), targets_(std::move(targets)) {}

void PreviewItems::push_back(PreviewItem item) {
  assert(entries_ == nullptr);
  uint32_t target = restore_target::InternedTexts::k_none;
  // An item that restores nothing keeps k_none, so the text set is not created until the first
  // item that needs it.
  if (preview_items::restores(item.action)) {
    if (!targets_) targets_ = std::make_shared<restore_target::InternedTexts>();
    // A whole item's target is held whole: its text is already in the item, and the id must not
    // depend on the entries.
    target = targets_->intern(item.target_path, recent_);
    assert(!PlannedItem::in_folder(target));
  }
  // The move comes after interning, which still reads the item's target path. Both vectors grow
  // together, because brief() pairs them by position.
  whole_.push_back(std::move(item));
  whole_targets_.push_back(target);
}

void PreviewItems::push_back(const PlannedItem& item) {
  assert(entries_ != nullptr);
  compact_.push_back(item);
}

void PreviewItems::reserve(size_t count) {
  if (entries_ != nullptr) return compact_.reserve(count);
  whole_.reserve(count);
  whole_targets_.reserve(count);
}

PlannedItem PreviewItems::brief(size_t i) const {
  if (entries_ != nullptr) return compact_[i];
  return PlannedItem{whole_[i].entry_index, whole_[i].action, whole_targets_[i]};
}

std::string PreviewItems::target_text(size_t i) const {
  if (entries_ == nullptr) return whole_[i].target_path;
  const PlannedItem item = compact_[i];
  // An unmarked id already stands for the full text. A marked one gives only the folder, so the
  // entry's last component completes it: folder "/r/docs" and entry "docs/a.txt" give
  // "/r/docs/a.txt".
  if (!PlannedItem::in_folder(item.target)) return targets_->text(item.target);
  return restore_entries::interned_target_text(*targets_, item.target, entries_->last_component(item.entry_index));
}

bool PreviewItems::is_of(size_t i, uint64_t index, const records::repo_records::ManifestEntry& entry) const {
  if (entries_ != nullptr) return compact_[i].entry_index == index;
  const PreviewItem& item = whole_[i];
  // Two absent source root ids count as equal. The path alone would not do, as different source
  // roots can hold the same relative path.
  return item.source_root_id.value_or("") == entry.source_root_id.value_or("") && item.path == entry.path;
}

PreviewItem PreviewItems::operator[](size_t i) const {
  if (entries_ == nullptr) return whole_[i];
  const PlannedItem planned = compact_[i];
  PreviewItem item;
  // Declared outside the block below because `entry` may point into it and is read again at the
  // end.
  records::repo_records::ManifestEntry scratch;
  const records::repo_records::ManifestEntry* entry = nullptr;
  // An index beyond the entries leaves the entry's fields at their defaults, and no placeholder is
  // looked for.
  if (planned.entry_index < entries_->size()) {
    entry = &entries_->entry(planned.entry_index, scratch);
    item = preview_items::base_item(*entry);
  }
  item.entry_index = planned.entry_index;
  item.action = planned.action;
  item.target_path = target_text(i);
  // What the preview decided from its look at the target follows from the action: a file it
  // creates had no target, one it overwrites or skips had one.
  switch (planned.action) {
    case RestoreItemAction::create_file:
      item.diff_status = RestoreDiffStatus::target_missing;
      break;
    case RestoreItemAction::overwrite_existing:
    case RestoreItemAction::skip_existing:
    case RestoreItemAction::skip_unchanged:
      item.target_exists = true;
      break;
    default:
      break;
  }
  if (entry != nullptr && entry->file_type == records::repo_records::EntryKind::File) {
    item.cloud_placeholder = preview_items::cloud_placeholder_of(*entry, item.target_path);
  }
  return item;
}

}  // namespace qs::restore

namespace qs::restore::preview_items {

using records::repo_records::ManifestEntry;
using restore::RestoreItemAction;

namespace {

namespace msg {
// Compared for equality with the reason recorded in a snapshot, so a change of wording here would
// turn entries recorded with this text into provider markers.
constexpr std::string_view materialized_reason = "Cloud placeholder materialized before backup";
constexpr std::string_view icloud_provider = "iCloud Drive";
constexpr std::string_view icloud_reason = "iCloud placeholder file";
}  // namespace msg

// Looks at the last path component only, ignoring ASCII case: "docs/.a.txt.ICLOUD" matches,
// "x.icloud/a" does not. The length check keeps the subtraction of 7, the suffix's length, from
// wrapping on short names.
bool ends_with_icloud(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.size() < 7) return false;
  return util::text::equals_ascii_ci(name.substr(name.size() - 7), ".icloud");
}

}  // namespace

// PreviewItems::push_back relies on this to decide which items get a target id, so an action added
// here also gets its target interned.
bool restores(RestoreItemAction action) {
  return action == RestoreItemAction::create_file || action == RestoreItemAction::overwrite_existing ||
         action == RestoreItemAction::create_directory;
}

// The action, target and entry index stay at their defaults; PreviewItems::operator[] sets them
// afterwards.
PreviewItem base_item(const ManifestEntry& entry) {
  PreviewItem item;
  item.source_root_id = entry.source_root_id;
  item.source_root_label = entry.source_root_label;
  item.source_root_path = entry.source_root_path;
  item.path = entry.path;
  item.bytes = entry.size;
  item.snapshot_mtime = entry.mtime;
  item.entry_kind = entry.file_type;
  return item;
}

std::optional<CloudPlaceholderRestoreItem> cloud_placeholder_of(const ManifestEntry& entry,
                                                               const std::string& target_path) {
  CloudPlaceholderRestoreItem item;
  // A recorded placeholder wins over the file name: the name is examined only when the entry has
  // no record. Any recorded reason other than the materialized one counts as a provider marker.
  if (entry.cloud_placeholder) {
    item.provider = entry.cloud_placeholder->provider;
    item.reason = entry.cloud_placeholder->reason;
    item.semantics = item.reason == msg::materialized_reason ? CloudPlaceholderSemantics::materialized_original
                                                          : CloudPlaceholderSemantics::provider_marker;
  } else if (ends_with_icloud(entry.path)) {
    item.provider = msg::icloud_provider;
    item.reason = msg::icloud_reason;
    item.semantics = CloudPlaceholderSemantics::provider_marker;
  } else {
    return std::nullopt;
  }
  item.path = entry.path;
  item.target_path = target_path;
  item.bytes = entry.size;
  return item;
}

}  // namespace qs::restore::preview_items
