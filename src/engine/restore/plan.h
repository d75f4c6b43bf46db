// plan: the file jobs of a restore, one per preview item that writes a file, each tied to the
// manifest entry whose content it restores. The preflight checks, the read planning, the staging
// of files and the file-job workers all work on these records. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/repo/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore_entries/file_job.h"
#include "restore_entries/job_chunks.h"
#include "restore/preview_items.h"
#include "util/index_iterator.h"

namespace qs::restore {

// The file jobs of a restore, the one output of a plan. Jobs planned over snapshot entries are
// held as planned items, 8 bytes each (the entry with its action, and the target's interned id),
// and made whole where they are used, from the entries: a restore of a million files would
// otherwise hold a whole job per file while its files are written. Jobs built by hand are held as
// they are. The entries must outlive the list; the interned targets are shared with it.
class FileJobList {
 public:
  FileJobList() = default;
  FileJobList(std::vector<restore_entries::RestoreFileJob> jobs) : whole_(std::move(jobs)) {}
  FileJobList(std::initializer_list<restore_entries::RestoreFileJob> jobs) : whole_(jobs) {}
  FileJobList(const restore_entries::SnapshotEntries& entries, std::shared_ptr<const restore_target::InternedTexts> targets)
      : entries_(&entries), targets_(std::move(targets)) {}
  // A job of the entries' list.
  void add(uint64_t entry, uint32_t target, RestoreItemAction action);
  void reserve(size_t count) { planned_.reserve(count); }

  size_t size() const { return entries_ != nullptr ? planned_.size() : whole_.size(); }
  bool empty() const { return size() == 0; }
  // The job made whole.
  restore_entries::RestoreFileJob operator[](size_t i) const;
  restore_entries::RestoreFileJob front() const { return (*this)[0]; }
  // Its target alone, without its content.
  restore_entries::JobTarget target(size_t i) const;

  using const_iterator = util::IndexIterator<FileJobList, restore_entries::RestoreFileJob>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<restore_entries::RestoreFileJob> whole_;
  const restore_entries::SnapshotEntries* entries_ = nullptr;
  std::shared_ptr<const restore_target::InternedTexts> targets_;
  PlannedList planned_;
};

}  // namespace qs::restore

namespace qs::restore::plan {

// The file jobs of the preview's items that write a file, in preview order, over the entries the
// preview was made of: each job the item's entry (the one its index names, else the one a search
// by its source root and path finds; none: no job), action and target id, made whole where it is
// used. The entries must outlive the list.
restore::FileJobList plan_file_jobs(const restore_entries::SnapshotEntries& entries, const restore::RestorePreview& preview);
restore::FileJobList plan_file_jobs(const restore_entries::SnapshotEntries&& entries,
                                    const restore::RestorePreview& preview) = delete;

// The target of each item that creates a folder, in preview order.
std::vector<restore_entries::TargetPath> folders_to_create(const restore::RestorePreview& preview);

}  // namespace qs::restore::plan
