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
  // Items of a preview of this snapshot name their entries: no key of every file is built to find
  // them. (A checked manifest holds each key once, so the named entry is the one a search finds.)
  auto named = [&](const PreviewItem* item) -> const ManifestEntry* {
    if (item->entry_index >= entries.size()) return nullptr;
    const ManifestEntry& entry = entries[item->entry_index];
    return restorable_entry(entry) && same_key(*item, entry) ? &entry : nullptr;
  };
  if (std::all_of(writing.begin(), writing.end(), [&](const PreviewItem* item) { return named(item) != nullptr; })) {
    jobs.reserve(writing.size());
    for (const PreviewItem* item : writing) jobs.push_back(job_of(*item, *named(item)));
    return jobs;
  }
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
  jobs.reserve(writing.size() - static_cast<size_t>(std::count(matched.begin(), matched.end(), nullptr)));
  for (size_t i = 0; i < writing.size(); ++i) {
    if (matched[i] != nullptr) jobs.push_back(job_of(*writing[i], *matched[i]));
  }
  return jobs;
}

}  // namespace qs::restore::plan

namespace qs::restore::snapshot_checks {

restore::RequiredChunkSet distinct_job_chunk_hashes(const std::vector<restore::RestoreFileJob>& jobs) {
  restore::RequiredChunkSet out;
  for (const auto& job : jobs) {
    if (!job.chunks) continue;
    for (size_t i = 0; i < job.chunks->size(); ++i) {
      out.add((*job.chunks)[i].hash, std::max(jobs.size(), job.chunks->size() - i));
    }
  }
  return out;
}

}  // namespace qs::restore::snapshot_checks
