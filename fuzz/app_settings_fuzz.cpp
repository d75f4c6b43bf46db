// Reads arbitrary bytes as the desktop application's settings document and normalises it.
// Oracles: bytes in memory and the same bytes streamed in small chunks give the same outcome;
// normalising a document that reads is idempotent and keeps the active selections pointing at
// plans that exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "settings/settings_load.h"

namespace {

using namespace qs;
using settings::settings_records::AppSettings;

std::string outcome_text(const engine_error::Result<AppSettings>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto in_memory = settings::settings_records::parse_app_settings_json(doc);
  json::MemoryStream stream(doc);
  auto streamed = json::parse_document<AppSettings>(stream, 3);
  if (outcome_text(in_memory) != outcome_text(streamed)) std::abort();
  if (!in_memory.ok()) return 0;

  AppSettings once = std::move(in_memory).value();
  settings::normalize_app_settings(once);
  AppSettings twice = once;
  settings::normalize_app_settings(twice);
  if (!(once == twice)) std::abort();
  if (once.file_history_definitions.empty() || !once.active_definition_id) std::abort();
  if (once.task_group_run_history.size() > settings::k_task_group_run_history_limit) std::abort();
  return 0;
}
