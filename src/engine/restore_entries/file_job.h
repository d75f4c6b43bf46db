// file_job: the record of one file a restore writes (RestoreFileJob): its target, its content's
// hash and chunks, size, time and mode, and what it does at the target. Its target is a
// TargetPath (a text) or a JobTarget (a handle into the interned texts the jobs of one plan
// share), so that a plan of a million files holds next to nothing per file.
//
// Values; a const one may be read from any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "restore_entries/job_chunks.h"
#include "restore_target/target_identity.h"

namespace qs::restore_entries {

// What a restore does with an item of the snapshot; a file job's is one that writes a file.
enum class RestoreItemAction {
  create_file,
  overwrite_existing,
  existing_likely_unchanged,
  skip_existing,
  skip_unchanged,
  create_directory,
  skip_symlink,
  missing_object,
  unsafe_path,
};
const json::EnumDef<RestoreItemAction>& json_enum_def(const RestoreItemAction*);

// A target id of interned texts with this bit is the id of its folder's text: the target is
// that folder, '/' and its entry's own name, which the entries already hold.
inline constexpr uint32_t k_target_in_folder = uint32_t{1} << 31;
inline bool target_in_folder(uint32_t target) {
  return (target & k_target_in_folder) != 0 && target != restore_target::InternedTexts::k_none;
}
// The text of an interned target: `target` an id of `texts` (with k_target_in_folder, its
// folder's), `name` its entry's last path component (read only for a target held by its folder).
std::string interned_target_text(const restore_target::InternedTexts& texts, uint32_t target, std::string_view name);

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
// item's target held by its folder (k_target_in_folder) also refers to its entry's name, in the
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

}  // namespace qs::restore_entries
