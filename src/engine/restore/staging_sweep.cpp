#include "restore/staging_sweep.h"

#include <optional>
#include <utility>
#include <vector>

#include "fs/confined_fs.h"
#include "fs/local_fs.h"
#include "platform/platform.h"
#include "restore/file_target.h"

namespace qs::restore::staging_sweep {

namespace {

struct Level {
  fs::BoundDirectory dir;
  platform::DirReader reader;
};

std::optional<Level> open_level(fs::BoundDirectory dir) {
  auto reader = platform::DirReader::open(dir.fd());
  if (!reader.ok()) return std::nullopt;
  return Level{std::move(dir), std::move(reader).value()};
}

}  // namespace

size_t remove_dead_staging_files_under(const std::filesystem::path& target) {
  auto absolute = fs::local_fs::absolute_path(target);
  if (!absolute.ok()) return 0;
  auto canonical = platform::canonical_path(*absolute);
  if (!canonical.ok()) return 0;
  auto root = fs::confined_fs::open_directory_no_reparse(*canonical);
  if (!root.ok()) return 0;

  size_t removed = 0;
  std::vector<Level> levels;
  levels.reserve(k_max_sweep_depth);
  auto enter = [&](fs::BoundDirectory dir) {
    removed += file_target::remove_dead_staging_files(dir);
    if (auto level = open_level(std::move(dir))) levels.push_back(std::move(*level));
  };
  enter(fs::BoundDirectory(*canonical, std::move(root).value()));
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
    const fs::BoundDirectory& parent = levels.back().dir;
    auto child = fs::confined_fs::open_child_directory(parent.fd(), name);
    if (!child.ok()) continue;
    enter(fs::BoundDirectory(parent.path() / name, std::move(child).value()));
  }
  return removed;
}

}  // namespace qs::restore::staging_sweep
