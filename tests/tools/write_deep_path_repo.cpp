// Writes a repository whose one file lies many folders deep, for measuring the time and memory
// of `extract` on deep paths by hand:
//   qs_write_deep_path_repo <folder> <depth> [folders [chains [name length]]]
// With `folders`, the snapshot also records a folder entry for every level; with `chains`, it
// records instead a folder entry at the bottom of each of that many chains of their own (beside
// the file's), each `depth` folders deep, with names of `name length` bytes (2 by default).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/restore_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr, "usage: %s <folder> <depth> [folders [chains [name length]]]\n", argv[0]);
    return 2;
  }
  const int depth = std::atoi(argv[2]);
  const bool folder_entries = argc >= 4 && std::string(argv[3]) == "folders";
  const int chains = argc >= 5 ? std::atoi(argv[4]) : 0;
  const std::string name(argc >= 6 ? static_cast<size_t>(std::atoi(argv[5])) : 2, 'd');
  std::string path;
  std::vector<std::string> folders;
  for (int i = 0; i < depth; ++i) {
    path += (i == 0 ? "" : "/") + name;
    if (folder_entries && chains == 0) folders.push_back(path);
  }
  for (int chain = 0; chain < chains; ++chain) folders.push_back("chain" + std::to_string(chain) + "/" + path);
  qs::test::RestoreFixture fixture(argv[1], qs::test::RepoFlavour::plain, {{path + "/deep.txt", {"at the bottom"}}},
                                   folders);
  std::string note = folder_entries ? ", a folder entry per level" : "";
  if (chains > 0) note = ", and a folder entry at the bottom of each of " + std::to_string(chains) + " chains as deep";
  std::printf("snapshot %s, one file %d folders deep%s\n", std::string(qs::test::k_restore_snapshot_id).c_str(), depth,
              note.c_str());
  return 0;
}
