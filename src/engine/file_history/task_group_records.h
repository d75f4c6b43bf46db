// Task groups of the settings document: a `TaskGroupDefinition` bundles backup plans, each named
// by a `TaskGroupTask`, into one named unit with a failure policy. Lenient records, read only
// (nothing writes them); texts are held as read until task_groups::normalize_task_groups
// (file_history/task_groups.h) runs.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"
#include "file_history/plan_record.h"

namespace qs::file_history::plan_records {

struct TaskGroupTask {
  std::string definition_id;
  bool enabled = true;

  bool operator==(const TaskGroupTask&) const = default;
};

struct TaskGroupDefinition {
  std::string id;
  std::string name;
  bool enabled = true;
  records::plan_records::TaskGroupFailurePolicy failure_policy =
      records::plan_records::TaskGroupFailurePolicy::stop_on_failure;
  std::vector<TaskGroupTask> tasks;
  std::optional<std::string> updated_at;

  bool operator==(const TaskGroupDefinition&) const = default;
};

const json::RecordDef<TaskGroupTask>& json_record_def(const TaskGroupTask*);
const json::RecordDef<TaskGroupDefinition>& json_record_def(const TaskGroupDefinition*);

[[nodiscard]] engine_error::Result<TaskGroupDefinition> deserialize_task_group_definition(
    json::Reader& r);
[[nodiscard]] engine_error::Result<TaskGroupTask> deserialize_task_group_task(json::Reader& r);

}  // namespace qs::file_history::plan_records
