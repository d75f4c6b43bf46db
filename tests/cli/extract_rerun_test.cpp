// extract and verify on the edges of a run: what a killed run left behind (staging files in the
// target, its lock claim, verify's staging folders under TMPDIR) is removed by the next run even
// when the gate refuses it; a repository on storage that refuses writing is restored from
// without a lock; a target inside the repository is refused before anything is written.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <unistd.h>

#include "extract.h"
#include "platform/platform.h"
#include "repo_lock/lock_common.h"
#include "repo_lock/lock_test_support.h"
#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::vector<FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}, 1600000000},
    {"docs/sub/b.bin", {std::string(3000, 'b')}, 1600000100},
};
const std::vector<std::string> k_folders = {"docs", "docs/sub"};
const std::string k_id(test::k_restore_snapshot_id);
const std::string k_refused =
    "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n";

test::ProgramRun extract(const fs::path& repo, const fs::path& target,
                         const std::map<std::string, std::optional<std::string>>& env = {}) {
  return test::run_program(QS_PROGRAM_PATH,
                           {"extract", repo.string(), "--snapshot", k_id, "--path", "", "--to", target.string()}, env);
}

// Every entry beneath `root` (links not followed), relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractRerun, ARefusedRerunStillRemovesWhatAKilledRunLeft) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const fs::path target = dir / "target";
  ASSERT_EQ(extract(dir / "repo", target).status, 0);

  // The killed run: staging files of an exited process beside published files and deeper down,
  // and its claim on the repository.
  const std::string gone = std::to_string(test::exited_process_id());
  const std::string host_part = repo_lock::token_host_part(test::this_host());
  dir.write("target/.a.txt.quorrelstone-" + gone + "-0.tmp", "partial");
  dir.write("target/docs/.a.txt.quorrelstone-" + gone + "-7.tmp", "partial");
  dir.write("target/docs/sub/deeper/.c.quorrelstone-" + gone + "-2.tmp", "partial");
  dir.write("repo/locks/exclusive.claim/owner-" + host_part + "-" + gone + "-1-0.lock",
            test::owner_record(static_cast<uint32_t>(std::stoul(gone)), test::this_host(), "restore", "exclusive"));
  // Kept: a process that runs, a name of another pattern, and what lies behind a link.
  const std::vector<std::string> kept = {
      "docs/.a.txt.quorrelstone-1-3.tmp",
      "docs/notes.quorrelstone-" + gone + "-1.tmp",
  };
  for (const auto& name : kept) dir.write("target/" + name, "keep");
  dir.write("outside/.x.quorrelstone-" + gone + "-1.tmp", "not ours to touch");
  dir.symlink("target/docs/link", dir / "outside");

  test::ProgramRun again = extract(dir / "repo", target);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, k_refused);
  EXPECT_EQ(again.status, 1);
  std::vector<std::string> expected = {"docs", "docs/a.txt", "docs/link", "docs/sub", "docs/sub/b.bin",
                                       "docs/sub/deeper"};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(target), expected);
  EXPECT_EQ(test::read_text(target / "docs/a.txt"), "alpha\n");
  EXPECT_TRUE(fs::exists(dir / ("outside/.x.quorrelstone-" + gone + "-1.tmp")));
  EXPECT_FALSE(fs::exists(dir / "repo/locks/exclusive.claim"));
}

// A snapshot may hold a file named as a staging file of an exited process (its folder was backed
// up while a restore ran in it, or its owner named it so). It is restored like any other, and
// what stands at its target is never taken for a killed run's leftover: the rerun is refused
// with that file intact, while the leftovers beside it, of the same form, still go.
TEST(ExtractRerun, AFileTheSnapshotPlacesUnderAStagingNameIsNotSwept) {
  test::ScratchDir dir;
  const std::string gone = std::to_string(test::exited_process_id());
  const std::string notes = ".notes.txt.quorrelstone-" + gone + "-1.tmp";
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain,
                         {{"d/" + notes, {"my notes\n"}, 1600000000}, {"d/a.txt", {"alpha\n"}, 1600000100}},
                         {"d"});
  const fs::path target = dir / "target";
  test::ProgramRun first = extract(dir / "repo", target);
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(test::read_text(target / "d" / notes), "my notes\n");

  // A killed run's staging file, one of the same form the snapshot does not place, and the
  // snapshot's name one folder above where it places it.
  const std::vector<std::string> left = {"d/.a.txt.quorrelstone-" + gone + "-7.tmp",
                                         "d/.other.txt.quorrelstone-" + gone + "-1.tmp", notes};
  for (const auto& name : left) dir.write("target/" + name, "partial");
  test::ProgramRun again = extract(dir / "repo", target);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, k_refused);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(tree(target), (std::vector<std::string>{"d", "d/" + notes, "d/a.txt"}));
  EXPECT_EQ(test::read_text(target / "d" / notes), "my notes\n");

  // A file already at that name before any restore is as much in the way as any other.
  dir.write("other/d/" + notes, "someone's");
  test::ProgramRun onto = extract(dir / "repo", dir / "other");
  EXPECT_EQ(onto.err, k_refused);
  EXPECT_EQ(onto.status, 1);
  EXPECT_EQ(test::read_text(dir / "other/d" / notes), "someone's");
}

TEST(VerifyRerun, StagingFoldersOfEndedVerificationsAreRemovedAtTheStart) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  auto boot = platform::boot_id();
  if (!boot) GTEST_SKIP() << "the system tells no boot id";
  const uint32_t gone = test::exited_process_id();
  const uint64_t mine = static_cast<uint64_t>(::getpid());
  const uint64_t my_start = platform::process_start_ticks(mine).value_or(1);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {util::fmt("quorrelstone-verify-{}-{}-5-AbC123", *boot, gone), true},
      // Our pid, but a start other than ours: the id was used again.
      {util::fmt("quorrelstone-verify-{}-{}-{}-AbC123", *boot, mine, my_start + 1), true},
      {util::fmt("quorrelstone-verify-{}-{}-{}-AbC123", *boot, mine, my_start), false},
      {util::fmt("quorrelstone-verify-{}-{}-5-AbC123", std::string(32, 'f'), gone), false},  // other boot
      {util::fmt("quorrelstone-external-verify-x-{}-5-AbC123", gone), false},
  };
  for (const auto& c : cases) dir.write("tmp/" + c.name + "/disk.img", "staged");
  dir.write(util::fmt("tmp/quorrelstone-verify-{}-{}-5-file", *boot, gone), "a file is never removed");

  test::ProgramRun r = test::run_program(QS_PROGRAM_PATH, {"verify", (dir / "repo").string()},
                                         {{"TMPDIR", (dir / "tmp").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / "tmp" / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / util::fmt("tmp/quorrelstone-verify-{}-{}-5-file", *boot, gone)));
}

TEST(ExtractTargetInsideRepository, IsRefusedBeforeAnythingIsWritten) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const fs::path repo = dir / "repo";
  const fs::path repo_root = fixture.open().path;
  dir.symlink("repo-link", repo);
  dir.mkdir("repo/existing");
  const std::vector<std::string> before = tree(repo);
  for (const fs::path& target : {repo, repo / "x/y", dir / "repo-link/x", repo / "existing", dir / "repo-link"}) {
    test::ProgramRun r = extract(repo, target);
    EXPECT_EQ(r.out, "") << target;
    EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: restore reader refuses a target inside the repository: {} lies "
                               "within {}; choose a target outside it\n",
                               target.string(), repo_root.string()))
        << target;
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(tree(repo), before) << target;
  }
  // Beside the repository is fine.
  EXPECT_EQ(extract(repo, dir / "repo-sibling").status, 0);
}

class ExtractReadOnly : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
  RestoreFixture fixture_{dir_ / "repo", RepoFlavour::plain, k_files, k_folders};
};

TEST_F(ExtractReadOnly, StorageThatRefusesWritingIsReadWithoutALock) {
  const std::string line = std::string(repo_lock::msg::read_only_no_lock) + "\n";
  struct Case {
    int error;
    bool locks_present;  // the folder is there (made by an earlier run): the claim is refused
    bool goes_on;
  } cases[] = {
      {EROFS, false, true}, {EACCES, false, true}, {EPERM, false, true},
      {EROFS, true, true},  {EACCES, true, true},  {EIO, false, false}, {EIO, true, false},
  };
  for (const auto& c : cases) {
    const std::string label = util::fmt("errno {} locks {}", c.error, c.locks_present);
    fs::remove_all(dir_ / "repo/locks");
    if (c.locks_present) dir_.mkdir("repo/locks");
    test::ScratchDir target;
    testing::internal::CaptureStderr();
    engine_error::Result<cli::ExtractSummary> result = engine_error::EngineError::message("not run");
    {
      // The first folder any step makes is the lock's: `locks`, or the claim inside it. A
      // failure that is no refusal to write is kept up, as a failing device would.
      const uint64_t times = c.goes_on ? 1 : 2;
      platform::ScopedFault fault({platform::FaultOp::mkdir, 1, c.error, times, nullptr});
      result = cli::extract_item(fixture_.open(), k_id, "", target.path() / "out");
      EXPECT_GE(fault.hits(), 1u) << label;
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (c.goes_on) {
      ASSERT_TRUE(result.ok()) << label << ": " << result.error().to_string();
      EXPECT_EQ(err, line) << label;
      EXPECT_EQ(result->files_written, 2u) << label;
      EXPECT_EQ(test::read_text(target / "out/docs/a.txt"), "alpha\n") << label;
    } else {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(err, "") << label;
      EXPECT_NE(result.error().to_string().find("Input/output error"), std::string::npos) << result.error().to_string();
      EXPECT_FALSE(fs::exists(target / "out")) << label;
    }
    EXPECT_FALSE(fs::exists(dir_ / "repo/locks/exclusive.claim")) << label;
  }
}

TEST_F(ExtractReadOnly, ARepositoryFolderWithoutWritePermissionThroughTheProgram) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes whatever the permissions say";
  fs::permissions(dir_ / "repo", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  test::ProgramRun r = extract(dir_ / "repo", dir_ / "out");
  fs::permissions(dir_ / "repo", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(r.err, std::string(repo_lock::msg::read_only_no_lock) + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_text(dir_ / "out/docs/sub/b.bin"), std::string(3000, 'b'));
  EXPECT_FALSE(fs::exists(dir_ / "repo/locks"));
}

}  // namespace
}  // namespace qs
