// One run of a task group as the settings document's `task_group_run_history` records it:
// `TaskGroupRunHistoryEntry`, fifteen required members taken exactly as written (no time is
// parsed, no count checked against another). Lenient: other keys are skipped. Read only; plain
// values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::settings::settings_records {

struct TaskGroupRunHistoryEntry {
  std::string id;
  std::string group_id;
  std::string group_name;
  std::string started_at;
  std::string completed_at;
  uint64_t task_count = 0;  // the four task counts are machine-word counts ("usize")
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  bool passed = false;
  uint64_t files_changed = 0;
  uint64_t bytes_changed = 0;
  std::vector<std::string> snapshot_ids;
  std::vector<std::string> warnings;
  std::string summary;

  bool operator==(const TaskGroupRunHistoryEntry&) const = default;
};

const json::RecordDef<TaskGroupRunHistoryEntry>& json_record_def(const TaskGroupRunHistoryEntry*);

[[nodiscard]] engine_error::Result<TaskGroupRunHistoryEntry>
deserialize_task_group_run_history_entry(json::Reader& r);
// The position 0 to 14 of a key, or -1: skip the key with its value.
int match_task_group_run_history_field(std::string_view key);

}  // namespace qs::settings::settings_records
