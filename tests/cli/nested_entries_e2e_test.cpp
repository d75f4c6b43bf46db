// End to end through the built program: a snapshot with an entry beneath a file or a symbolic
// link fails `verify`, which names the entry, and `extract` refuses it with the blocked line
// naming the entry, writing nothing; the sound neighbours stay healthy and restore whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "support/built_paths.h"
#include "support/fixture_repo.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"
#include "verify_report/verify_report.h"

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::string k_id(test::k_restore_snapshot_id);
const std::string k_blocked = "restore reader preview is blocked; resolve missing objects or unsafe paths first";

test::ProgramRun run(const std::vector<std::string>& args) { return test::run_program(QS_PROGRAM_PATH, args); }

struct Case {
  const char* what;
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  std::optional<std::string> link;  // a symbolic link entry at this path
  std::optional<std::string> nested;  // the line naming the entry beneath; none for a sound snapshot
};

const Case k_cases[] = {
    {"a file beneath a file", {{"a", {"upper"}}, {"a/b", {"lower"}}}, {}, {}, R"("a/b" lies beneath the file "a")"},
    {"beneath a file, folders between", {{"a/b/c", {"lower"}}, {"a", {"upper"}}}, {"a/b"}, {},
     R"("a/b" lies beneath the file "a")"},
    {"a file beneath a link", {{"a/b", {"lower"}}}, {}, "a", R"("a/b" lies beneath the symbolic link "a")"},
    {"a file beneath a folder", {{"a/b", {"lower"}}}, {"a"}, {}, {}},
    {"two files, one name the start of the other", {{"a", {"upper"}}, {"ab", {"other"}}}, {}, {}, {}},
    {"a file with no entry for its folder", {{"a/b", {"lower"}}}, {}, {}, {}},
};

// The fixture's repository, with the link entry added to its snapshot.
void write_case(const test::ScratchDir& dir, const Case& c) {
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, c.files, c.folders);
  if (!c.link) return;
  records::repo_records::Snapshot snapshot = fixture.snapshot();
  records::repo_records::ManifestEntry link = test::dir_entry(*c.link);
  link.file_type = records::repo_records::EntryKind::Symlink;
  snapshot.entries.push_back(link);
  fixture.writer().add_snapshot_text(snapshot.id, test::snapshot_json(snapshot));
}

TEST(NestedEntriesProgram, VerifyFailsTheSnapshotNamingTheEntry) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    write_case(dir, c);
    test::ProgramRun r = run({"verify", (dir / "repo").string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto report = json::parse_document<verify_report::VerifyReport>(r.out);
    ASSERT_TRUE(report.ok()) << report.error().to_string() << r.out;
    std::vector<std::string> unreadable;  // id, then error
    for (const auto& snapshot : report->unreadable_snapshots) unreadable.push_back(snapshot.id + " " + snapshot.error);
    std::vector<std::string> expected;
    if (c.nested) expected.push_back(util::fmt("{} snapshot {} entry {}", k_id, k_id, *c.nested));
    EXPECT_EQ(unreadable, expected);
    EXPECT_EQ(report->status, c.nested ? verify_report::VerifyHealth::failed : verify_report::VerifyHealth::healthy);
    // The snapshot still loads, and its data is verified.
    EXPECT_EQ(report->snapshot_count, 1u);
    EXPECT_EQ(report->file_count, c.files.size());
  }
}

TEST(NestedEntriesProgram, ExtractRefusesNamingTheEntryAndRestoresTheSoundOnesWhole) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    write_case(dir, c);
    const std::filesystem::path target = dir / "restored";
    test::ProgramRun r =
        run({"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", target.string()});
    if (c.nested) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: {}: {}\n", k_blocked, *c.nested));
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(!std::filesystem::exists(target) || std::filesystem::is_empty(target));
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const FixtureFile& f : c.files) EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
  }
}

// Only the selection's entries are looked at: a folder beneath which nothing is contradictory
// restores, and the selected file alone restores where it lies.
TEST(NestedEntriesProgram, ExtractOfAnotherPathIsNotBlocked) {
  test::ScratchDir dir;
  write_case(dir, {"a file beneath a file", {{"a", {"upper"}}, {"a/b", {"lower"}}, {"c/d", {"other"}}}, {}, {}, {}});
  for (const auto& [path, file, content] : {std::tuple<std::string, std::string, std::string>{"c", "c/d", "other"},
                                            {"a/b", "a/b", "lower"}}) {
    const std::filesystem::path target = dir / ("to-" + file.substr(0, 1));
    test::ProgramRun r =
        run({"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", path, "--to", target.string()});
    EXPECT_EQ(r.err, "") << path;
    EXPECT_EQ(r.status, 0) << path;
    EXPECT_EQ(test::read_text(target / file), content) << path;
  }
}

}  // namespace
}  // namespace qs
