// command_checks: what the commands and the built-in self-test check alike, so that the self-test
// runs the very checks a command does: the open of a repository with its format version checked,
// and the judgement of a verification report.
//
// Runs on the main thread.
#pragma once

#include <filesystem>

#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"
#include "verify_report/verify_report.h"

namespace qs::cli {

// Opens the repository and refuses a format newer than this reader supports.
engine_error::Result<restore_reader::RestoreReader> open_repository_checked(
    const std::filesystem::path& repo);

// True when a verification found a problem: missing, corrupt or unreadable objects, snapshots,
// blobs or packs, image-chain issues, or an incomplete run. Orphans and notes do not count.
bool report_has_problems(const verify_report::VerifyReport& report);

}  // namespace qs::cli
