/*
 * Finds the newest restore drill recorded for a destination in the history file. Each lookup reads
 * the file afresh, normalises the entries so that newer ones come first, and returns the first
 * match. The lookup relies on that order, so a history that skipped normalisation could yield an
 * older drill.
 */
#include "status_beacon/restore_drill.h"

#include <algorithm>

#include "destination_kind/verification_identity.h"
#include "platform/platform.h"
#include "settings_io/settings_io.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::status_beacon::restore_drill {

namespace {

constexpr size_t k_max_entries = 512;

// The identity key stands for the destination when there is one, otherwise its description does.
const std::string& match_key(const settings::settings_records::RestoreDrillRecord& r) {
  return r.dest_key ? *r.dest_key : r.dest;
}

}  // namespace

engine_error::Result<std::filesystem::path> restore_drill_history_path() {
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  return folder / settings::settings_records::k_restore_drill_history_file_name;
}

engine_error::Result<settings::settings_records::RestoreDrillHistory> load_restore_drill_history(
    const std::filesystem::path& path) {
  // A missing file is a normal state and gives an empty history; other errors go up, so the caller
  // can tell "no drill" from "could not look".
  auto st = platform::stat_path(path);
  if (!st.ok()) {
    if (st.error().is_io_not_found()) return settings::settings_records::RestoreDrillHistory{};
    return st.error();
  }
  // Refuses an oversized file before reading it. The read below is given the same limit, because
  // the file may grow after this check.
  if (st->size > settings::settings_records::k_restore_drill_history_limit) {
    return engine_error::EngineError::message(
        util::fmt("restore-drill history exceeds {} bytes",
                  settings::settings_records::k_restore_drill_history_limit));
  }
  // Read as the settings documents are: a FIFO or device planted in its place is refused at once
  // instead of blocking the beacon update for ever.
  std::vector<uint8_t> bytes = QS_TRY(settings_io::read_regular_file_bounded(
      path, "restore-drill history", settings::settings_records::k_restore_drill_history_limit));
  settings::settings_records::RestoreDrillHistory history =
      QS_TRY(settings::settings_records::parse_restore_drill_history_bytes(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  normalize_restore_drill_history(history);
  return history;
}

// The order of steps matters: trimming first lets blank entries be recognised, and sorting before
// the cut makes the 512 kept entries the newest ones.
void normalize_restore_drill_history(settings::settings_records::RestoreDrillHistory& history) {
  auto& entries = history.entries;
  for (auto& e : entries) e.dest = std::string(util::text::trim(e.dest));
  std::erase_if(entries, [](const auto& e) { return e.dest.empty(); });
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.tested_at != b.tested_at) return a.tested_at > b.tested_at;
    return match_key(a) < match_key(b);
  });
  std::vector<settings::settings_records::RestoreDrillRecord> kept;
  kept.reserve(std::min(entries.size(), k_max_entries));
  for (auto& e : entries) {
    // Compares with the last kept entry only. Drills A at 3, A at 2 and B at 1 become A at 3 and B
    // at 1; with A at 3, B at 2 and A at 1 all three stay, and a lookup of A still meets the one
    // at 3 first.
    if (!kept.empty() && match_key(kept.back()) == match_key(e)) continue;
    if (kept.size() == k_max_entries) break;
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

engine_error::Result<std::optional<settings::settings_records::RestoreDrillRecord>>
find_restore_drill(const destination_kind::Destination& destination) {
  std::string key =
      destination_kind::verification_identity::compute_destination_identity_key(destination);
  std::string description = destination_kind::describe_destination(destination);
  std::filesystem::path path = QS_TRY(restore_drill_history_path());
  settings::settings_records::RestoreDrillHistory history =
      QS_TRY(load_restore_drill_history(path));
  for (const auto& e : history.entries) {
    if (e.dest_key && *e.dest_key == key) return std::optional(e);
  }
  // The fallback is for local folders alone and looks only at entries without a key, so an entry
  // whose key names another destination can't match by its description.
  if (std::holds_alternative<destination_kind::LocalDestination>(destination.value)) {
    // A view into `description`, which must outlive the loop.
    std::string_view wanted = util::text::trim(description);
    for (const auto& e : history.entries) {
      if (!e.dest_key && util::text::trim(e.dest) == wanted) return std::optional(e);
    }
  }
  return std::optional<settings::settings_records::RestoreDrillRecord>();
}

}  // namespace qs::status_beacon::restore_drill
