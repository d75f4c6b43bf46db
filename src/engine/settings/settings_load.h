// Loading the desktop application's settings document for a feature that needs it (the restore
// engine's original-location guard, the telemetry gate after a restore, the status beacon and
// its hub heartbeat), and bringing what was read into its canonical form.
//
// Every load reads "settings.json" anew: nothing is cached, nothing is ever written back, and no
// lock is taken (the desktop application publishes the file by renaming a complete one into
// place). A missing file yields the default document; a file that the bounded read refuses (too
// large, not one regular file, changing while read) or that does not parse ends the load with
// that error, and the file stays exactly as it was for inspection. Normalisation never fails:
// every value is brought into range, ids are made unique, the active selections point at items
// that exist, and the legacy single-plan fields agree with the active plan.
//
// No shared state; loads from several threads are independent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "settings/app_settings.h"

namespace qs::settings {

using settings_records::AppSettings;

// The document at settings_io::settings_file_path(), loaded as load_app_settings_from does; an
// error of the folder's resolution is returned unchanged.
[[nodiscard]] engine_error::Result<AppSettings> load_app_settings();
// Nothing at the path: the default document as built, not normalised. Something there (a link,
// folder or special file included): the typed read with the label "app settings" and the limit
// of 8,388,608 bytes, then normalisation.
[[nodiscard]] engine_error::Result<AppSettings> load_app_settings_from(
    const std::filesystem::path& path);

// The canonical form of a document read from a file, changed in place.
void normalize_app_settings(AppSettings& s);

// Newest first (greater `completed_at`, then greater `started_at`, then smaller `id`, compared
// byte for byte; stable), cut to the fifty newest.
void trim_task_group_run_history(std::vector<settings_records::TaskGroupRunHistoryEntry>& history);
inline constexpr size_t k_task_group_run_history_limit = 50;

// The active plan's id as a plan id derived from the recorded text when a plan has it, else the
// first plan's id; absent when there is no plan.
std::optional<std::string> resolve_active_definition_id(const AppSettings& s);
// The same for the clone plans, with the clone identifier rule.
std::optional<std::string> resolve_active_clone_definition_id(const AppSettings& s);

}  // namespace qs::settings
