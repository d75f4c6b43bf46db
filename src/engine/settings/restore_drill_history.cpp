/*
 * Reads the restore-drill history from an open file or from memory. Both entry points wrap their
 * input in a stream and give it to the same document parser, so the two tables below decide what
 * either accepts.
 */
#include "settings/restore_drill_history.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<RestoreDrillRecord>& json_record_def(const RestoreDrillRecord*) {
  static const json::RecordDef<RestoreDrillRecord> def{"RestoreDrillRecord", Strictness::strict, {
      field<&RestoreDrillRecord::dest_key>("dest_key", Presence::optional),
      field<&RestoreDrillRecord::dest>("dest", Presence::required),
      field<&RestoreDrillRecord::tested_at>("tested_at", Presence::required),
      field<&RestoreDrillRecord::passed>("passed", Presence::required),
      field<&RestoreDrillRecord::sample_count>("sample_count", Presence::required),
      field<&RestoreDrillRecord::bytes>("bytes", Presence::required),
      field<&RestoreDrillRecord::location>("location", Presence::defaulted_optional),
      field<&RestoreDrillRecord::detail>("detail", Presence::defaulted_optional),
  }};
  return def;
}

const json::RecordDef<RestoreDrillHistory>& json_record_def(const RestoreDrillHistory*) {
  // Neither member is required, so the document `{}` reads as a history with no entries and no
  // update time.
  static const json::RecordDef<RestoreDrillHistory> def{"RestoreDrillHistory", Strictness::strict, {
      field<&RestoreDrillHistory::entries>("entries", Presence::defaulted),
      field<&RestoreDrillHistory::updated_at>("updated_at", Presence::optional),
  }};
  return def;
}

// Takes the handle by value, so the caller gives up ownership and must not expect to read from it
// afterwards.
engine_error::Result<RestoreDrillHistory> parse_restore_drill_history_file(platform::Fd file) {
  // The callback refers to `file` rather than owning it, so the stream is usable only while the
  // handle is open. The parse therefore has to finish before the reset below; the result holds its
  // own strings and outlives both.
  json::CallbackStream stream(
      [&file](uint8_t* buf, size_t n) { return platform::read(file, std::span<uint8_t>(buf, n)); });
  auto result = json::parse_document<RestoreDrillHistory>(stream);
  file.reset();
  return result;
}

engine_error::Result<RestoreDrillHistory> parse_restore_drill_history_bytes(
    std::string_view bytes) {
  // The stream reads the caller's bytes, which need to last only until this call returns, as the
  // parsed history keeps its own strings.
  json::MemoryStream stream(bytes);
  return json::parse_document<RestoreDrillHistory>(stream);
}

}  // namespace qs::settings::settings_records
