// The normalisation of the settings document's task groups: unique slugged ids, names, and tasks
// that name existing plans. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_history/plan_record.h"
#include "file_history/task_group_records.h"

namespace qs::file_history::task_groups {

// Ids made slugs unique within the list (else "task-group-<n>"), blank names "Backup group",
// tasks reduced to distinct slugged plan ids and switched off when no plan has that id.
void normalize_task_groups(std::vector<plan_records::TaskGroupDefinition>& groups,
                           const std::vector<plan_records::FileHistoryDefinition>& definitions);
// Trimmed, ASCII lower-cased; letters, digits, "_" and "-" kept, each ASCII blank one "-", all
// else dropped; no "-" at either end. Absent when nothing is left.
std::optional<std::string> task_group_slug(std::string_view text);

}  // namespace qs::file_history::task_groups
