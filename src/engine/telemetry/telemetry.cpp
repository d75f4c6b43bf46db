#include "telemetry/telemetry.h"

namespace qs::telemetry {

void send_event_in_background(TelemetryEventKind, const std::optional<std::string>&) {
  // Deliberately empty: this reader has no telemetry sender, so no event leaves the computer.
}

}  // namespace qs::telemetry
