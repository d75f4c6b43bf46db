// The built-in self-test: writes the two fixture repositories (one plain, one encrypted) into a
// fresh temporary folder, runs on each the operations the commands use (open with the version
// check, unlock, list, search, verify, extract, compare the restored bytes) and returns the
// report. It points the application data folder at the temporary folder and switches the status
// beacon off for the run, and puts both variables and the folder back afterwards, also after a
// failure. Runs on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error/result.h"
#include "restore_reader/self_test_report.h"
#include "fixture_data.h"

namespace qs::cli {

struct SelfTestFixture {
  std::string_view name;
  std::string_view query;
  const std::vector<fixture_data::FixtureFile>* files = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> expected;  // relative path, bytes
  std::optional<std::string_view> secret;
  bool encrypted = false;
};

const SelfTestFixture& plain_fixture();
const SelfTestFixture& encrypted_fixture();

// Saves one environment variable's value (or its absence) and puts it back when dropped.
class EnvVarGuard {
 public:
  explicit EnvVarGuard(std::string name);
  ~EnvVarGuard();
  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

engine_error::Result<restore_reader::RestoreReaderSelfTestReport> run_self_test_fixture();
engine_error::Result<restore_reader::RestoreReaderSelfTestCase> run_self_test_case(
    const std::filesystem::path& temp, const SelfTestFixture& fixture);
engine_error::Result<void> compare_restored_files(
    const std::filesystem::path& target,
    const std::vector<std::pair<std::string_view, std::string_view>>& expected);

}  // namespace qs::cli
