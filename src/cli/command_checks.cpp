#include "command_checks.h"

#include <string_view>

#include "restore_reader/repo_config.h"
#include "util/format.h"

namespace qs::cli {

namespace {

namespace msg {
constexpr std::string_view newer_format =
    "repository format v{} is newer than this Quorrelstone reader supports; install a newer Quorrelstone reader";
}  // namespace msg

}  // namespace

engine_error::Result<restore_reader::RestoreReader> open_repository_checked(
    const std::filesystem::path& repo) {
  restore_reader::RestoreReader reader = QS_TRY(restore_reader::open_repository(repo));
  records::repo_records::RepoConfig fresh = QS_TRY(restore_reader::revalidate_identity(reader));
  if (fresh.version > restore_reader::repo_config::k_reader_repo_version)
    return engine_error::EngineError::message(util::fmt(msg::newer_format, fresh.version));
  return reader;
}

bool report_has_problems(const verify_report::VerifyReport& report) {
  return verify_report::has_failures(report) || report.verification_incomplete;
}

}  // namespace qs::cli
