// Writes a repository whose one file lies many folders deep, for measuring the time and memory
// of `extract` on deep paths by hand:
//   qs_write_deep_path_repo <folder> <depth> [folders]
// With `folders`, the snapshot also records a folder entry for every level.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/restore_fixture.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <depth> [folders]\n", argv[0]);
    return 2;
  }
  const int depth = std::atoi(argv[2]);
  const bool folder_entries = argc == 4 && std::string(argv[3]) == "folders";
  std::string path;
  std::vector<std::string> folders;
  for (int i = 0; i < depth; ++i) {
    path += (i == 0 ? "" : "/") + std::string("dd");
    if (folder_entries) folders.push_back(path);
  }
  qs::test::RestoreFixture fixture(argv[1], qs::test::RepoFlavour::plain, {{path + "/deep.txt", {"at the bottom"}}},
                                   folders);
  std::printf("snapshot %s, one file %d folders deep%s\n", std::string(qs::test::k_restore_snapshot_id).c_str(), depth,
              folder_entries ? ", a folder entry per level" : "");
  return 0;
}
