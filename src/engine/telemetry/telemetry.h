// telemetry: the events the restore engine reports to the desktop application's telemetry.
//
// This program carries no telemetry sender, no install id and no settings store of its own, and
// telemetry is off unless the desktop application's settings switch it on with a valid install
// id. The entry therefore sends nothing: it exists so that the restore driver calls it at the one
// point where a completed restore is reported, and so that a sender can be put behind it without
// touching the driver. Callers neither wait for it nor read a result.
#pragma once

#include <optional>
#include <string>

namespace qs::telemetry {

enum class TelemetryEventKind { restore_completed };

// Sends nothing (see above); never blocks and never fails.
void send_event_in_background(TelemetryEventKind kind, const std::optional<std::string>& error_category);

}  // namespace qs::telemetry
