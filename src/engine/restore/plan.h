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
#include "restore/job_chunks.h"
#include "restore/restore_preview.h"
#include "util/index_iterator.h"

namespace qs::restore {

// The target of a file job, held as its text. A std::filesystem::path would also hold a parsed
// copy of every component, several hundred bytes per file of a large restore; this one becomes
// a path only where one is needed, for the file being written.
class TargetPath {
 public:
  TargetPath() = default;
  TargetPath(std::string text) : text_(std::move(text)) {}
  TargetPath(const char* text) : text_(text) {}
  TargetPath(const std::filesystem::path& path) : text_(path.native()) {}

  operator std::filesystem::path() const { return std::filesystem::path(text_); }
  const std::string& native() const { return text_; }
  const std::string& string() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  std::filesystem::path filename() const { return std::filesystem::path(text_).filename(); }
  std::filesystem::path parent_path() const { return std::filesystem::path(text_).parent_path(); }

  friend bool operator==(const TargetPath& a, const TargetPath& b) { return a.text_ == b.text_; }
  friend bool operator==(const TargetPath& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const TargetPath& a, const char* b) { return a.text_ == b; }
  // As paths compare: component by component.
  friend bool operator==(const TargetPath& a, const std::filesystem::path& b) {
    return std::filesystem::path(a.text_) == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const TargetPath& p) { return out << p.text_; }

 private:
  std::string text_;
};

// The target of a file job, as small as a handle: the id of its text in a set of interned texts
// the jobs of one plan share (each folder's text held once, each file costing its name), or, for a
// job built by hand, a text of its own. A plan of a million files would otherwise hold a million
// whole texts while the files are written; the text is made where it is used (the file being
// written, a message, a report entry), and a copy of the handle keeps its set alive. A planned
// item's target held by its folder (see PlannedItem) also refers to its entry's name, in the
// entries, which must outlive the handle.
class JobTarget {
 public:
  JobTarget() = default;
  JobTarget(std::string text) : store_(std::make_shared<const std::string>(std::move(text))) {}
  JobTarget(const char* text) : JobTarget(std::string(text)) {}
  JobTarget(const std::filesystem::path& path) : JobTarget(path.native()) {}
  JobTarget(std::shared_ptr<const restore_target::InternedTexts> texts, uint32_t id, std::string_view name = {});

  // The text, made anew at each call: bind it to a value, never to a view that outlives the call.
  std::string make_text() const;
  std::string string() const { return make_text(); }
  operator std::filesystem::path() const { return std::filesystem::path(make_text()); }
  bool empty() const { return make_text().empty(); }
  std::filesystem::path filename() const { return std::filesystem::path(make_text()).filename(); }
  std::filesystem::path parent_path() const { return std::filesystem::path(make_text()).parent_path(); }

  friend bool operator==(const JobTarget& a, const JobTarget& b) { return a.make_text() == b.make_text(); }
  friend bool operator==(const JobTarget& a, const std::string& b) { return a.make_text() == b; }
  friend bool operator==(const JobTarget& a, const char* b) { return a.make_text() == b; }
  // As paths compare: component by component.
  friend bool operator==(const JobTarget& a, const std::filesystem::path& b) {
    return std::filesystem::path(a.make_text()) == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const JobTarget& p) { return out << p.make_text(); }

 private:
  static constexpr uint32_t k_own = UINT32_MAX;
  // A std::string (k_own) or the InternedTexts `id_` belongs to; none: the empty text.
  std::shared_ptr<const void> store_;
  std::string_view name_;  // of a target held by its folder
  uint32_t id_ = k_own;
};

struct RestoreFileJob {
  JobTarget target_path;
  JobHash hash;
  JobChunks chunks;  // absent: one legacy object named by `hash`
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;  // carried, not applied
  RestoreItemAction action = RestoreItemAction::create_file;
};

// The file jobs of a restore, the one output of a plan. Jobs planned over snapshot entries are
// held as planned items, 8 bytes each (the entry with its action, and the target's interned id),
// and made whole where they are used, from the entries: a restore of a million files would
// otherwise hold a whole job per file while its files are written. Jobs built by hand are held as
// they are. The entries must outlive the list; the interned targets are shared with it.
class FileJobList {
 public:
  FileJobList() = default;
  FileJobList(std::vector<RestoreFileJob> jobs) : whole_(std::move(jobs)) {}
  FileJobList(std::initializer_list<RestoreFileJob> jobs) : whole_(jobs) {}
  FileJobList(const SnapshotEntries& entries, std::shared_ptr<const restore_target::InternedTexts> targets)
      : entries_(&entries), targets_(std::move(targets)) {}
  // A job of the entries' list.
  void add(uint64_t entry, uint32_t target, RestoreItemAction action);
  void reserve(size_t count) { planned_.reserve(count); }

  size_t size() const { return entries_ != nullptr ? planned_.size() : whole_.size(); }
  bool empty() const { return size() == 0; }
  // The job made whole.
  RestoreFileJob operator[](size_t i) const;
  RestoreFileJob front() const { return (*this)[0]; }
  // Its target alone, without its content.
  JobTarget target(size_t i) const;

  using const_iterator = util::IndexIterator<FileJobList, RestoreFileJob>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<RestoreFileJob> whole_;
  const SnapshotEntries* entries_ = nullptr;
  std::shared_ptr<const restore_target::InternedTexts> targets_;
  PlannedList planned_;
};

}  // namespace qs::restore

namespace qs::restore::plan {

// The file jobs of the preview's items that write a file, in preview order, over the entries the
// preview was made of: each job the item's entry (the one its index names, else the one a search
// by its source root and path finds; none: no job), action and target id, made whole where it is
// used. The entries must outlive the list.
restore::FileJobList plan_file_jobs(const restore::SnapshotEntries& entries, const restore::RestorePreview& preview);
restore::FileJobList plan_file_jobs(const restore::SnapshotEntries&& entries,
                                    const restore::RestorePreview& preview) = delete;

// The target of each item that creates a folder, in preview order.
std::vector<restore::TargetPath> folders_to_create(const restore::RestorePreview& preview);

}  // namespace qs::restore::plan
