// Folder names made to share one value under the standard library's string hash cost an
// extract's reading of a snapshot no more than ordinary names of the same length and order.
// Anyone who could create folders on the backed-up machine chooses them; under the standard hash
// every new folder text walked one bucket holding all the others before it. Also the generator of
// such names, which the timing relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "restore_entries/snapshot_entries.h"
#include "restore_reader/restore_reader.h"
#include "support/built_paths.h"
#include "support/colliding_texts.h"
#include "support/large_snapshot.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

TEST(CollidingTexts, AreDistinctTextsWithOneStandardHashAndOrdinaryOnesAreSpread) {
  const std::vector<std::string> colliding = test::colliding_texts(test::k_max_colliding_texts);
  const std::vector<std::string> ordinary = test::ordinary_texts(test::k_max_colliding_texts);
  const std::hash<std::string_view> hash;
  std::set<size_t> ordinary_hashes;
  for (size_t i = 0; i < colliding.size(); ++i) {
    ASSERT_EQ(hash(colliding[i]), hash(colliding[0])) << i;
    ASSERT_EQ(ordinary[i].size(), colliding[i].size()) << i;
    ordinary_hashes.insert(hash(ordinary[i]));
  }
  EXPECT_EQ(std::set<std::string>(colliding.begin(), colliding.end()).size(), colliding.size());
  EXPECT_EQ(ordinary_hashes.size(), ordinary.size());
}

// A snapshot of `count` top-level folders of one file each, named by `names`, read as the
// extract of the whole snapshot reads it.
class FolderSnapshot {
 public:
  FolderSnapshot(const std::filesystem::path& root, const std::vector<std::string>& names, size_t count) {
    shape_.files = count;
    shape_.files_per_folder = 1;
    shape_.folder_names.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
    test::write_large_snapshot(root, shape_);
    auto opened = restore_reader::open_repository(root);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (opened.ok()) reader_.emplace(std::move(opened).value());
  }

  // The processor time the entries take to read, in seconds: unlike the time on the clock, what
  // other processes of a busy machine take does not count.
  double read_seconds() const {
    if (!reader_) return 0;
    const std::clock_t start = std::clock();
    restore_entries::CompactEntries entries;
    auto head = restore_entries::snapshot_entries::load_compact(*reader_, shape_.snapshot_id, entries);
    const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_TRUE(head.ok()) << head.error().to_string();
    EXPECT_EQ(entries.size(), 2 * shape_.files);  // a folder and its file
    return took;
  }

 private:
  test::LargeSnapshotShape shape_;
  std::optional<restore_reader::RestoreReader> reader_;
};

TEST(CollidingFolderNames, AreReadAboutAsFastAsOrdinaryOnes) {
  // Under the standard hash the colliding names took 40 times as long at 20,000 folders in the
  // sanitizers' build (7 times in a Release build, 12 at 40,000), and the ratio grows with the
  // count; under the keyed hash they take about as long.
  constexpr double k_factor = 3;
  constexpr size_t k_most = 40000;
  const std::vector<std::string> colliding = test::colliding_texts(k_most);
  const std::vector<std::string> ordinary = test::ordinary_texts(k_most);
  for (size_t count : {size_t{20000}, k_most}) {
    SCOPED_TRACE(count);
    test::ScratchDir dir;
    const FolderSnapshot with_colliding(dir / "colliding", colliding, count);
    const FolderSnapshot with_ordinary(dir / "ordinary", ordinary, count);
    // The quicker of two reads of each, taken in turn, so that a pause of the machine in one
    // decides nothing.
    double colliding_seconds = std::numeric_limits<double>::infinity();
    double ordinary_seconds = colliding_seconds;
    for (int run = 0; run < 2; ++run) {
      ordinary_seconds = std::min(ordinary_seconds, with_ordinary.read_seconds());
      colliding_seconds = std::min(colliding_seconds, with_colliding.read_seconds());
    }
    ASSERT_LT(colliding_seconds / ordinary_seconds, k_factor)
        << colliding_seconds << " s against " << ordinary_seconds << " s";
  }
}

// The same through the built program: an extract reads every entry before it looks at its target,
// and one existing file there that the snapshot also holds ends it without a write. With
// colliding folder names that costs about as much as with ordinary ones; under the standard hash
// 40,000 of them took 12 times as long.
TEST(CollidingFolderNames, AnExtractReadsThemAboutAsFastAsOrdinaryOnes) {
  constexpr double k_factor = 3;
  constexpr size_t k_most = 40000;
  const std::vector<std::string> colliding = test::colliding_texts(k_most);
  const std::vector<std::string> ordinary = test::ordinary_texts(k_most);
  auto extract_seconds = [](const std::filesystem::path& root, const std::vector<std::string>& names, size_t count) {
    test::LargeSnapshotShape shape;
    shape.files = count;
    shape.files_per_folder = 1;
    shape.folder_names.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
    test::write_large_snapshot(root / "repo", shape);
    const std::filesystem::path existing = root / "target" / test::large_snapshot_file(shape, count - 1);
    std::filesystem::create_directories(existing.parent_path());
    std::ofstream(existing) << "kept";
    const test::ProgramRun run =
        test::run_program(QS_PROGRAM_PATH, {"extract", (root / "repo").string(), "--snapshot", shape.snapshot_id,
                                            "--path", "", "--to", (root / "target").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n");
    return run.cpu_seconds;
  };
  for (size_t count : {size_t{20000}, k_most}) {
    SCOPED_TRACE(count);
    test::ScratchDir dir;
    const double ordinary_seconds = extract_seconds(dir / "ordinary", ordinary, count);
    const double colliding_seconds = extract_seconds(dir / "colliding", colliding, count);
    ASSERT_LT(colliding_seconds / ordinary_seconds, k_factor)
        << colliding_seconds << " s against " << ordinary_seconds << " s";
  }
}

}  // namespace
}  // namespace qs::restore
