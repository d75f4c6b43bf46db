// The export form of a backup plan, as the recovery kit keeps it in the repository: everything
// that belongs to one computer or one moment (source paths, local and disk-image destinations,
// mount and key paths, credentials references, hooks, chains, proof reports, the time stamp,
// absolute-looking exclusion patterns) removed, and the rest normalised. Pure functions apart
// from the clock read by build_definition_export; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file_history/plan_export_records.h"

namespace qs::file_history {

plan_records::FileHistoryDefinition scrub_definition_for_export(plan_records::FileHistoryDefinition d);
std::optional<destination_kind::Destination> export_destination(destination_kind::Destination d);
// Removes entries whose trimmed text begins with "/", "\" or "~" or has ":" as its second byte.
void drop_absolute_patterns(std::vector<std::string>& patterns);
plan_records::FileHistoryDefinitionFile build_definition_export(
    plan_records::FileHistoryDefinition d);

}  // namespace qs::file_history
