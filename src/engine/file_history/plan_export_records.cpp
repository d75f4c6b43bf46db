/*
 * Ties the export document to the shared JSON code through one field table, which the parse, read
 * and write functions here all rely on.
 */
#include "file_history/plan_export_records.h"

namespace qs::file_history::plan_records {

using json::field;
using json::Presence;

// The pointer only selects the overload by its type and is not read; the table is built once, on
// the first call.
const json::RecordDef<FileHistoryDefinitionFile>& json_record_def(const FileHistoryDefinitionFile*) {
  using F = FileHistoryDefinitionFile;
  static const json::RecordDef<F> def{"FileHistoryDefinitionFile", json::Strictness::lenient, {
      field<&F::format>("format", Presence::required),
      field<&F::version>("version", Presence::required),
      field<&F::exported_at>("exported_at", Presence::required),
      field<&F::definition>("definition", Presence::required),
  }};
  return def;
}

engine_error::Result<FileHistoryDefinitionFile> parse_file_history_definition_file(
    std::string_view bytes) {
  return json::parse_document<FileHistoryDefinitionFile>(bytes);
}

engine_error::Result<FileHistoryDefinitionFile> deserialize_file_history_definition_file(
    json::Reader& r) {
  return json::read_one<FileHistoryDefinitionFile>(r);
}

void serialize_file_history_definition_file(std::string& out, const FileHistoryDefinitionFile& f) {
  // Appends, so text already in `out` stays in front of the document.
  out += json::to_json(f, json::Layout::pretty);
}

}  // namespace qs::file_history::plan_records
