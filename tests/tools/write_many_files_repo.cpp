// Writes a plain repository of one snapshot of N small files (see support/many_files.h), for
// measuring a restore's time and memory by hand:
//
//   qs_write_many_files_repo REPO N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/many_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qs_write_many_files_repo REPO N\n");
    return 2;
  }
  qs::test::ManyFilesShape shape =
      qs::test::write_many_files_repository(argv[1], static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)));
  std::printf("%zu files in %zu folders, %llu bytes\n", shape.files, shape.folders,
              static_cast<unsigned long long>(shape.bytes));
  return 0;
}
