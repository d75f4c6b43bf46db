#include "restore/plan.h"

#include <algorithm>
#include <unordered_map>

namespace qs::restore::plan {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using restore::PreviewItem;
using restore::RestoreItemAction;

namespace {

bool writes_file(const PreviewItem& item) {
  return item.action == RestoreItemAction::create_file || item.action == RestoreItemAction::overwrite_existing;
}

bool restorable_entry(const ManifestEntry& entry) { return entry.file_type == EntryKind::File && entry.hash.has_value(); }

bool same_key(const PreviewItem& item, const ManifestEntry& entry) {
  return item.source_root_id.value_or("") == entry.source_root_id.value_or("") && item.path == entry.path;
}

restore::RestoreFileJob job_of(const PreviewItem& item, const ManifestEntry& entry) {
  return {item.target_path, *entry.hash, entry.chunks, entry.size, entry.mtime, entry.mode, item.action};
}

}  // namespace

std::vector<restore::RestoreFileJob> build_restore_plan(
    const records::repo_records::Snapshot& snapshot, const restore::RestorePreview& preview) {
  std::vector<const PreviewItem*> writing;
  for (const auto& item : preview.items) {
    if (writes_file(item)) writing.push_back(&item);
  }
  std::vector<restore::RestoreFileJob> jobs;
  if (writing.empty()) return jobs;
  const auto& entries = snapshot.entries;
  if (writing.size() == 1) {
    for (const auto& entry : entries) {
      if (restorable_entry(entry) && same_key(*writing[0], entry)) {
        jobs.push_back(job_of(*writing[0], entry));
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
  for (size_t i = 0; i < writing.size(); ++i) {
    if (matched[i] != nullptr) jobs.push_back(job_of(*writing[i], *matched[i]));
  }
  return jobs;
}

}  // namespace qs::restore::plan
