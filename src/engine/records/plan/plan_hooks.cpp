/*
 * Describes the hook command, the pair of hooks and the task chain as JSON member tables, and
 * passes each read and write on to the shared codec. The pair's table names only its two members;
 * what a command holds comes from the BackupHookCommand table, so a change there reaches both
 * hooks.
 */
#include "records/plan/plan_hooks.h"

namespace qs::records::plan_records {

using json::field;
using json::Presence;

const json::RecordDef<BackupHookCommand>& json_record_def(const BackupHookCommand*) {
  using C = BackupHookCommand;
  // With no key required, `{}` reads as a disabled hook with an empty command, no arguments and a
  // timeout of 300 seconds, the struct's initial values.
  static const json::RecordDef<C> def{"BackupHookCommand", json::Strictness::lenient, {
      field<&C::enabled>("enabled", Presence::defaulted),
      field<&C::command>("command", Presence::defaulted),
      field<&C::args>("args", Presence::defaulted),
      field<&C::timeout_seconds>("timeout_seconds", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<BackupHooksConfig>& json_record_def(const BackupHooksConfig*) {
  using C = BackupHooksConfig;
  // A document that holds only "pre_backup" leaves the other hook in its initial, disabled state.
  static const json::RecordDef<C> def{"BackupHooksConfig", json::Strictness::lenient, {
      field<&C::pre_backup>("pre_backup", Presence::defaulted),
      field<&C::post_backup>("post_backup", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<FileHistoryTaskChainConfig>& json_record_def(
    const FileHistoryTaskChainConfig*) {
  using C = FileHistoryTaskChainConfig;
  // Missing lists stay empty and `run_after_on_failure` stays false. No row looks for blank or
  // repeated identifiers.
  static const json::RecordDef<C> def{"FileHistoryTaskChainConfig", json::Strictness::lenient, {
      field<&C::run_before_definition_ids>("run_before_definition_ids", Presence::defaulted),
      field<&C::run_after_definition_ids>("run_after_definition_ids", Presence::defaulted),
      field<&C::run_after_on_failure>("run_after_on_failure", Presence::defaulted),
  }};
  return def;
}

engine_error::Result<BackupHookCommand> deserialize_backup_hook_command(json::Reader& r) {
  return json::read_one<BackupHookCommand>(r);
}
engine_error::Result<BackupHooksConfig> deserialize_backup_hooks_config(json::Reader& r) {
  return json::read_one<BackupHooksConfig>(r);
}
engine_error::Result<FileHistoryTaskChainConfig> deserialize_task_chain_config(json::Reader& r) {
  return json::read_one<FileHistoryTaskChainConfig>(r);
}
void serialize_backup_hook_command(json::Writer& w, const BackupHookCommand& c) {
  json::Codec<BackupHookCommand>::write(w, c);
}
void serialize_backup_hooks_config(json::Writer& w, const BackupHooksConfig& c) {
  json::Codec<BackupHooksConfig>::write(w, c);
}
void serialize_task_chain_config(json::Writer& w, const FileHistoryTaskChainConfig& c) {
  json::Codec<FileHistoryTaskChainConfig>::write(w, c);
}

}  // namespace qs::records::plan_records
