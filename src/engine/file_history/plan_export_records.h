// The backup-plan export document (`FileHistoryDefinitionFile`): a format id, a version, the
// time of the export and one plan. The reader takes every value as written (the recovery kit
// judges the format id); the writer puts out the pretty layout with no line break after the
// closing brace. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"
#include "file_history/plan_record.h"

namespace qs::file_history::plan_records {

inline constexpr std::string_view k_definition_export_format =
    "com.quorrelstone.file-history-definition";
inline constexpr uint32_t k_definition_export_version = 1;

struct FileHistoryDefinitionFile {
  std::string format;
  uint32_t version = 0;
  std::string exported_at;
  FileHistoryDefinition definition;

  bool operator==(const FileHistoryDefinitionFile&) const = default;
};

const json::RecordDef<FileHistoryDefinitionFile>& json_record_def(const FileHistoryDefinitionFile*);

[[nodiscard]] engine_error::Result<FileHistoryDefinitionFile> parse_file_history_definition_file(
    std::string_view bytes);
[[nodiscard]] engine_error::Result<FileHistoryDefinitionFile>
deserialize_file_history_definition_file(json::Reader& r);
void serialize_file_history_definition_file(std::string& out, const FileHistoryDefinitionFile& f);

}  // namespace qs::file_history::plan_records
