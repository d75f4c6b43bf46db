/*
 * Tests the self-test in two ways: as the built program, judged by exit status and exact output,
 * and by calling its functions inside the test process. The in-process tests change real
 * environment variables, which the whole process shares, so they put them back or unset them at
 * their end. Runs that create temporary folders get a scratch directory as TMPDIR where leftovers
 * are looked for, so folders of other runs cannot disturb the result.
 */
#include "self_test.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/built_paths.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs::cli {
namespace {

// Compared as one string, so field order, indentation and the final newline all count. A change to
// any reported value has to be made here too.
const std::string k_expected_report = R"({
  "target": "Quorrelstone standalone restore-reader self-test fixture",
  "product": "Quorrelstone Restore Reader",
  "version": "1.0.23",
  "os": "windows",
  "arch": "x86_64",
  "passed": true,
  "reader_repo_version": 2,
  "cases": [
    {
      "name": "plaintext",
      "encrypted": false,
      "snapshot_count": 1,
      "search_hits": 1,
      "files_written": 2,
      "bytes_written": 41,
      "verify_complete": true
    },
    {
      "name": "encrypted",
      "encrypted": true,
      "snapshot_count": 1,
      "search_hits": 1,
      "files_written": 2,
      "bytes_written": 57,
      "verify_complete": true
    }
  ]
}
)";

// With the error_code overload, a directory that cannot be opened gives an empty list instead of
// an exception.
std::vector<std::filesystem::path> self_test_folders(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    if (entry.path().filename().string().starts_with("quorrelstone-restore-self-test-")) found.push_back(entry.path());
  }
  return found;
}

TEST(SelfTest, TheProgramPrintsThePassingReportAndLeavesNothingBehind) {
  test::ScratchDir temp;
  auto run = test::run_program(QS_PROGRAM_PATH, {"--self-test-fixture"}, {{"TMPDIR", temp.path().string()}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, k_expected_report);
  EXPECT_TRUE(self_test_folders(temp.path()).empty());

  auto plain_name = test::run_program(QS_PROGRAM_PATH, {"self-test-fixture"}, {{"TMPDIR", temp.path().string()}});
  EXPECT_EQ(plain_name.out, k_expected_report);

  // The surplus argument must be refused with nothing on standard output, not even a partial
  // report.
  auto extra = test::run_program(QS_PROGRAM_PATH, {"self-test-fixture", "now"}, {{"TMPDIR", temp.path().string()}});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "quorrelstone-restore: unexpected argument 'now'\n");
  EXPECT_TRUE(self_test_folders(temp.path()).empty());
}

TEST(SelfTest, EnvironmentIsRestoredAfterTheRun) {
  const std::string app = "QUORRELSTONE_APP_DATA_DIR";
  const std::string beacon = "QUORRELSTONE_DISABLE_STATUS_BEACON";
  // One variable starts with a value and the other absent, so both kinds of restoring are checked
  // after the run.
  ASSERT_TRUE(platform::set_environment_variable(app, std::string("/somewhere/else")).ok());
  ASSERT_TRUE(platform::set_environment_variable(beacon, std::nullopt).ok());
  auto report = run_self_test_fixture();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->passed);
  EXPECT_EQ(platform::environment_variable(app), "/somewhere/else");
  EXPECT_FALSE(platform::environment_variable(beacon).has_value());
  ASSERT_TRUE(platform::set_environment_variable(app, std::nullopt).ok());
}

TEST(SelfTest, ItsTemporaryFolderIsFreshAndPrivate) {
  test::ScratchDir temp;
  // Empty when TMPDIR was not set, in which case passing it back below unsets the variable again.
  const std::optional<std::string> saved = platform::environment_variable("TMPDIR");
  ASSERT_TRUE(platform::set_environment_variable("TMPDIR", temp.path().string()).ok());
  std::vector<unsigned> modes;
  {
    // Looks at the folder while the run uses it.
    platform::ScopedFault watch({platform::FaultOp::open, 1, 0, 1'000'000, [&] {
                                   // A call made before the folder exists records nothing and
                                   // leaves the next one to look again. The first that finds
                                   // something ends the looking, so the single mode expected below
                                   // also means that just one folder was there at that moment.
                                   if (!modes.empty()) return;
                                   for (const auto& folder : self_test_folders(temp.path())) {
                                     modes.push_back(static_cast<unsigned>(std::filesystem::status(folder).permissions()));
                                   }
                                 }});
    auto report = run_self_test_fixture();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
  }
  ASSERT_TRUE(platform::set_environment_variable("TMPDIR", saved).ok());
  ASSERT_EQ(modes.size(), 1u);
  // Read, write and search for the owner, nothing for group or others.
  EXPECT_EQ(modes[0], 0700u);
  EXPECT_TRUE(self_test_folders(temp.path()).empty());
}

TEST(SelfTest, CaseFailuresAndByteComparisons) {
  test::ScratchDir temp;
  // A fixture whose repository holds no snapshot fails its case with the exact sentence.
  std::vector<fixture_data::FixtureFile> no_snapshot;
  for (const auto& file : fixture_data::plain_files()) {
    if (file.key == "config.json") no_snapshot.push_back(file);
  }
  SelfTestFixture broken = plain_fixture();
  // The fixture holds only a pointer, so the local list has to outlive the run below.
  broken.files = &no_snapshot;
  auto failed = run_self_test_case(temp.path(), broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "self-test fixture has no snapshot");

  temp.write("out/a.txt", "abc");
  EXPECT_TRUE(compare_restored_files(temp / "out", {{"a.txt", "abc"}}).ok());
  // Same length, last byte different; the next check expects one byte more than the file holds, so
  // a matching prefix is not enough.
  EXPECT_EQ(compare_restored_files(temp / "out", {{"a.txt", "abd"}}).error().to_string(),
            "self-test restored bytes differ for a.txt");
  EXPECT_EQ(compare_restored_files(temp / "out", {{"a.txt", "abcd"}}).error().to_string(),
            "self-test restored bytes differ for a.txt");
  // An absent file is reported as a not-found error, not as differing bytes.
  EXPECT_TRUE(compare_restored_files(temp / "out", {{"missing.txt", "x"}}).error().is_io_not_found());
}

TEST(SelfTest, EnvVarGuardPutsBackValuesAndAbsence) {
  const std::string name = "QUORRELSTONE_SELF_TEST_GUARD_PROBE";
  ASSERT_TRUE(platform::set_environment_variable(name, std::nullopt).ok());
  {
    // The inner block ends the guard's life before the check that follows; here the name was unset
    // beforehand, in the second block it held "old".
    EnvVarGuard guard(name);
    ASSERT_TRUE(platform::set_environment_variable(name, std::string("x")).ok());
  }
  EXPECT_FALSE(platform::environment_variable(name).has_value());
  ASSERT_TRUE(platform::set_environment_variable(name, std::string("old")).ok());
  {
    EnvVarGuard guard(name);
    ASSERT_TRUE(platform::set_environment_variable(name, std::string("new")).ok());
  }
  EXPECT_EQ(platform::environment_variable(name), "old");
  ASSERT_TRUE(platform::set_environment_variable(name, std::nullopt).ok());
}

}  // namespace
}  // namespace qs::cli
