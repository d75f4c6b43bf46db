// End-to-end: `list` and `search` of a snapshot of 200,000 entries, and `verify` of one of
// 50,000, run in memory far below what holding every entry would take, and still print what
// they must; `extract` of a snapshot of many small files restores every file without holding
// several records per file (preview items, jobs with parsed paths, report entries, path sets), and
// of one folder of the large snapshot holds its entries compactly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/measured_run.h"
#include "support/large_snapshot.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::MeasuredRun;
using test::run_measured;

// Holding every entry took over 460 MiB here under the sanitizers (with their quarantine of
// freed memory kept small); reading the entries as a stream with every path text kept for the
// duplicate-entry check about 125 MiB; with a 16-byte fingerprint per entry instead about 82 MiB,
// most of it the sanitizers' own. The bound leaves room for allocator noise and fails a return to
// keeping the paths.
constexpr uint64_t k_peak_bound_kib = 105 * 1024;
constexpr uint64_t k_extract_bound_kib = 145 * 1024;

class LargeSnapshotMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    shape_.files = 200000;
    written_ = test::write_large_snapshot(dir_->path() / "repo", shape_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string repo() { return (dir_->path() / "repo").string(); }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline test::LargeSnapshotShape shape_;
  static inline test::LargeSnapshot written_;
};

TEST_F(LargeSnapshotMemory, ListCountsEveryFileWithoutHoldingThem) {
  MeasuredRun m = run_measured(*dir_, {"list", repo()});
  ASSERT_EQ(m.run.status, 0) << m.run.err;
  EXPECT_NE(m.run.out.find("\"file_count\": 200000"), std::string::npos) << m.run.out;
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, k_peak_bound_kib);
}

TEST_F(LargeSnapshotMemory, SearchFindsTheLastEntryWithoutHoldingThem) {
  // The last file is the last entry of the manifest: every entry is read to find it.
  std::string last = test::large_snapshot_file(shape_, shape_.files - 1);
  std::string name = last.substr(last.rfind('/') + 1);
  MeasuredRun m = run_measured(*dir_, {"search", repo(), name});
  ASSERT_EQ(m.run.status, 0) << m.run.err;
  EXPECT_NE(m.run.out.find(util::fmt("\"path\": \"{}\"", last)), std::string::npos) << m.run.out;
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, k_peak_bound_kib);
}

// A search that every entry but the top folders matches, with no limit in reach: it prints about
// 100 MB. Holding every hit as a record of seven texts and the whole document before writing it
// took 265 MiB in a Release build; compact hits written out in pieces 41 MiB there (list: 25 MiB),
// and about 111 MiB here under the sanitizers. The bound fails holding either the records or the
// document.
constexpr uint64_t k_search_all_bound_kib = 140 * 1024;

TEST_F(LargeSnapshotMemory, SearchOfNearlyEveryEntryHoldsTheHitsCompactly) {
  MeasuredRun m = run_measured(*dir_, {"search", repo(), "/", "--limit", "1000000"});
  ASSERT_EQ(m.run.status, 0) << m.run.err;
  const uint64_t top_folders = 6;
  size_t hits = 0;
  for (size_t at = m.run.out.find("\"path\": "); at != std::string::npos; at = m.run.out.find("\"path\": ", at + 1))
    ++hits;
  EXPECT_EQ(hits, shape_.files + written_.folders - top_folders);
  std::string last = test::large_snapshot_file(shape_, shape_.files - 1);
  EXPECT_NE(m.run.out.find(util::fmt("\"path\": \"{}\"", last)), std::string::npos);
  EXPECT_TRUE(m.run.out.ends_with("  }\n]\n"));
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, k_search_all_bound_kib);
}

// Extracting one folder reads every entry of the snapshot to select it. Holding every entry as
// read took over 460 MiB here when listing did it; with compact entries (each folder's text once,
// hashes as bytes, chunk lists in one array) the extract takes about 121 MiB, most of it the
// sanitizers' own and the duplicate-entry check's fingerprints while the manifest is read.
TEST_F(LargeSnapshotMemory, ExtractOfOneFolderHoldsTheEntriesCompactly) {
  // The last folder: it has no folders below it, and holds the last files.
  const uint64_t folder_index = (shape_.files - 1) / shape_.files_per_folder;
  const uint64_t files_in_folder = shape_.files - folder_index * shape_.files_per_folder;
  std::string folder = test::large_snapshot_folder(folder_index);
  std::filesystem::path target = dir_->path() / "one-folder";
  MeasuredRun m = run_measured(*dir_, {"extract", repo(), "--snapshot", written_.snapshot_id, "--path", folder,
                                       "--to", target.string()});
  EXPECT_EQ(m.run.err, "");
  ASSERT_EQ(m.run.status, 0);
  EXPECT_NE(m.run.out.find(util::fmt("\"files_written\": {}", files_in_folder)), std::string::npos)
      << m.run.out;
  const uint64_t last = shape_.files - 1;
  EXPECT_EQ(test::read_text(target / test::large_snapshot_file(shape_, last)),
            test::large_snapshot_content(shape_, last));
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, k_extract_bound_kib);
}

enum class NameTheSnapshot { no, yes };

// Verifies a repository of one snapshot of 50,000 files, with the snapshot named or not, and
// expects every file checked within the bound of the tests below.
void expect_every_file_verified_within_the_bound(NameTheSnapshot name) {
  test::ScratchDir dir;
  test::LargeSnapshotShape shape;
  shape.files = 50000;
  test::LargeSnapshot written = test::write_large_snapshot(dir.path() / "repo", shape);
  std::vector<std::string> args = {"verify", (dir.path() / "repo").string()};
  if (name == NameTheSnapshot::yes) args.insert(args.end(), {"--snapshot", written.snapshot_id});
  MeasuredRun m = run_measured(dir, args);
  EXPECT_EQ(m.run.err, "");
  ASSERT_EQ(m.run.status, 0);
  EXPECT_NE(m.run.out.find("\"status\": \"healthy\""), std::string::npos) << m.run.out;
  EXPECT_NE(m.run.out.find("reconstructed 50000 chunked files in manifest order and matched 50000 "),
            std::string::npos)
      << m.run.out;
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, 95u * 1024) << m.peak_kib;
}

// A full verify of 50,000 files (fewer than list and search read: verify checks every file's
// contents, which under the sanitizers costs seconds). Loading the manifest whole for the content
// check took about 120 MiB here under the sanitizers; streaming it about 85 MiB, near what list
// takes on the same snapshot; about 77 MiB since the duplicate-entry check keeps fingerprints. The
// bound sits well below the first.
TEST(VerifyManyFilesMemory, ChecksEveryFileWithoutHoldingThem) {
  expect_every_file_verified_within_the_bound(NameTheSnapshot::no);
}

// Naming the snapshot to verify makes it load first. Keeping all its entries for that took about
// 112 MiB here under the sanitizers; reading them as a stream about 91 MiB, as without the name.
// The run stays within the bound of the one above.
TEST(VerifyManyFilesMemory, ANamedSnapshotIsCheckedWithoutHoldingItsEntries) {
  expect_every_file_verified_within_the_bound(NameTheSnapshot::yes);
}

// Far fewer files than a home folder holds: under the sanitizers each written file costs
// milliseconds, and the test must stay within seconds. About 103 MiB here, most of it the
// sanitizers' own; the bound leaves room for allocator noise.
TEST(ExtractManyFilesMemory, RestoresEveryFileWithinABoundedPeak) {
  test::ScratchDir dir;
  test::LargeSnapshotShape shape;
  shape.files = 2000;
  test::LargeSnapshot written = test::write_large_snapshot(dir.path() / "repo", shape);
  std::filesystem::path target = dir.path() / "restored";
  MeasuredRun m = run_measured(dir, {"extract", (dir.path() / "repo").string(), "--snapshot", written.snapshot_id,
                                     "--path", "", "--to", target.string()});
  EXPECT_EQ(m.run.err, "");
  ASSERT_EQ(m.run.status, 0);
  EXPECT_NE(m.run.out.find(util::fmt("\"files_written\": {}", shape.files)), std::string::npos) << m.run.out;
  for (uint64_t i : {uint64_t{0}, shape.files / 2, shape.files - 1}) {
    EXPECT_EQ(test::read_text(target / test::large_snapshot_file(shape, i)), test::large_snapshot_content(shape, i))
        << i;
  }
  EXPECT_GT(m.peak_kib, 0u);
  EXPECT_LT(m.peak_kib, 150u * 1024);
}

}  // namespace
}  // namespace qs
