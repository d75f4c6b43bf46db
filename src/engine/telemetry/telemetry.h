// telemetry: one small anonymous JSON event posted to the product maker's telemetry endpoint
// when an operation of the engine completes, and only when the user has switched telemetry on
// in the desktop application's settings with a valid install id.
//
// The event holds the schema, the install id, the program's version, the platform, what
// happened and whether it succeeded: no machine name, user name, path, repository identity,
// time or size. The caller's thread only reads the settings and builds the event; the post runs
// on a detached thread of its own with a client of its own, and its failure ends in one line
// "[telemetry] event send failed: ..." on the standard error. Nothing is retried, queued or
// stored, and the triggering operation is never delayed, changed or failed. The process does
// not wait for sender threads; an event still in flight at exit is lost without a message.
//
// Thread safety: every function may run on any thread; events share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "util/version.h"

namespace qs::telemetry {

enum class TelemetryEventKind {
  app_open,
  backup_completed,
  restore_completed,
  verify_completed,
  image_capture_completed,
  failure,
};

inline constexpr std::string_view k_schema = "com.quorrelstone.telemetry.v2";
inline constexpr std::string_view k_app_version = util::k_product_version;
inline constexpr std::string_view k_os = "windows";
inline constexpr std::string_view k_arch = "x86_64";
// The fixed endpoint, built into the program; nothing in a shipped build changes it.
inline constexpr std::string_view k_endpoint = "https://telemetry.quorrelstone.com/event";

struct TelemetryEvent {
  std::string install_id;
  std::string event;
  std::optional<std::string> error_category;
  std::string feature;
  std::string outcome;

  bool operator==(const TelemetryEvent&) const = default;
};

// What the settings say about telemetry (their `telemetry` member).
struct TelemetryGate {
  bool enabled = false;
  std::optional<std::string> install_id;
};

// Whether a text is a token: ASCII letters, digits, "-", "." and "_", `min` to `max` bytes.
bool is_token_text(std::string_view text, size_t min, size_t max);

// The event that is due for this kind and category under these settings, or nothing: telemetry
// off, no install id or one that is not a token of 1 to 64 bytes, a category that is not a token
// of 1 to 48 bytes (for every kind), or a failure without one of the four failure categories.
std::optional<TelemetryEvent> build_event(const TelemetryGate& gate, TelemetryEventKind kind,
                                          const std::optional<std::string>& error_category);

// The event as compact JSON, keys in their fixed order, "error_category" left out when absent.
std::string serialize_event(const TelemetryEvent& event);

// Posts the event once to `endpoint` (5 seconds for the whole request); a status outside 200 to
// 299 or a request that cannot be completed is a `Message` error.
[[nodiscard]] engine_error::Result<void> post_event(std::string_view endpoint,
                                                    const TelemetryEvent& event);

// Reads the settings, decides and builds the event, and hands it to a detached sender thread.
// Never blocks on the network and never fails; a settings load that fails sends nothing.
void send_event_in_background(TelemetryEventKind kind, const std::optional<std::string>& error_category);

}  // namespace qs::telemetry
