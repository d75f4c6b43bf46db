// extract of files whose names fill most or all of the 255 bytes a target's folder holds: the
// files are restored exact (their staging names are cut to fit beside them), what a killed run
// left beside such a file is removed by the next run, and only a name no folder holds is refused.
#include <gtest/gtest.h>

#include <algorithm>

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

const std::string k_id(test::k_restore_snapshot_id);

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Names of 222 to 255 bytes: ASCII, two-, three- and four-byte UTF-8, each near or at the limit.
const std::vector<std::string> k_long_names = {
    std::string(230, 'a'),
    std::string(254, 'b'),
    std::string(255, 'c'),
    repeated("\u00e9", 127) + "d",            // 255 bytes
    repeated("\u20ac", 85),                   // 255 bytes
    repeated("\u6587", 80) + ".pdf",          // 244 bytes
    repeated("\U0001F600", 63) + "xyz",       // 255 bytes
    repeated("\u20ac", 84) + "ab",            // 254 bytes
};

std::vector<FixtureFile> long_name_files() {
  std::vector<FixtureFile> files = {{"docs/short.txt", {"short\n"}, 1600000000}};
  for (size_t i = 0; i < k_long_names.size(); ++i) {
    files.push_back({"docs/" + k_long_names[i], {util::fmt("content of long name {}\n", i)}, 1600000000});
  }
  return files;
}

test::ProgramRun extract(const fs::path& repo, const fs::path& target) {
  return test::run_program(QS_PROGRAM_PATH,
                           {"extract", repo.string(), "--snapshot", k_id, "--path", "", "--to", target.string()});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void expect_restored_exact(const fs::path& target, const std::vector<FixtureFile>& files) {
  std::vector<std::string> expected;
  for (const auto& f : files) {
    expected.push_back(fs::path(f.path).filename().string());
    EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path.size();
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(target / "docs"), expected);
}

TEST(ExtractNamesAtTheLimit, NamesTheTargetHoldsAreRestoredExact) {
  test::ScratchDir dir;
  for (const auto& name : k_long_names) ASSERT_LE(name.size(), 255u);
  const std::vector<FixtureFile> files = long_name_files();
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, {"docs"});
  const fs::path target = dir / "out";
  test::ProgramRun r = extract(dir / "repo", target);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(util::fmt("\"files_written\": {},", files.size())), std::string::npos) << r.out;
  expect_restored_exact(target, files);
}

TEST(ExtractNamesAtTheLimit, WhatAKilledRunLeftBesideALongNameIsRemovedByTheNextRun) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = long_name_files();
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, {"docs"});
  const fs::path target = dir / "out";
  // The killed run's staging files, as it named them: the long name cut on a character boundary
  // so that the whole staging name fits in 255 bytes.
  const std::string gone = std::to_string(test::exited_process_id());
  auto staging_of = [&](std::string_view piece, uint64_t sequence) {
    const std::string tail = util::fmt(".quorrelstone-{}-{}.tmp", gone, sequence);
    return util::fmt(".{}{}", repeated(piece, (255 - 1 - tail.size()) / piece.size()), tail);
  };
  const std::vector<std::string> left = {staging_of("c", 3), staging_of("\u20ac", 41)};
  for (const auto& name : left) {
    ASSERT_LE(name.size(), 255u);
    dir.write("out/docs/" + name, "partial");
  }
  // A file of the user's with a long name near the staging naming is never touched.
  const std::string users = util::fmt(".{}.quorrelstone-{}-3.tmp.txt", std::string(200, 'c'), gone);
  dir.write("out/docs/" + users, "mine");

  test::ProgramRun r = extract(dir / "repo", target);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<FixtureFile> expected = files;
  expected.push_back({"docs/" + users, {"mine"}, 0});
  expect_restored_exact(target, expected);
}

TEST(ExtractNamesAtTheLimit, OnlyANameNoFolderHoldsIsRefused) {
  test::ScratchDir dir;
  const std::string name = repeated("\u20ac", 85) + "a";  // 256 bytes
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"docs/a.txt", {"alpha\n"}}, {"docs/" + name, {"x"}}},
                         {"docs"});
  const fs::path target = dir / "out";
  test::ProgramRun r = extract(dir / "repo", target);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: restore target name is too long for the target file system: {} "
                             "(256 bytes; at most 255 fit). No files were started.\n",
                             (target / "docs" / name).string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(target));

  // The rest is restored by leaving the long name out of the selection.
  test::ProgramRun one = test::run_program(QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id,
                                                             "--path", "docs/a.txt", "--to", target.string()});
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(test::read_text(target / "docs/a.txt"), "alpha\n");
}

// A target named from the working directory is measured where its plain absolute path is: a name
// too long for it is refused before anything is written, naming the folder the system finds.
TEST(ExtractNamesAtTheLimit, ANameTooLongIsRefusedForARelativeTargetToo) {
  test::ScratchDir dir;
  const std::string name(256, 'n');
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain,
                         {{"docs/a.txt", {"alpha\n"}}, {"docs/" + name, {"x"}}, {"docs/z.txt", {"zulu\n"}}}, {"docs"});
  dir.mkdir("work/sub");
  const fs::path work = fs::canonical(dir / "work");
  for (const std::string& to : std::vector<std::string>{"out", "./out/", "sub/../out", "new/out"}) {
    SCOPED_TRACE(to);
    const fs::path lands = work / (to == "new/out" ? "new/out" : "out");
    test::ProgramRun r = test::run_program(
        QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", to}, {},
        {.working_directory = work});
    EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: restore target name is too long for the target file system: {} "
                               "(256 bytes; at most 255 fit). No files were started.\n",
                               (lands / "docs" / name).string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(lands));
  }
}

}  // namespace
}  // namespace qs
