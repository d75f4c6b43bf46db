// Writes a repository holding one image set of a full image and incrementals, every backup
// depending on all before it, for timing `verify` on long image chains by hand:
//   qs_write_image_chain_repo <folder> <links>
#include <cstdio>
#include <cstdlib>

#include "support/image_repo.h"
#include "support/repo_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: %s <folder> <links>\n", argv[0]);
    return 2;
  }
  const size_t links = static_cast<size_t>(std::atoi(argv[2]));
  qs::test::RepoWriter writer(argv[1]);
  qs::test::ImageRepoWriter(writer).put_chain(qs::test::incremental_chain(links));
  std::printf("image set set1 of %zu links\n", links);
  return 0;
}
