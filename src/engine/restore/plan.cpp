#include "restore/plan.h"

#include <algorithm>

#include "hashing/keyed_text.h"
#include "restore_entries/snapshot_entries.h"

namespace qs::restore {

void FileJobList::add(uint64_t entry, uint32_t target, RestoreItemAction action) {
  planned_.push_back(PlannedItem{entry, action, target});
}

restore_entries::RestoreFileJob FileJobList::operator[](size_t i) const {
  if (entries_ == nullptr) return whole_[i];
  const PlannedItem planned = planned_[i];
  restore_entries::RestoreFileJob job;
  entries_->job_content(planned.entry_index, job);
  job.target_path = target(i);
  job.action = planned.action;
  return job;
}

restore_entries::JobTarget FileJobList::target(size_t i) const {
  if (entries_ == nullptr) return whole_[i].target_path;
  const PlannedItem planned = planned_[i];
  if (!restore_entries::target_in_folder(planned.target)) return restore_entries::JobTarget(targets_, planned.target);
  return restore_entries::JobTarget(targets_, planned.target, entries_->last_component(planned.entry_index));
}

}  // namespace qs::restore

namespace qs::restore::plan {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using restore::PlannedItem;
using restore::PreviewItem;
using restore::RestoreItemAction;

namespace {

constexpr uint64_t k_no_match = UINT64_MAX;

bool writes(RestoreItemAction action) {
  return action == RestoreItemAction::create_file || action == RestoreItemAction::overwrite_existing;
}

bool restorable_entry(const ManifestEntry& entry) { return entry.file_type == EntryKind::File && entry.hash.has_value(); }

std::string key_of(const std::optional<std::string>& root, std::string_view path) {
  std::string key(root.value_or(""));
  key += '\0';
  key += path;
  return key;
}

// The entry of each writing item found by its source root and path, for items that do not all
// name their own entry (items made elsewhere than by a preview of these entries): one item takes
// the first such entry, several the last, as a search from either end finds them. A compact item
// is made of the entry it names and takes only that one.
std::vector<uint64_t> search_entries(const restore_entries::SnapshotEntries& entries, const restore::PreviewItems& items,
                                     const std::vector<size_t>& writing) {
  std::vector<uint64_t> matched(writing.size(), k_no_match);
  ManifestEntry scratch;
  if (writing.size() == 1) {
    for (size_t k = 0; k < entries.size(); ++k) {
      const ManifestEntry& entry = entries.entry(k, scratch);
      if (restorable_entry(entry) && items.is_of(writing[0], k, entry)) {
        matched[0] = k;
        break;
      }
    }
    return matched;
  }
  // (source-root id, path) -> the writing items of that key; the last entry in manifest order wins.
  hashing::KeyedTextMap<std::vector<size_t>> wanted;
  for (size_t i = 0; i < writing.size(); ++i) {
    const PreviewItem item = items[writing[i]];
    wanted[key_of(item.source_root_id, item.path)].push_back(i);
  }
  for (size_t k = entries.size(); k-- > 0 && !wanted.empty();) {
    const ManifestEntry& entry = entries.entry(k, scratch);
    if (!restorable_entry(entry)) continue;
    auto found = wanted.find(key_of(entry.source_root_id, entry.path));
    if (found == wanted.end()) continue;
    bool all_matched = true;
    for (size_t i : found->second) {
      if (matched[i] == k_no_match && items.is_of(writing[i], k, entry)) matched[i] = k;
      all_matched = all_matched && matched[i] != k_no_match;
    }
    if (all_matched) wanted.erase(found);
  }
  return matched;
}

}  // namespace

restore::FileJobList plan_file_jobs(const restore_entries::SnapshotEntries& entries, const restore::RestorePreview& preview) {
  const restore::PreviewItems& items = preview.items;
  restore::FileJobList jobs(entries, items.targets());
  ManifestEntry scratch;
  // Items of a preview of these entries name their entries: no key of every file is built to find
  // them. (A checked manifest holds each key once, so the named entry is the one a search finds.)
  size_t writing_count = 0;
  bool all_named = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlannedItem item = items.brief(i);
    if (!writes(item.action)) continue;
    ++writing_count;
    if (item.entry_index >= entries.size()) {
      all_named = false;
      break;
    }
    const ManifestEntry& entry = entries.entry(item.entry_index, scratch);
    if (!restorable_entry(entry) || !items.is_of(i, item.entry_index, entry)) {
      all_named = false;
      break;
    }
  }
  if (all_named) {
    jobs.reserve(writing_count);
    for (size_t i = 0; i < items.size(); ++i) {
      const PlannedItem item = items.brief(i);
      if (writes(item.action)) jobs.add(item.entry_index, item.target, item.action);
    }
    return jobs;
  }
  std::vector<size_t> writing;
  for (size_t i = 0; i < items.size(); ++i) {
    if (writes(items.brief(i).action)) writing.push_back(i);
  }
  const std::vector<uint64_t> matched = search_entries(entries, items, writing);
  jobs.reserve(writing.size() - static_cast<size_t>(std::count(matched.begin(), matched.end(), k_no_match)));
  for (size_t i = 0; i < writing.size(); ++i) {
    if (matched[i] == k_no_match) continue;
    const PlannedItem item = items.brief(writing[i]);
    jobs.add(matched[i], item.target, item.action);
  }
  return jobs;
}

std::vector<restore_entries::TargetPath> folders_to_create(const restore::RestorePreview& preview) {
  // Folders as texts: a parsed path per folder of a deep chain would cost memory with the square
  // of its depth.
  std::vector<restore_entries::TargetPath> folders;
  folders.reserve(preview.folder_items);
  for (size_t i = 0; i < preview.items.size(); ++i) {
    if (preview.items.brief(i).action == RestoreItemAction::create_directory) {
      folders.emplace_back(preview.items.target_text(i));
    }
  }
  return folders;
}

}  // namespace qs::restore::plan
