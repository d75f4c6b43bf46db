/*
 * Exercises the restore path end to end on repositories built into the program.
 * run_self_test_fixture sets up a private folder and two guarded environment variables, then runs
 * run_self_test_case on the plain fixture and on the encrypted one. A case writes its files, opens
 * them as a repository, and unlocks it where a secret is given before anything is listed or read.
 * The first error ends the run and is returned in place of a report.
 */
#include "self_test.h"

#include <chrono>
#include <limits>

#include "command_checks.h"
#include "platform/platform.h"
#include "extract.h"
#include "restore_reader/requests.h"
#include "util/version.h"
#include "verify_request.h"
#include "restore_reader/restore_reader.h"
#include "util/format.h"
#include "verify_report/verify_report.h"

namespace qs::cli {

namespace {

constexpr std::string_view k_app_data_variable = "QUORRELSTONE_APP_DATA_DIR";
constexpr std::string_view k_beacon_variable = "QUORRELSTONE_DISABLE_STATUS_BEACON";

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A key may hold folders of its own, so the parent is created before the write. A failure leaves
// the files already written, which go when the caller removes the temporary folder.
engine_error::Result<void> write_fixture_files(
    const std::filesystem::path& repo, const std::vector<fixture_data::FixtureFile>& files) {
  for (const auto& file : files) {
    std::filesystem::path path = repo / std::string(file.key);
    QS_CHECK(platform::create_directories(path.parent_path()));
    QS_CHECK(platform::write_file(path, bytes_of(file.bytes)));
  }
  return engine_error::success();
}

}  // namespace

// Built at the first call and kept for the program's life, so the reference stays valid. The
// expected texts must match byte for byte what the files restore to.
const SelfTestFixture& plain_fixture() {
  static const SelfTestFixture fixture{
      "plaintext",
      "readme",
      &fixture_data::plain_files(),
      {{"readme.txt", "plain fixture readme\n"}, {"docs/notes.md", "plain fixture notes\n"}},
      std::nullopt,
      false,
  };
  return fixture;
}

// The secret, not the encrypted flag, makes run_self_test_case unlock; the flag is only copied
// into the report.
const SelfTestFixture& encrypted_fixture() {
  static const SelfTestFixture fixture{
      "encrypted",
      "secret",
      &fixture_data::encrypted_files(),
      {{"secret.txt", "encrypted fixture secret\n"}, {"docs/recovery.md", "encrypted fixture recovery note\n"}},
      std::string_view("glenwick-selftest-codeword-zq9x"),
      true,
  };
  return fixture;
}

// name_ is declared before saved_, so it is initialised first and the lookup reads the member, not
// the moved-from parameter. Keep that order in the class.
EnvVarGuard::EnvVarGuard(std::string name) : name_(std::move(name)), saved_(platform::environment_variable(name_)) {}

EnvVarGuard::~EnvVarGuard() {
  // Nothing could report a failure here; the variable keeps whatever value it has.
  (void)platform::set_environment_variable(name_, saved_);
}

// Walks the expected list, not the target folder: an extra restored file goes unnoticed.
engine_error::Result<void> compare_restored_files(
    const std::filesystem::path& target,
    const std::vector<std::pair<std::string_view, std::string_view>>& expected) {
  for (const auto& [relative, bytes] : expected) {
    std::string restored = QS_TRY(platform::read_whole_file(target / std::string(relative)));
    if (restored != bytes)
      return engine_error::EngineError::message(
          util::fmt("self-test restored bytes differ for {}", relative));
  }
  return engine_error::success();
}

engine_error::Result<restore_reader::RestoreReaderSelfTestCase> run_self_test_case(
    const std::filesystem::path& temp, const SelfTestFixture& fixture) {
  std::filesystem::path repo = temp / util::fmt("{}-repo", fixture.name);
  QS_CHECK(write_fixture_files(repo, *fixture.files));
  restore_reader::RestoreReader reader = QS_TRY(open_repository_checked(repo));
  if (fixture.secret) QS_CHECK(restore_reader::unlock_with_secret(reader, *fixture.secret));
  auto snapshots = QS_TRY(restore_reader::list_snapshots(reader));
  // front() on an empty list is undefined, so this check comes before the id is taken.
  if (snapshots.empty())
    return engine_error::EngineError::message("self-test fixture has no snapshot");
  std::string snapshot_id = snapshots.front().id;
  auto definitions = QS_TRY(restore_reader::list_definitions(reader));
  if (definitions.size() != 1) {
    return engine_error::EngineError::message(util::fmt(
        "self-test expected one restore-reader definition, found {}", definitions.size()));
  }
  auto hits = QS_TRY(restore_reader::search_entries(reader, fixture.query, 10));
  // Problems found in the repository do not end the case, they only make its last field false; an
  // error from the verification itself does end it.
  verify_report::VerifyReport report = QS_TRY(verify_repository(reader, snapshot_id));
  std::filesystem::path target = temp / util::fmt("{}-restore", fixture.name);
  ExtractSummary summary = QS_TRY(extract_item(reader, snapshot_id, "", target));
  QS_CHECK(compare_restored_files(target, fixture.expected));
  return restore_reader::RestoreReaderSelfTestCase{
      std::string(fixture.name), fixture.encrypted,  snapshots.size(),       hits.size(),
      summary.files_written,     summary.bytes_written, !report_has_problems(report),
  };
}

engine_error::Result<restore_reader::RestoreReaderSelfTestReport> run_self_test_fixture() {
  // A fresh private folder: a predictable name in a shared temporary folder could be planted
  // beforehand (as a link or with someone else's files) and would then be restored into.
  std::filesystem::path temp = QS_TRY(platform::make_private_directory(
      platform::temporary_directory(),
      util::fmt("quorrelstone-restore-self-test-{}-", platform::process_id())));
  engine_error::Result<restore_reader::RestoreReaderSelfTestReport> outcome =
      engine_error::EngineError::message("");
  {
    // The guard is made before the variable is set; made after, it would save the test's own value
    // and put that back.
    EnvVarGuard app_data(std::string{k_app_data_variable});
    (void)platform::set_environment_variable(k_app_data_variable, (temp / "app-data").string());
    EnvVarGuard beacon(std::string{k_beacon_variable});
    (void)platform::set_environment_variable(k_beacon_variable, std::string("1"));
    // QS_TRY returns from the enclosing function on an error. Inside a lambda that ends only the
    // lambda, so the guards and the removal of the folder still run.
    outcome = [&]() -> engine_error::Result<restore_reader::RestoreReaderSelfTestReport> {
      restore_reader::RestoreReaderSelfTestCase plain =
          QS_TRY(run_self_test_case(temp, plain_fixture()));
      restore_reader::RestoreReaderSelfTestCase encrypted =
          QS_TRY(run_self_test_case(temp, encrypted_fixture()));
      // The run's flag needs both verifications: plain true and encrypted false gives false, yet
      // the report is still returned as a success.
      return restore_reader::RestoreReaderSelfTestReport{
          "Quorrelstone standalone restore-reader self-test fixture",
          "Quorrelstone Restore Reader",
          std::string(util::k_product_version),
          "windows",
          "x86_64",
          plain.verify_complete && encrypted.verify_complete,
          2,
          {plain, encrypted},
      };
    }();
    // The guards put the beacon variable back first, then the application data folder.
  }
  platform::remove_tree(temp);
  return outcome;
}

}  // namespace qs::cli
