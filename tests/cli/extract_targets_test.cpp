// extract end to end on the target folders' edges: many folders under a low open-files limit,
// and names that differ only in case, each restored into a new and an existing target.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

test::ProgramRun extract(const std::filesystem::path& repo, const std::filesystem::path& target,
                         const test::ProgramLimits& limits = {}) {
  return test::run_program(QS_PROGRAM_PATH,
                           {"extract", repo.string(), "--snapshot", k_id, "--path", "", "--to", target.string()},
                           {}, limits);
}

bool is_private_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
}

TEST(ExtractTargets, ThousandsOfFoldersRestoreUnderALowOpenFilesLimitAndArePrivate) {
  test::ScratchDir dir;
  // 40 top folders of 50 folders each, every fifth with a folder inside it; one or two files in
  // each folder.
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (int i = 0; i < 2000; ++i) {
    std::string folder = util::fmt("g{}/d{}", i / 50, i);
    if (i % 50 == 0) folders.push_back(util::fmt("g{}", i / 50));
    folders.push_back(folder);
    if (i % 5 == 0) {
      folder += "/inner";
      folders.push_back(folder);
    }
    files.push_back({folder + "/a.txt", {util::fmt("a of {}", i)}});
    if (i % 10 == 1) files.push_back({folder + "/b.txt", {util::fmt("b of {}", i)}});
  }
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, folders);
  test::ProgramRun r = extract(dir / "repo", dir / "new/target", test::ProgramLimits{.open_files = 64});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& f : files) ASSERT_EQ(test::read_text(dir / "new/target" / f.path), RestoreFixture::content_of(f)) << f.path;
  for (const auto& folder : folders) ASSERT_TRUE(is_private_folder(dir / "new/target" / folder)) << folder;
  EXPECT_TRUE(is_private_folder(dir / "new"));
  EXPECT_TRUE(is_private_folder(dir / "new/target"));
}

TEST(ExtractTargets, NamesDifferingOnlyInCaseRestoreSideBySide) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = {
      {"docs/Samios.xml", {"upper"}},
      {"docs/samios.xml", {"lower"}},
      {"docs/deeper/SAMIOS.XML", {"all upper"}},
  };
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files);
  dir.mkdir("existing");
  dir.mkdir("work");
  struct Case {
    const char* what;
    std::filesystem::path target;  // relative ones from `work`
  } cases[] = {
      {"existing target", dir / "existing"},
      {"new target several levels deep", dir / "new/one/two"},
      {"new relative target", "fresh/target"},
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "work");
  for (const auto& c : cases) {
    test::ProgramRun r = extract(dir / "repo", c.target);
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    std::filesystem::path root = c.target.is_absolute() ? c.target : dir / "work" / c.target;
    for (const auto& f : files) EXPECT_EQ(test::read_text(root / f.path), RestoreFixture::content_of(f)) << c.what;
    EXPECT_TRUE(is_private_folder(root / "docs/deeper")) << c.what;
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qs
