/*
 * Turns a finished operation into at most one posted JSON event. send_event_in_background loads
 * the settings and lets build_event decide on the caller's thread; the sender thread then runs
 * post_event, which serializes and sends. Reasons for not sending that arise before the thread
 * starts are silent, while a failed post is reported on standard error. The event owns its
 * strings, so nothing is shared between the two threads.
 */
#include "telemetry/telemetry.h"

#include "http/https_client.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "settings/settings_load.h"
#include "util/format.h"

namespace qs::telemetry {

namespace {

namespace msg {
constexpr const char* send_failed = "[telemetry] event send failed: {}\n";
constexpr const char* client_failed = "telemetry client: {}";
constexpr const char* http_status = "telemetry endpoint returned HTTP {}";
constexpr const char* unreachable = "telemetry endpoint unreachable: {}";
}  // namespace msg

constexpr size_t k_install_id_max = 64;
constexpr size_t k_category_max = 48;
constexpr std::chrono::milliseconds k_request_timeout{5000};

// The views point at string literals, so they stay valid after texts_of returns.
struct KindTexts {
  std::string_view event;
  std::string_view feature;
  std::string_view outcome;
};

KindTexts texts_of(TelemetryEventKind kind) {
  switch (kind) {
    case TelemetryEventKind::app_open: return {"app_open", "app", "success"};
    case TelemetryEventKind::backup_completed: return {"backup_completed", "file_history", "success"};
    case TelemetryEventKind::restore_completed: return {"restore_completed", "restore", "success"};
    case TelemetryEventKind::verify_completed: return {"verify_completed", "verify", "success"};
    case TelemetryEventKind::image_capture_completed:
      return {"image_capture_completed", "image_capture", "success"};
    // The empty feature is a placeholder that build_event replaces with the one derived from the
    // category.
    case TelemetryEventKind::failure: return {"error", "", "failure"};
  }
  // Reached only if the value is none of the listed enumerators, for example after a cast from an
  // integer.
  return {"error", "", "failure"};
}

// Doubles as the list of accepted failure categories: one that is missing here makes build_event
// drop the event, so a new category needs a line in this function.
std::optional<std::string_view> failure_feature(std::string_view category) {
  if (category == "backup_failed") return "file_history";
  if (category == "restore_failed") return "restore";
  if (category == "verify_failed") return "verify";
  if (category == "image_capture_failed") return "image_capture";
  return std::nullopt;
}

}  // namespace

bool is_token_text(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    // The ranges are written out so that the result does not depend on the locale. Each byte of a
    // non-ASCII character falls outside them and fails the text.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<TelemetryEvent> build_event(const TelemetryGate& gate, TelemetryEventKind kind,
                                          const std::optional<std::string>& error_category) {
  if (!gate.enabled || !gate.install_id) return std::nullopt;
  if (!is_token_text(*gate.install_id, 1, k_install_id_max)) return std::nullopt;
  // Checked whatever the kind, because a category given with a success event is also carried into
  // the JSON. For those kinds any token passes; only failures are held to the known categories.
  if (error_category && !is_token_text(*error_category, 1, k_category_max)) return std::nullopt;
  KindTexts texts = texts_of(kind);
  if (kind == TelemetryEventKind::failure) {
    if (!error_category) return std::nullopt;
    auto feature = failure_feature(*error_category);
    if (!feature) return std::nullopt;
    texts.feature = *feature;
  }
  // Copies the texts, so the event does not depend on the gate or the caller's category once it
  // moves to another thread.
  return TelemetryEvent{*gate.install_id, std::string(texts.event), error_category, std::string(texts.feature),
                        std::string(texts.outcome)};
}

std::string serialize_event(const TelemetryEvent& event) {
  json::Writer w(json::Layout::compact);
  w.begin_object();
  w.key("schema");
  w.string(k_schema);
  w.key("install_id");
  w.string(event.install_id);
  w.key("app_version");
  w.string(k_app_version);
  w.key("os");
  w.string(k_os);
  w.key("arch");
  w.string(k_arch);
  w.key("event");
  w.string(event.event);
  if (event.error_category) {
    w.key("error_category");
    w.string(*event.error_category);
  }
  w.key("feature");
  w.string(event.feature);
  w.key("outcome");
  w.string(event.outcome);
  w.end_object();
  return w.take();
}

// Three stages can fail, each with its own message: building the client, getting an answer, and
// the answer's status.
engine_error::Result<void> post_event(std::string_view endpoint, const TelemetryEvent& event) {
  std::string body = serialize_event(event);
  auto client = http::build_client(k_request_timeout, std::nullopt);
  if (!client.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::client_failed, client.error().to_string()));
  auto status = client->post(endpoint, {{"Content-Type", "application/json"}}, body);
  if (!status.ok()) {
    return engine_error::EngineError::message(
        util::fmt(msg::unreachable, status.error().to_string()));
  }
  // An answer that arrived is not yet a success: 204 passes, while 302 and 404 are errors.
  if (*status < 200 || *status > 299)
    return engine_error::EngineError::message(
        util::fmt(msg::http_status, *status));
  return engine_error::success();
}

void send_event_in_background(TelemetryEventKind kind, const std::optional<std::string>& error_category) {
  auto settings = settings::load_app_settings();
  if (!settings.ok()) return;
  TelemetryGate gate{settings->telemetry.enabled, settings->telemetry.install_id};
  std::optional<TelemetryEvent> event = build_event(gate, kind, error_category);
  // Returns before a thread is started, so switched-off telemetry costs only the settings load.
  if (!event) return;
  // A sender that cannot be started sends nothing; the operation goes on unaffected.
  (void)http::start_background_sender("", [event = std::move(*event)] {
    // The lambda holds the event by value because this function may have returned by the time the
    // post runs.
    auto posted = post_event(k_endpoint, event);
    // No caller is left to receive the error on this thread, so it is written out here and goes no
    // further.
    if (!posted.ok()) {
      platform::write_standard_error(
          util::fmt(msg::send_failed, posted.error().to_string()));
    }
  });
}

}  // namespace qs::telemetry
