/*
 * Lists a repository folder through one open handle, giving each entry's raw name and kind, and
 * fails as a whole on the first error.
 */
#include "image_manifests/image_folders.h"

#include "fs/confined_fs.h"

namespace qs::image_manifests {

engine_error::Result<std::optional<std::vector<FolderEntry>>> list_repository_folder(
    const std::filesystem::path& repository, std::string_view relative) {
  std::optional<platform::Fd> folder =
      QS_TRY(fs::confined_fs::open_repository_folder(repository, relative));
  if (!folder) return std::optional<std::vector<FolderEntry>>();
  platform::DirReader entries = QS_TRY(platform::DirReader::open(*folder));
  std::vector<FolderEntry> out;
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(entries.next());
    if (!entry) break;
    platform::FileKind kind = entry->kind;
    // Some file systems report no kind while listing, so it is looked up relative to the open
    // folder, before the name is moved away.
    if (!entry->kind_known) kind = QS_TRY(platform::stat_at_nofollow(*folder, entry->name)).kind;
    out.push_back(FolderEntry{std::move(entry->name), kind});
  }
  return std::optional<std::vector<FolderEntry>>(std::move(out));
}

}  // namespace qs::image_manifests
