#include "restore/plan.h"

#include <algorithm>
#include <unordered_map>

#include "restore/snapshot_entries.h"

namespace qs::restore {

JobTarget::JobTarget(std::shared_ptr<const restore_target::InternedTexts> texts, uint32_t id, std::string_view name)
    : name_(name), id_(id) {
  // The set's k_none is the empty text, as the default handle is.
  if (id != k_own) store_ = std::move(texts);
}

std::string JobTarget::make_text() const {
  if (!store_) return {};
  if (id_ == k_own) return *static_cast<const std::string*>(store_.get());
  return restore_preview::planned_target_text(*static_cast<const restore_target::InternedTexts*>(store_.get()), id_,
                                              name_);
}

void FileJobList::add(uint64_t entry, uint32_t target, RestoreItemAction action) {
  planned_.push_back(PlannedItem{entry, action, target});
}

RestoreFileJob FileJobList::operator[](size_t i) const {
  if (entries_ == nullptr) return whole_[i];
  const PlannedItem planned = planned_[i];
  RestoreFileJob job;
  entries_->job_content(planned.entry_index, job);
  job.target_path = target(i);
  job.action = planned.action;
  return job;
}

JobTarget FileJobList::target(size_t i) const {
  if (entries_ == nullptr) return whole_[i].target_path;
  const PlannedItem planned = planned_[i];
  if (!PlannedItem::in_folder(planned.target)) return JobTarget(targets_, planned.target);
  return JobTarget(targets_, planned.target, entries_->last_component(planned.entry_index));
}

}  // namespace qs::restore

namespace qs::restore::plan {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using restore::PreviewItem;
using restore::RestoreItemAction;

namespace {

bool writes(RestoreItemAction action) {
  return action == RestoreItemAction::create_file || action == RestoreItemAction::overwrite_existing;
}

bool writes_file(const PreviewItem& item) { return writes(item.action); }

bool restorable_entry(const ManifestEntry& entry) { return entry.file_type == EntryKind::File && entry.hash.has_value(); }

bool same_key(const PreviewItem& item, const ManifestEntry& entry) {
  return item.source_root_id.value_or("") == entry.source_root_id.value_or("") && item.path == entry.path;
}

restore::RestoreFileJob job_of(restore::JobTarget target, RestoreItemAction action, const ManifestEntry& entry) {
  return {std::move(target), *entry.hash, entry.chunks, entry.size, entry.mtime, entry.mode, action};
}

// The targets of full preview items, interned into one set for the jobs made of them. Items come
// in preview order, neighbours sharing their folders: each costs its new pieces.
class ItemTargets {
 public:
  restore::JobTarget operator()(const std::string& text) {
    return restore::JobTarget(texts_, texts_->intern(text, recent_));
  }

 private:
  std::shared_ptr<restore_target::InternedTexts> texts_ = std::make_shared<restore_target::InternedTexts>();
  restore_target::InternedTexts::Recent recent_;
};

restore::RestoreFileJob job_of(const PreviewItem& item, const ManifestEntry& entry, ItemTargets& targets) {
  return job_of(targets(item.target_path), item.action, entry);
}

// A job vector holds its own targets: one held by its folder becomes a whole text of `targets`,
// with no reference to the entries left behind.
restore::JobTarget planned_target(const restore::RestorePreview& preview, const restore::SnapshotEntries& entries,
                                  const restore::PlannedItem& item, ItemTargets& targets) {
  if (!restore::PlannedItem::in_folder(item.target)) return restore::JobTarget(preview.planned_targets, item.target);
  return targets(restore_preview::planned_target_text(preview, entries, item));
}

}  // namespace

std::vector<restore::RestoreFileJob> build_restore_plan(
    const records::repo_records::Snapshot& snapshot, const restore::RestorePreview& preview) {
  const auto& entries = snapshot.entries;
  std::vector<restore::RestoreFileJob> jobs;
  if (!preview.planned.empty()) {
    jobs.reserve(static_cast<size_t>(std::count_if(preview.planned.begin(), preview.planned.end(),
                                                   [](const restore::PlannedItem& item) {
                                                     return writes(item.action);
                                                   })));
    const restore::LoadedEntries loaded(snapshot);
    ItemTargets targets;
    for (const auto& item : preview.planned) {
      if (!writes(item.action) || item.entry_index >= entries.size()) continue;
      const ManifestEntry& entry = entries[item.entry_index];
      if (restorable_entry(entry)) {
        jobs.push_back(job_of(planned_target(preview, loaded, item, targets), item.action, entry));
      }
    }
    return jobs;
  }
  ItemTargets targets;
  std::vector<const PreviewItem*> writing;
  for (const auto& item : preview.items) {
    if (writes_file(item)) writing.push_back(&item);
  }
  if (writing.empty()) return jobs;
  // Items of a preview of this snapshot name their entries: no key of every file is built to find
  // them. (A checked manifest holds each key once, so the named entry is the one a search finds.)
  auto named = [&](const PreviewItem* item) -> const ManifestEntry* {
    if (item->entry_index >= entries.size()) return nullptr;
    const ManifestEntry& entry = entries[item->entry_index];
    return restorable_entry(entry) && same_key(*item, entry) ? &entry : nullptr;
  };
  if (std::all_of(writing.begin(), writing.end(), [&](const PreviewItem* item) { return named(item) != nullptr; })) {
    jobs.reserve(writing.size());
    for (const PreviewItem* item : writing) jobs.push_back(job_of(*item, *named(item), targets));
    return jobs;
  }
  if (writing.size() == 1) {
    for (const auto& entry : entries) {
      if (restorable_entry(entry) && same_key(*writing[0], entry)) {
        jobs.push_back(job_of(*writing[0], entry, targets));
        break;
      }
    }
    return jobs;
  }
  std::vector<const ManifestEntry*> matched(writing.size(), nullptr);
  if (writing.size() <= 8) {
    for (size_t i = 0; i < writing.size(); ++i) {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (restorable_entry(*it) && same_key(*writing[i], *it)) {
          matched[i] = &*it;
          break;
        }
      }
    }
  } else {
    // (source-root id, path) -> the writing items of that key; the last entry in manifest order
    // wins, as in the linear search.
    std::unordered_map<std::string, std::vector<size_t>> wanted;
    auto key_of = [](std::string_view root, std::string_view path) {
      std::string key(root);
      key += '\0';
      key += path;
      return key;
    };
    for (size_t i = 0; i < writing.size(); ++i) {
      wanted[key_of(writing[i]->source_root_id.value_or(""), writing[i]->path)].push_back(i);
    }
    for (auto it = entries.rbegin(); it != entries.rend() && !wanted.empty(); ++it) {
      if (!restorable_entry(*it)) continue;
      auto found = wanted.find(key_of(it->source_root_id.value_or(""), it->path));
      if (found == wanted.end()) continue;
      for (size_t i : found->second) matched[i] = &*it;
      wanted.erase(found);
    }
  }
  jobs.reserve(writing.size() - static_cast<size_t>(std::count(matched.begin(), matched.end(), nullptr)));
  for (size_t i = 0; i < writing.size(); ++i) {
    if (matched[i] != nullptr) jobs.push_back(job_of(*writing[i], *matched[i], targets));
  }
  return jobs;
}

std::vector<restore::RestoreFileJob> build_restore_plan(const restore::SnapshotEntries& entries,
                                                        const restore::RestorePreview& preview) {
  if (const records::repo_records::Snapshot* whole = entries.whole()) return build_restore_plan(*whole, preview);
  // Entries rebuilt one at a time: every item names its entry, as a preview of them made it.
  std::vector<restore::RestoreFileJob> jobs;
  ManifestEntry scratch;
  ItemTargets targets;
  auto add = [&](uint64_t index, auto&& target_of, RestoreItemAction action) {
    if (!writes(action) || index >= entries.size()) return;
    const ManifestEntry& entry = entries.entry(index, scratch);
    if (restorable_entry(entry)) jobs.push_back(job_of(target_of(), action, entry));
  };
  if (!preview.planned.empty()) {
    jobs.reserve(static_cast<size_t>(std::count_if(preview.planned.begin(), preview.planned.end(),
                                                   [](const restore::PlannedItem& item) {
                                                     return writes(item.action);
                                                   })));
    for (const auto& item : preview.planned) {
      add(item.entry_index, [&] { return planned_target(preview, entries, item, targets); }, item.action);
    }
    return jobs;
  }
  for (const auto& item : preview.items) {
    if (item.entry_index == PreviewItem::k_no_entry || item.entry_index >= entries.size()) continue;
    if (writes_file(item) && same_key(item, entries.entry(item.entry_index, scratch))) {
      add(item.entry_index, [&] { return targets(item.target_path); }, item.action);
    }
  }
  return jobs;
}

restore::FileJobList plan_file_jobs(const restore::SnapshotEntries& entries, const restore::RestorePreview& preview) {
  if (entries.whole() != nullptr || preview.planned.empty()) return build_restore_plan(entries, preview);
  // Planned items name their entries and their targets' ids: each job is those and its action.
  restore::FileJobList jobs(entries, preview.planned_targets);
  jobs.reserve(static_cast<size_t>(std::count_if(preview.planned.begin(), preview.planned.end(),
                                                 [](const restore::PlannedItem& item) { return writes(item.action); })));
  ManifestEntry scratch;
  for (const auto& item : preview.planned) {
    if (!writes(item.action) || item.entry_index >= entries.size()) continue;
    if (restorable_entry(entries.entry(item.entry_index, scratch))) jobs.add(item.entry_index, item.target, item.action);
  }
  return jobs;
}

std::vector<restore::TargetPath> folders_to_create(const restore::SnapshotEntries& entries,
                                                   const restore::RestorePreview& preview) {
  // Folders as texts: a parsed path per folder of a deep chain would cost memory with the square
  // of its depth.
  std::vector<restore::TargetPath> folders;
  folders.reserve(preview.folder_items);
  for (const auto& item : preview.items) {
    if (item.action == RestoreItemAction::create_directory) folders.emplace_back(item.target_path);
  }
  for (const auto& item : preview.planned) {
    if (item.action != RestoreItemAction::create_directory || item.entry_index >= entries.size()) continue;
    folders.emplace_back(restore_preview::planned_target_text(preview, entries, item));
  }
  return folders;
}

std::vector<restore::TargetPath> folders_to_create(const records::repo_records::Snapshot& snapshot,
                                                   const restore::RestorePreview& preview) {
  return folders_to_create(restore::LoadedEntries(snapshot), preview);
}

}  // namespace qs::restore::plan
