// extract end to end: the gate in front of the restore (existing files refused, blocked previews
// refused, unrelated files and missing targets accepted), the restored bytes compared with the
// snapshot, and the built program's standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"
#include "extract.h"
#include "support/built_paths.h"
#include "support/fixture_repo.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::vector<FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}, 1600000000},
    {"docs/sub/b.bin", {std::string(3000, 'b'), std::string(2000, 'c')}, 1600000100},
    {"top.txt", {"top"}, 1600000200},
};
const std::vector<std::string> k_folders = {"docs", "docs/sub"};
const std::string k_id(test::k_restore_snapshot_id);

std::string summary(const std::string& path, const std::filesystem::path& target, uint64_t files, uint64_t bytes) {
  return util::fmt(
      "{\n  \"snapshot_id\": \"{}\",\n  \"item_path\": \"{}\",\n  \"target_root\": \"{}\",\n"
      "  \"files_written\": {},\n  \"bytes_written\": {}\n}\n",
      k_id, path, target.string(), files, bytes);
}

test::ProgramRun run(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
  return test::run_program(QS_PROGRAM_PATH, args, env);
}

class ExtractProgram : public ::testing::TestWithParam<RepoFlavour> {};

TEST_P(ExtractProgram, RestoresTheWholeSnapshotAndPrintsItsSummary) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", GetParam(), k_files, k_folders);
  std::filesystem::path target = dir / "restored/here";
  std::vector<std::string> args = {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to",
                                   target.string()};
  std::map<std::string, std::optional<std::string>> env;
  if (GetParam() != RepoFlavour::plain) {
    // Locked: refused before anything is written.
    test::ProgramRun locked = run(args);
    EXPECT_EQ(locked.out, "");
    EXPECT_EQ(locked.err, "quorrelstone-restore: repository is encrypted; unlock with --secret-env or --secret-file\n");
    EXPECT_EQ(locked.status, 1);
    EXPECT_FALSE(std::filesystem::exists(target));
    args.insert(args.end(), {"--secret-env", "QS_SECRET"});
    env["QS_SECRET"] = "correct horse";
  }
  test::ProgramRun r = run(args, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, summary("", target, 3, 6 + 5000 + 3));
  EXPECT_EQ(r.status, 0);
  for (const auto& f : k_files) {
    EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
    EXPECT_EQ(platform::stat_path_nofollow(target / f.path)->mtime_sec, f.mtime) << f.path;
  }

  // The same extract again finds every file in place and refuses, leaving them as they are.
  test::ProgramRun again = run(args, env);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(test::read_text(target / "top.txt"), "top");
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExtractProgram,
                         ::testing::Values(RepoFlavour::plain, RepoFlavour::encrypted_v2, RepoFlavour::encrypted_v3));

TEST(ExtractProgram, ADamagedPackFailsWithTheDriversTextAndNoFileAtItsName) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::encrypted_v3, {{"x.txt", {std::string(2000, 'x')}}});
  std::vector<uint8_t> stored = fixture.pack().stored;
  stored[10] ^= 1;
  fixture.writer().put(fixture.pack().key, stored);
  std::filesystem::path target = dir / "t";
  test::ProgramRun r = run({"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "x.txt", "--to",
                            target.string(), "--secret-env", "QS_SECRET"},
                           {{"QS_SECRET", "correct horse"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      util::fmt(
          "quorrelstone-restore: Restore stopped after 0 fully verified files; no incomplete file was "
          "published at its final path. Cause: {}: v3 segment index layout digest mismatch "
          "(substituted/reordered/truncated frames)\n",
          (target / "x.txt").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

// Every entry beneath `root` (links not followed), relative, sorted.
std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The restore's hard-failure text for a run stopped by a file found in the way at `planted`. The
// files it published before it stopped, each whole, are counted in the target.
std::string stopped_at(const std::filesystem::path& target, const std::string& planted) {
  uint64_t published = 0;
  for (const auto& f : k_files) {
    if (f.path == planted || !std::filesystem::exists(target / f.path)) continue;
    EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
    ++published;
  }
  const std::string path = (target / planted).string();
  return util::fmt(
      "Restore stopped after {} fully verified files; no incomplete file was published at its final path. "
      "Cause: {}: restore target already exists: {}",
      published, path, path);
}

bool has_staging_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find(".quorrelstone-") != std::string::npos; });
}

// Through the built program: a library preloaded into it plants the file at its first mkdirat,
// the restore's lock claim after the gate. The run ends with exit status 1 and the hard-failure
// text naming the file, whose bytes stay as they were.
TEST(ExtractProgram, AFileAppearingAfterTheGateFailsTheRunWithItsName) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const std::filesystem::path target = dir.mkdir("t");
  // A sanitizer runtime linked as a shared library wants to come first among the preloaded ones.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  test::ProgramRun r = run({"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to",
                            target.string()},
                           {{"LD_PRELOAD", QS_PLANT_FILE_PRELOAD_PATH},
                            {"ASAN_OPTIONS", asan_options},
                            {"QS_PLANT_FILE", (target / "top.txt").string()},
                            {"QS_PLANT_BYTES", "theirs"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorrelstone-restore: " + stopped_at(target, "top.txt") + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::read_text(target / "top.txt"), "theirs");
  EXPECT_FALSE(has_staging_name(tree(target)));
}

class ExtractGate : public ::testing::Test {
 protected:
  ExtractGate() : fixture_(dir_ / "repo", RepoFlavour::plain, k_files, k_folders), reader_(fixture_.open()) {}
  test::ScratchDir dir_;
  RestoreFixture fixture_;
  restore_reader::RestoreReader reader_;
};

TEST_F(ExtractGate, RefusalsComeBeforeAnythingIsWritten) {
  const std::string overwrite = "restore reader refuses to overwrite existing files; choose an empty target";
  const std::string blocked = "restore reader preview is blocked; resolve missing objects or unsafe paths first";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::pair<std::string, std::string>> present;  // files already in the target
    std::string expected;
  } cases[] = {
      {"one selected file exists", "", {{"docs/sub/b.bin", "mine"}}, overwrite},
      {"existing file inside a selected folder", "docs", {{"docs/a.txt", "mine"}}, overwrite},
      {"nothing matches", "absent/path", {}, blocked},
      {"existing file and no match", "absent", {{"top.txt", "mine"}}, blocked},
  };
  for (const auto& c : cases) {
    test::ScratchDir target;
    for (const auto& [path, content] : c.present) target.write(path, content);
    auto result = cli::extract_item(reader_, k_id, c.path, target.path());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.expected) << c.what;
    for (const auto& [path, content] : c.present) EXPECT_EQ(test::read_text(target / path), content) << c.what;
    EXPECT_FALSE(std::filesystem::exists(target / "docs/sub/b.bin") && c.present.empty()) << c.what;
  }
}

TEST_F(ExtractGate, AFolderPathRestoresWhatLiesBelowItBesideUnrelatedFiles) {
  test::ScratchDir target;
  target.write("unrelated.txt", "stays");
  auto result = cli::extract_item(reader_, k_id, "docs", target.path());
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->files_written, 2u);
  EXPECT_EQ(result->bytes_written, 6u + 5000u);
  EXPECT_EQ(result->item_path, "docs");
  EXPECT_EQ(result->target_root, target.path().string());
  EXPECT_EQ(test::read_text(target / "docs/a.txt"), "alpha\n");
  EXPECT_EQ(test::read_text(target / "unrelated.txt"), "stays");
  EXPECT_FALSE(std::filesystem::exists(target / "top.txt"));
}

TEST_F(ExtractGate, AnExistingFileIsRefusedWithNothingCreatedAndAMissingPackRefusedAfterIt) {
  const std::string overwrite = "restore reader refuses to overwrite existing files; choose an empty target";
  const std::string blocked = "restore reader preview is blocked; resolve missing objects or unsafe paths first";
  // One preview decides the gate and feeds the restore: its refusals still come in the gate's
  // order (an existing file before a blocked preview) and before any folder or file is made.
  struct Case {
    const char* what;
    bool pack_missing;
    bool link_at_top;  // top.txt is a link: an unsafe target, which blocks the preview
    std::vector<std::pair<std::string, std::string>> present;
    std::string expected;
  } cases[] = {
      {"a deep selected file exists", false, false, {{"docs/sub/b.bin", "mine"}}, overwrite},
      {"an existing file and a link at another target", false, true, {{"docs/a.txt", "mine"}}, overwrite},
      {"a link at a target alone", false, true, {}, blocked},
      // Without its pack no file can be written, so none counts as one to overwrite.
      {"an existing file and a missing pack", true, false, {{"top.txt", "mine"}}, blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
    if (c.pack_missing) { ASSERT_TRUE(std::filesystem::remove(fixture.writer().root() / fixture.pack().key)); }
    std::filesystem::path target = dir / "target";
    std::filesystem::create_directory(target);
    for (const auto& [path, content] : c.present) dir.write("target/" + path, content);
    if (c.link_at_top) std::filesystem::create_symlink("../elsewhere", target / "top.txt");
    const std::vector<std::string> before = tree(target);
    auto result = cli::extract_item(fixture.open(), k_id, "", target);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.expected);
    EXPECT_EQ(tree(target), before);
    for (const auto& [path, content] : c.present) EXPECT_EQ(test::read_text(target / path), content);
  }
}

// A file that appears after the gate at a name the restore would create fails the run with the
// restore's hard-failure text naming it: it is never replaced, nor passed over as restored.
TEST_F(ExtractGate, AFileAppearingAfterTheGateFailsTheRunAndIsKept) {
  struct Case {
    const char* what;
    std::string planted;
  } cases[] = {
      {"in a folder that was there at the gate", "top.txt"},
      // The folder did not exist when the target was previewed: nothing beneath it is taken for
      // granted either.
      {"beneath a folder missing at the gate", "docs/sub/b.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir target;
    // The first folder made after the gate is the restore's lock claim in the repository, made
    // before its folders and files: the file appears between the gate and the file jobs.
    platform::ScopedFault fault({platform::FaultOp::mkdir, 1, 0, 1, [&] { target.write(c.planted, "theirs"); }});
    auto result = cli::extract_item(reader_, k_id, "", target.path());
    ASSERT_EQ(fault.hits(), 1u);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), stopped_at(target.path(), c.planted));
    EXPECT_EQ(test::read_text(target / c.planted), "theirs");
    EXPECT_FALSE(has_staging_name(tree(target.path())));
  }
}

TEST(ExtractLarge, BytesWrittenCountsEveryPublishedFileBeyondTheShownPreview) {
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  uint64_t total = 0;
  for (int i = 0; i < 205; ++i) {
    files.push_back({util::fmt("f{}.txt", i), {util::fmt("content of file {}", i)}});
    total += files.back().chunks[0].size();
  }
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files);
  auto result = cli::extract_item(fixture.open(), k_id, "", dir / "out");
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->files_written, 205u);
  EXPECT_EQ(result->bytes_written, total);
  EXPECT_EQ(test::read_text(dir / "out/f204.txt"), "content of file 204");
}

// A name longer than the target's file system takes is refused as the manifest is read, with the
// sentence and the target that the restore's own check before the first write gives (beneath the
// folder of its source root), and nothing is made. A long name outside the selection stops
// nothing, and a manifest that breaks a rule after the long name is still reported for that.
TEST(ExtractLongNames, ANameTheTargetCannotHoldIsRefusedAsTheManifestIsRead) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* what;
    bool two_roots;  // docs/a.txt beneath the root "Home", the long name beneath "Work"
    bool duplicate_after;
    std::string item;
    std::string named;  // beneath the target; empty when the extract restores
  } cases[] = {
      {"beneath the target", false, false, "", "d/" + long_name},
      {"beneath its source root's folder", true, false, "", "Work/d/" + long_name},
      {"outside the selection", true, false, "docs", ""},
      {"before a broken rule", false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"docs/a.txt", {"alpha\n"}}, {"d/" + long_name, {"x"}}});
    records::repo_records::Snapshot snapshot = fixture.snapshot();
    if (c.two_roots) {
      for (auto& entry : snapshot.entries) {
        const bool docs = entry.path.starts_with("docs");
        entry.source_root_id = docs ? "r1" : "r2";
        entry.source_root_label = docs ? "Home" : "Work";
        entry.source_root_path = docs ? "/home/ada" : "/work";
      }
    }
    if (c.duplicate_after) snapshot.entries.push_back(snapshot.entries.front());
    test::write_snapshot(fixture.writer().root(), snapshot);
    const std::filesystem::path target = dir / "out";
    auto result = cli::extract_item(fixture.open(), k_id, c.item, target);
    if (c.named.empty() && !c.duplicate_after) {
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      EXPECT_EQ(result->files_written, 1u);
      EXPECT_EQ(test::read_text(target / "Home/docs/a.txt"), "alpha\n");
      continue;
    }
    ASSERT_FALSE(result.ok());
    const std::string front = snapshot.entries.front().path;
    EXPECT_EQ(result.error().to_string(),
              c.duplicate_after
                  ? util::fmt("snapshot {} contains duplicate entry identity (None, \"{}\")", k_id, front)
                  : util::fmt("restore target name is too long for the target file system: {} (300 bytes; at most "
                              "255 fit). No files were started.",
                              (target / c.named).string()));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(ExtractGate, UnknownSnapshotIsTheLoadersError) {
  test::ScratchDir target;
  auto result = cli::extract_item(reader_, "20990101-000000", "", target.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

}  // namespace
}  // namespace qs
