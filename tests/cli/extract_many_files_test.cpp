// extract of a snapshot of many small files through the built program: every file is restored,
// and the program's peak memory stays far below what holding several records per file (preview
// items, jobs with parsed paths, report entries, path sets) took.
#include <gtest/gtest.h>

#include "support/many_files.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

// Far fewer than a home folder holds: under the sanitizers each written file costs milliseconds
// (its write buffer above all), and the test must stay within seconds.
constexpr size_t k_files = 1000;
// The peak measured for this run with the sanitizers was about 100 MiB, most of it the sanitizers'
// own; the bound leaves room for slower, busier machines.
constexpr uint64_t k_peak_bound_kib = 256 * 1024;

TEST(ExtractManyFiles, RestoresEveryFileWithinABoundedPeak) {
  test::ScratchDir dir;
  test::ManyFilesShape shape = test::write_many_files_repository(dir / "repo", k_files);
  std::filesystem::path target = dir / "restored";
  test::ProgramRun r = test::run_program(
      QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", std::string(test::k_restore_snapshot_id),
                        "--path", "", "--to", target.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, util::fmt("{\n  \"snapshot_id\": \"{}\",\n  \"item_path\": \"\",\n  \"target_root\": \"{}\",\n"
                             "  \"files_written\": {},\n  \"bytes_written\": {}\n}\n",
                             test::k_restore_snapshot_id, target.string(), shape.files, shape.bytes));
  EXPECT_EQ(test::read_text(target / "folder1/file1.txt"), "1");
  EXPECT_EQ(test::read_text(target / "folder4/folder34/file990.txt"), std::string(29, 'a') + "30");
  EXPECT_LT(r.peak_rss_kib, k_peak_bound_kib) << "peak " << r.peak_rss_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace qs
