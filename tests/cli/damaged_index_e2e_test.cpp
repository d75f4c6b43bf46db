// A pack lost from a backup, through the built program: extract refuses what it held in about the
// time a healthy preview takes, however many blobs it held.
#include <gtest/gtest.h>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::string k_id(test::k_restore_snapshot_id);
const std::string k_blocked =
    "quorrelstone-restore: restore reader preview is blocked; resolve missing objects or unsafe paths first\n";

test::ProgramRun run(const std::vector<std::string>& args) { return test::run_program(QS_PROGRAM_PATH, args); }

// A pack lost with a thousand blobs: extract refuses the whole snapshot in about the processor time
// of a healthy preview (one existing file in the target stops it after the preview), where looking
// each lost blob up again through the whole index made it grow with their number times the index.
TEST(MissingPack, AnExtractIsRefusedInAboutTheTimeOfAHealthyPreview) {
  constexpr double k_factor = 3;
  constexpr size_t k_files_lost = 1000;
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  for (size_t i = 0; i < k_files_lost; ++i) files.push_back({util::fmt("f/{}.txt", i), {util::fmt("content {}\n", i)}});
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files);
  const std::vector<std::string> args = {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "",
                                         "--to", (dir / "target").string()};
  dir.write("target/" + files.back().path, "kept");
  const test::ProgramRun healthy = run(args);
  ASSERT_EQ(healthy.err,
            "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n");
  std::filesystem::remove(dir / "repo" / fixture.pack().key);
  const test::ProgramRun lost = run(args);
  ASSERT_EQ(lost.err, k_blocked);
  EXPECT_LT(lost.cpu_seconds, k_factor * healthy.cpu_seconds) << lost.cpu_seconds << " s against " << healthy.cpu_seconds
                                                              << " s";
}

}  // namespace
}  // namespace qs
