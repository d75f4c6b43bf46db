// The restore-drill history the desktop application keeps in "restore-drill-history.json": one
// `RestoreDrillRecord` per trial restore it ran. Strict records (an unknown key fails the read);
// texts are taken exactly as written. Read only: nothing here writes the file. The caller
// bounds the file's size before it opens it; the reader streams the open file and closes it.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "platform/platform.h"

namespace qs::settings::settings_records {

inline constexpr std::string_view k_restore_drill_history_file_name = "restore-drill-history.json";
inline constexpr uint64_t k_restore_drill_history_limit = 4'194'304;

struct RestoreDrillRecord {
  std::optional<std::string> dest_key;
  std::string dest;
  std::string tested_at;
  bool passed = false;
  uint64_t sample_count = 0;
  uint64_t bytes = 0;
  std::optional<std::string> location;
  std::optional<std::string> detail;

  bool operator==(const RestoreDrillRecord&) const = default;
};

struct RestoreDrillHistory {
  std::vector<RestoreDrillRecord> entries;
  std::optional<std::string> updated_at;

  bool operator==(const RestoreDrillHistory&) const = default;
};

const json::RecordDef<RestoreDrillRecord>& json_record_def(const RestoreDrillRecord*);
const json::RecordDef<RestoreDrillHistory>& json_record_def(const RestoreDrillHistory*);

// The history in the open file, or the JSON reader's error (read failures included). The file
// is closed before the call returns, on every path.
engine_error::Result<RestoreDrillHistory> parse_restore_drill_history_file(platform::Fd file);
// The same over bytes already in memory.
engine_error::Result<RestoreDrillHistory> parse_restore_drill_history_bytes(std::string_view bytes);

}  // namespace qs::settings::settings_records
