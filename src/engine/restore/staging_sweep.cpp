#include "restore/staging_sweep.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/confined_fs.h"
#include "fs/local_fs.h"
#include "platform/platform.h"
#include "restore/file_target.h"
#include "restore_target/path_text.h"

namespace qs::restore::staging_sweep {

namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

// A name inside a folder, joined as the restore joins a target's relative path to its root.
std::string joined(std::string_view folder, std::string_view name) {
  std::string text;
  text.reserve(folder.size() + 1 + name.size());
  text += folder;
  if (!folder.empty() && !folder.ends_with('/')) text += '/';
  text += name;
  return text;
}

struct Level {
  fs::BoundDirectory dir;
  platform::DirReader reader;
  std::string text;  // the folder as the restore names it: the target's text and the names below
};

std::optional<Level> open_level(fs::BoundDirectory dir, std::string text) {
  auto reader = platform::DirReader::open(dir.fd());
  if (!reader.ok()) return std::nullopt;
  return Level{std::move(dir), std::move(reader).value(), std::move(text)};
}

}  // namespace

PlacedFiles::PlacedFiles(const restore_entries::SnapshotEntries& entries, const paths::ResolvedSelection& selection,
                         const std::filesystem::path& root) {
  std::optional<restore_target::SourceRootFolderNames> names;  // made at the first name of the naming
  ManifestEntry scratch;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!file_target::staging_name_process(entries.last_component(i))) continue;
    const ManifestEntry& entry = entries.entry(i, scratch);
    if (entry.file_type != EntryKind::File || !paths::selection_covers(selection.items(), entry)) continue;
    if (!names) names = entries.source_root_folder_names();
    auto relative = paths::relative_target_path(*names, entry, selection.base(), selection.placement());
    if (!relative) continue;
    auto target = paths::join_target_text(
        paths::item_target_root(entry.source_root_path, root, selection.placement()).native(), *relative);
    if (target) targets_.insert(std::move(*target));
  }
}

bool PlacedFiles::holds(std::string_view folder, std::string_view name) const {
  return !targets_.empty() && targets_.contains(joined(folder, name));
}

size_t remove_dead_staging_files_under(const std::filesystem::path& target, const PlacedFiles& placed) {
  auto absolute = fs::local_fs::absolute_path(target);
  if (!absolute.ok()) return 0;
  auto canonical = platform::canonical_path(*absolute);
  if (!canonical.ok()) return 0;
  auto root = fs::confined_fs::open_directory_no_reparse(*canonical);
  if (!root.ok()) return 0;

  size_t removed = 0;
  std::vector<Level> levels;
  levels.reserve(k_max_sweep_depth);
  auto enter = [&](fs::BoundDirectory dir, std::string text) {
    removed += file_target::remove_dead_staging_files(
        dir, [&placed, &text](std::string_view name) { return placed.holds(text, name); });
    if (auto level = open_level(std::move(dir), std::move(text))) levels.push_back(std::move(*level));
  };
  enter(fs::BoundDirectory(*canonical, std::move(root).value()), target.native());
  while (!levels.empty()) {
    auto entry = levels.back().reader.next();
    if (!entry.ok() || !*entry) {
      levels.pop_back();
      continue;
    }
    const std::string& name = (*entry)->name;
    if (name == "." || name == "..") continue;
    if ((*entry)->kind_known && (*entry)->kind != platform::FileKind::directory) continue;
    if (levels.size() >= k_max_sweep_depth) continue;
    // The open refuses a link (O_NOFOLLOW), so the walk never leaves the target.
    const Level& parent = levels.back();
    auto child = fs::confined_fs::open_child_directory(parent.dir.fd(), name);
    if (!child.ok()) continue;
    enter(fs::BoundDirectory(parent.dir.path() / name, std::move(child).value()), joined(parent.text, name));
  }
  return removed;
}

void remove_dead_staging_files_beside(restore_target::RestoreTargetRoots& roots, const restore::FileJobList& jobs,
                                      const PlacedFiles& placed) {
  hashing::KeyedTextSet seen;
  for (const auto& job : jobs) {
    std::filesystem::path folder = job.target_path.parent_path();
    if (!seen.insert(restore_target::path_key(folder)).second) continue;
    auto opened = restore_target::target_roots::open_existing_folder(roots, folder);
    if (!opened.ok()) continue;
    (void)file_target::remove_dead_staging_files(
        **opened, [&placed, &folder](std::string_view name) { return placed.holds(folder.native(), name); });
  }
}

}  // namespace qs::restore::staging_sweep
