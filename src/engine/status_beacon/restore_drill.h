// The restore drills of the settings' "restore-drill-history.json": where it lies, its bounded
// and normalised read, and the newest drill of a destination, for the recovery posture.
//
// The file is read without a lock; the desktop application writes it. Runs on the caller's
// thread; no shared state.
#pragma once

#include <filesystem>
#include <optional>

#include "destination_kind/destination.h"
#include "engine_error/result.h"
#include "settings/restore_drill_history.h"

namespace qs::status_beacon::restore_drill {

[[nodiscard]] engine_error::Result<std::filesystem::path> restore_drill_history_path();
// Missing file: an empty history. Over 4 MiB: "restore-drill history exceeds 4194304 bytes".
[[nodiscard]] engine_error::Result<settings::settings_records::RestoreDrillHistory>
load_restore_drill_history(const std::filesystem::path& path);
// Trims `dest`, drops blank ones, sorts newest first (ties by match key), drops repeats of a
// match key directly after one another, keeps 512 entries.
void normalize_restore_drill_history(settings::settings_records::RestoreDrillHistory& history);
// The newest drill of this destination: by identity key, or for a local folder by its
// description among entries without a key.
[[nodiscard]] engine_error::Result<std::optional<settings::settings_records::RestoreDrillRecord>>
find_restore_drill(const destination_kind::Destination& destination);

}  // namespace qs::status_beacon::restore_drill
