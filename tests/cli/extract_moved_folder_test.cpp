// extract end to end with a folder of the target moved away while files are written into it (a
// person tidying the new disk, a file manager, a script): a library preloaded into the built
// program moves it right after a chosen publication. Files still written into the folder would
// land wherever it went, outside the target or under another name; the run stops at the next
// batch it would publish there, and never counts as restored a file that is not under the target
// at its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::files_below;
using test::FixtureFile;
using test::RestoreFixture;

// The files of w/ come first in the pack and so are published first; those of x/a/ follow. The
// folder moved is x: the files are one level below it, where a look at their own folder from its
// parent's handle sees nothing change.
constexpr size_t k_w_files = 12;
constexpr size_t k_x_files = 60;
// The publication after which the folder moves: all of w/ and two files of x/a/ (in the order
// the workers publish them, which is nearly the pack's).
constexpr size_t k_move_after = k_w_files + 2;

std::vector<FixtureFile> fixture_files() {
  std::vector<FixtureFile> files;
  for (size_t i = 0; i < k_w_files; ++i) files.push_back({util::fmt("w/f{}", i), {util::fmt("w file {}", i)}});
  for (size_t i = 0; i < k_x_files; ++i) files.push_back({util::fmt("x/a/f{}", i), {util::fmt("x file {}", i)}});
  return files;
}

struct Move {
  const char* what;
  const char* from;   // below the target
  const char* to;     // below the scratch folder
  const char* leave;  // at `from`: "", "link" or "folder"
};

// Runs the extract of the whole snapshot into `target` with `move` made after publication
// k_move_after.
test::ProgramRun extract_with_move(const test::ScratchDir& dir, const std::filesystem::path& target, const Move& move,
                                   std::optional<uint64_t> open_files) {
  // A sanitizer runtime linked as a shared library wants to come first among the preloaded ones.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  return test::run_program(QS_PROGRAM_PATH,
                           {"extract", (dir / "repo").string(), "--snapshot", std::string(test::k_restore_snapshot_id),
                            "--path", "", "--to", target.string()},
                           {{"LD_PRELOAD", QS_MOVE_FOLDER_PRELOAD_PATH},
                            {"ASAN_OPTIONS", asan_options},
                            {"QS_MOVE_AFTER", std::to_string(k_move_after)},
                            {"QS_MOVE_FROM", (target / move.from).string()},
                            {"QS_MOVE_TO", (dir / move.to).string()},
                            {"QS_MOVE_LEAVE", move.leave}},
                           {.open_files = open_files});
}

// By the open-files limit: the default one, where each batch keeps its folders' handles, and one
// so low that a single worker lets go of each folder and opens it again to publish into it.
class ExtractWithAFolderMovedAway : public ::testing::TestWithParam<std::optional<uint64_t>> {};

TEST_P(ExtractWithAFolderMovedAway, StopsAndCountsOnlyTheFilesUnderTheTarget) {
  const Move moves[] = {
      {"moved out of the target", "x", "out", ""},
      {"renamed within the target", "x", "target/x-renamed", ""},
      {"replaced by a link to where it went", "x", "out", "link"},
      {"replaced by another folder of its name", "x", "out", "folder"},
  };
  for (const Move& move : moves) {
    test::ScratchDir dir;
    const std::vector<FixtureFile> files = fixture_files();
    RestoreFixture fixture(dir / "repo", test::RepoFlavour::plain, files, {"w", "x", "x/a"});
    const std::filesystem::path target = dir.mkdir("target");
    const test::ProgramRun r = extract_with_move(dir, target, move, GetParam());

    // Every file of w/ is published, and nothing below the moved folder's name counts.
    for (size_t i = 0; i < k_w_files; ++i)
      EXPECT_EQ(test::read_text(target / files[i].path), RestoreFixture::content_of(files[i])) << move.what;
    const std::string folder = (std::filesystem::canonical(target) / move.from).string();
    EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: Restore stopped after {} fully verified files; no incomplete "
                               "file was published at its final path. Cause: {}: restore directory was moved, "
                               "renamed or replaced during the restore; the files restored into it are not under "
                               "the restore target and are not counted as restored\n",
                               k_w_files, folder))
        << move.what;
    EXPECT_EQ(r.status, 1) << move.what;
    EXPECT_EQ(r.out, "") << move.what;
    // The folder received no further file once the move was seen: the ones published before it,
    // and at most those of batches already under way.
    EXPECT_LT(files_below(dir / move.to), k_x_files / 2) << move.what;
  }
}

// The neighbour: a folder of the target the restore does not write into may move freely.
TEST_P(ExtractWithAFolderMovedAway, AFolderTheRestoreDoesNotUseMayMove) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = fixture_files();
  RestoreFixture fixture(dir / "repo", test::RepoFlavour::plain, files, {"w", "x", "x/a"});
  const std::filesystem::path target = dir.mkdir("target");
  dir.write("target/theirs/notes.txt", "theirs");
  const test::ProgramRun r = extract_with_move(dir, target, {"unused", "theirs", "out", ""}, GetParam());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(util::fmt("\"files_written\": {}", files.size())), std::string::npos) << r.out;
  for (const FixtureFile& file : files)
    EXPECT_EQ(test::read_text(target / file.path), RestoreFixture::content_of(file)) << file.path;
  EXPECT_EQ(test::read_text(dir / "out/notes.txt"), "theirs");
}

INSTANTIATE_TEST_SUITE_P(Limits, ExtractWithAFolderMovedAway,
                         ::testing::Values(std::nullopt, std::optional<uint64_t>(24)),
                         [](const ::testing::TestParamInfo<std::optional<uint64_t>>& info) {
                           return info.param ? util::fmt("OpenFiles{}", *info.param) : std::string("DefaultLimit");
                         });

}  // namespace
}  // namespace qs
