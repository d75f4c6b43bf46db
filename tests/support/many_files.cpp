/*
 * Works out folder paths and file contents in memory, then hands both lists to RestoreFixture
 * together with the root. Folders are built first because the files take their paths from them.
 */
#include "support/many_files.h"

#include <string>
#include <vector>

namespace qs::test {

namespace {

constexpr size_t k_files_per_folder = 30;
constexpr size_t k_children = 8;
constexpr size_t k_distinct_contents = 64;

}  // namespace

ManyFilesShape write_many_files_repository(const std::filesystem::path& root, size_t file_count) {
  ManyFilesShape shape;
  // Rounds up: 31 files need 2 folders, 0 files need none.
  const size_t folder_count = (file_count + k_files_per_folder - 1) / k_files_per_folder;
  // Folder k > 0 lies in folder (k - 1) / 8; folder 0 is the snapshot's top.
  std::vector<std::string> folders(folder_count + 1);
  for (size_t k = 1; k <= folder_count; ++k) {
    // (k - 1) / 8 is below k, so the parent's path is already built.
    const std::string& parent = folders[(k - 1) / k_children];
    folders[k] = (parent.empty() ? std::string() : parent + "/") + "folder" + std::to_string(k);
  }
  std::vector<FixtureFile> files;
  files.reserve(file_count);
  for (size_t i = 0; i < file_count; ++i) {
    const size_t variant = i % k_distinct_contents;
    FixtureFile file;
    file.path = folders[1 + i / k_files_per_folder] + "/file" + std::to_string(i) + ".txt";
    // Variant 10 is nine a's and "10", 11 bytes; variant 0 gets no chunk and stays empty.
    if (variant != 0) file.chunks.push_back(std::string(variant - 1, 'a') + std::to_string(variant));
    file.mtime = 1700000000 + static_cast<int64_t>(variant);
    shape.bytes += RestoreFixture::content_of(file).size();
    files.push_back(std::move(file));
  }
  // Index 0 only stood for the top while paths were built.
  folders.erase(folders.begin());
  shape.files = file_count;
  shape.folders = folders.size();
  RestoreFixture fixture(root, RepoFlavour::plain, files, folders);
  return shape;
}

}  // namespace qs::test
