// The normalisation of a plan's hook commands: texts trimmed, blank arguments dropped, the
// time-out kept between 1 and 3600 seconds (0 meaning the 300-second default). Pure functions;
// any thread.
#pragma once

#include <string>

#include "records/plan/plan_hooks.h"

namespace qs::file_history::backup_hooks {

records::plan_records::BackupHookCommand normalize_hook_command(
    records::plan_records::BackupHookCommand c);
// The text between its first and last character that is not Unicode white space.
std::string trim_in_place(std::string s);

}  // namespace qs::file_history::backup_hooks
