/*
 * Describes one task-group run as a JSON record and offers two uses of that single table: reading
 * a whole entry, and looking up the position of a key. Because both go through the same
 * definition, they cannot disagree about which keys are known.
 */
#include "settings/task_group_runs.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<TaskGroupRunHistoryEntry>& json_record_def(const TaskGroupRunHistoryEntry*) {
  using E = TaskGroupRunHistoryEntry;
  // The order of the rows matters as well as their content, since a key's position here is what
  // the lookup below returns. The four task counts name a codec of their own, while
  // `files_changed` and `bytes_changed` use the default one although the member type is the same.
  static const json::RecordDef<E> def{"TaskGroupRunHistoryEntry", Strictness::lenient, {
      field<&E::id>("id", Presence::required),
      field<&E::group_id>("group_id", Presence::required),
      field<&E::group_name>("group_name", Presence::required),
      field<&E::started_at>("started_at", Presence::required),
      field<&E::completed_at>("completed_at", Presence::required),
      field<&E::task_count, json::UsizeCodec>("task_count", Presence::required),
      field<&E::succeeded, json::UsizeCodec>("succeeded", Presence::required),
      field<&E::failed, json::UsizeCodec>("failed", Presence::required),
      field<&E::skipped, json::UsizeCodec>("skipped", Presence::required),
      field<&E::passed>("passed", Presence::required),
      field<&E::files_changed>("files_changed", Presence::required),
      field<&E::bytes_changed>("bytes_changed", Presence::required),
      field<&E::snapshot_ids>("snapshot_ids", Presence::required),
      field<&E::warnings>("warnings", Presence::required),
      field<&E::summary>("summary", Presence::required),
  }};
  return def;
}

engine_error::Result<TaskGroupRunHistoryEntry> deserialize_task_group_run_history_entry(
    json::Reader& r) {
  return json::read_one<TaskGroupRunHistoryEntry>(r);
}

int match_task_group_run_history_field(std::string_view key) {
  // The typed null only picks the overload and is never dereferenced. "id" gives 0 and "summary"
  // gives 14.
  return json_record_def(static_cast<const TaskGroupRunHistoryEntry*>(nullptr)).find(key);
}

}  // namespace qs::settings::settings_records
