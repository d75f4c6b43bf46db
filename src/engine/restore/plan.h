// plan: the file jobs of a restore, one per preview item that writes a file, each tied to the
// manifest entry whose content it restores. The preflight checks, the read planning, the staging
// of files and the file-job workers all work on these records. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "records/repo/snapshot.h"
#include "restore/blob_lookup.h"
#include "restore/job_chunks.h"
#include "restore/restore_preview.h"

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

struct RestoreFileJob {
  TargetPath target_path;
  JobHash hash;
  JobChunks chunks;  // absent: one legacy object named by `hash`
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;  // carried, not applied
  RestoreItemAction action = RestoreItemAction::create_file;
};

}  // namespace qs::restore

namespace qs::restore::plan {

// Jobs in preview order (of its items, or of its planned items); an item whose entry cannot be
// found yields no job.
std::vector<restore::RestoreFileJob> build_restore_plan(
    const records::repo_records::Snapshot& snapshot, const restore::RestorePreview& preview);

// As above, over the entries the preview was made of.
std::vector<restore::RestoreFileJob> build_restore_plan(const restore::SnapshotEntries& entries,
                                                        const restore::RestorePreview& preview);

// The (restore root, folder) of each item that creates a folder, in preview order.
std::vector<std::pair<std::filesystem::path, restore::TargetPath>> folders_to_create(
    const records::repo_records::Snapshot& snapshot, const restore::RestorePreview& preview,
    const std::filesystem::path& root, bool to_original_location);
std::vector<std::pair<std::filesystem::path, restore::TargetPath>> folders_to_create(
    const restore::SnapshotEntries& entries, const restore::RestorePreview& preview,
    const std::filesystem::path& root, bool to_original_location);

}  // namespace qs::restore::plan
