// The hooks and the task chain of a backup plan: `BackupHookCommand` (a command run before or
// after a backup), `BackupHooksConfig` (the two of them) and `FileHistoryTaskChainConfig`
// (plans run before and after this one). No key is required in any of the three; the chain's
// identifiers are kept as read (the plan normaliser cleans them). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::plan_records {

struct BackupHookCommand {
  bool enabled = false;
  std::string command;
  std::vector<std::string> args;
  uint64_t timeout_seconds = 300;

  bool operator==(const BackupHookCommand&) const = default;
};

struct BackupHooksConfig {
  BackupHookCommand pre_backup;
  BackupHookCommand post_backup;

  bool operator==(const BackupHooksConfig&) const = default;
};

struct FileHistoryTaskChainConfig {
  std::vector<std::string> run_before_definition_ids;
  std::vector<std::string> run_after_definition_ids;
  bool run_after_on_failure = false;

  bool operator==(const FileHistoryTaskChainConfig&) const = default;
};

const json::RecordDef<BackupHookCommand>& json_record_def(const BackupHookCommand*);
const json::RecordDef<BackupHooksConfig>& json_record_def(const BackupHooksConfig*);
const json::RecordDef<FileHistoryTaskChainConfig>& json_record_def(
    const FileHistoryTaskChainConfig*);

[[nodiscard]] engine_error::Result<BackupHookCommand> deserialize_backup_hook_command(
    json::Reader& r);
[[nodiscard]] engine_error::Result<BackupHooksConfig> deserialize_backup_hooks_config(
    json::Reader& r);
[[nodiscard]] engine_error::Result<FileHistoryTaskChainConfig> deserialize_task_chain_config(
    json::Reader& r);
void serialize_backup_hook_command(json::Writer& w, const BackupHookCommand& c);
void serialize_backup_hooks_config(json::Writer& w, const BackupHooksConfig& c);
void serialize_task_chain_config(json::Writer& w, const FileHistoryTaskChainConfig& c);

}  // namespace qs::records::plan_records
