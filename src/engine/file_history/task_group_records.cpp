/*
 * Describes to the json library how task groups and their tasks are read, one record table per
 * struct. The deserialize functions read one record each through json::read_one and leave the
 * texts unnormalised.
 */
#include "file_history/task_group_records.h"

namespace qs::file_history::plan_records {

using json::field;
using json::Presence;

const json::RecordDef<TaskGroupTask>& json_record_def(const TaskGroupTask*) {
  using T = TaskGroupTask;
  // Built once on the first call. Only definition_id is required here; enabled starts as true in
  // the struct.
  static const json::RecordDef<T> def{"TaskGroupTask", json::Strictness::lenient, {
      field<&T::definition_id>("definition_id", Presence::required),
      field<&T::enabled>("enabled", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<TaskGroupDefinition>& json_record_def(const TaskGroupDefinition*) {
  using G = TaskGroupDefinition;
  // Records can also come as arrays, so the order of the fields matters and should be kept. The
  // struct's own initialisers are enabled, stop_on_failure and an empty task list.
  static const json::RecordDef<G> def{"TaskGroupDefinition", json::Strictness::lenient, {
      field<&G::id>("id", Presence::required),
      field<&G::name>("name", Presence::required),
      field<&G::enabled>("enabled", Presence::defaulted),
      field<&G::failure_policy>("failure_policy", Presence::defaulted),
      field<&G::tasks>("tasks", Presence::defaulted),
      // May be left out of an object, but must stand (null for absent) in an array.
      field<&G::updated_at>("updated_at", Presence::optional),
  }};
  return def;
}

engine_error::Result<TaskGroupDefinition> deserialize_task_group_definition(json::Reader& r) {
  return json::read_one<TaskGroupDefinition>(r);
}
engine_error::Result<TaskGroupTask> deserialize_task_group_task(json::Reader& r) {
  return json::read_one<TaskGroupTask>(r);
}

}  // namespace qs::file_history::plan_records
