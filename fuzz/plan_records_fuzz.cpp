// Reads arbitrary bytes as a backup plan and normalises it. Oracles: bytes in memory and the
// same bytes streamed in small chunks give the same outcome; a plan that reads writes back, in
// both layouts, to text that reads to an equal plan; normalising is idempotent and its result
// also survives the write-and-read round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "file_history/plan_normalize.h"
#include "json/record.h"
#include "file_history/plan_record.h"

namespace {

using namespace qs;
using file_history::plan_records::FileHistoryDefinition;

std::string outcome_text(const engine_error::Result<FileHistoryDefinition>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

void round_trip(const FileHistoryDefinition& d) {
  std::string compact;
  file_history::plan_records::serialize_file_history_definition(compact, d);
  std::string pretty;
  file_history::plan_records::serialize_file_history_definition_pretty(pretty, d);
  for (const std::string& text : {compact, pretty}) {
    auto again = file_history::plan_records::parse_file_history_definition_json(text);
    if (!again.ok() || !(*again == d)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto in_memory = file_history::plan_records::parse_file_history_definition_json(doc);
  json::MemoryStream stream(doc);
  auto streamed = json::parse_document<FileHistoryDefinition>(stream, 3);
  if (outcome_text(in_memory) != outcome_text(streamed)) std::abort();
  if (!in_memory.ok()) return 0;
  round_trip(*in_memory);

  std::vector<FileHistoryDefinition> list{*in_memory, *in_memory};
  file_history::normalize_definition_list(list);
  auto again = list;
  file_history::normalize_definition_list(again);
  if (!(again == list)) std::abort();
  if (list[0].id == list[1].id) std::abort();
  for (const auto& d : list) round_trip(d);
  return 0;
}
