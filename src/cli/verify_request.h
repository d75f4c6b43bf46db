// The `verify` command on an opened reader: the front end's request in front of the verification
// driver. It sits with the program because it is the one caller that joins the reader's requests
// and the verification engine; the engine below knows nothing of it. Runs on the caller's thread.
#pragma once

#include <optional>
#include <string>

#include "engine_error/result.h"
#include "progress.h"
#include "restore_reader/restore_reader.h"
#include "verify_report/verify_report.h"

namespace qs::cli {

// Checks the lock and the named snapshot, then verifies the whole repository in full mode with
// the status updates switched off.
// `progress`, when given, is told each step and the work of the counted ones.
engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, const std::optional<std::string>& snapshot_id,
    ProgressLine* progress = nullptr);

}  // namespace qs::cli
