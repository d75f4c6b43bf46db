// Writes a repository with one large home-folder-shaped snapshot, for measuring the memory and
// speed of `list`, `search`, `verify` and `extract` by hand:
//   qs_write_large_snapshot_repo <folder> <files>
#include <cstdio>
#include <cstdlib>

#include "support/large_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <files>\n", argv[0]);
    return 2;
  }
  qs::test::LargeSnapshotShape shape;
  shape.files = std::strtoull(argv[2], nullptr, 10);
  qs::test::LargeSnapshot written = qs::test::write_large_snapshot(argv[1], shape);
  std::printf("%llu files in %llu folders, manifest %llu bytes\n",
              static_cast<unsigned long long>(written.files),
              static_cast<unsigned long long>(written.folders),
              static_cast<unsigned long long>(written.manifest_bytes));
  return 0;
}
