#include "status_beacon/heartbeat.h"

#include "platform/platform.h"
#include "status_beacon/hub_client.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::status_beacon {

namespace {
constexpr std::chrono::milliseconds k_heartbeat_timeout{5000};
}  // namespace

StatusBeaconHubSettings normalize_hub_settings(const StatusBeaconHubSettings& settings) {
  StatusBeaconHubSettings out;
  out.url = std::string(util::text::trim(settings.url));
  while (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  out.token = std::string(util::text::trim(settings.token));
  out.hub_tls_cert_der_b64 = std::string(util::text::trim(settings.hub_tls_cert_der_b64));
  return out;
}

engine_error::Result<void> post_hub_heartbeat(const StatusBeaconHubSettings& hub,
                                              std::string_view beacon_text) {
  const bool pinned = !hub.hub_tls_cert_der_b64.empty();
  std::string address;
  if (pinned) {
    address = QS_TRY(hub_client::validate_hub_address(hub.url, k_heartbeat_path)).text;
  } else {
    // An unpinned hub may live under a path prefix; the address is the configured one plus the
    // heartbeat path. Like a pinned one it may not be overlong or carry credentials, which would
    // otherwise travel to the hub beside the token.
    if (hub.url.size() > hub_client::k_max_address_bytes) {
      return engine_error::EngineError::message(std::string(hub_client::msg::address_too_long));
    }
    // Appended, not joined with `+`: g++ 12 sees an overlapping copy in the insert that `+` inlines
    // where there is none, and warns.
    std::string with_path = hub.url;
    with_path += k_heartbeat_path;
    auto parsed = http::parse_url(with_path);
    if (!parsed.ok())
      return engine_error::EngineError::message(
          util::fmt(msg::hub_address_unreadable, parsed.error().to_string()));
    if (parsed->scheme != "https")
      return engine_error::EngineError::message(std::string(hub_client::msg::https_required));
    if (parsed->has_user || parsed->has_password) {
      return engine_error::EngineError::message(std::string(msg::hub_address_credentials));
    }
    address = parsed->text;
  }
  std::optional<std::string> pin;
  if (pinned) pin = hub.hub_tls_cert_der_b64;
  http::Client client = QS_TRY(hub_client::build_hub_client(k_heartbeat_timeout, pin));
  auto status = client.post(address,
                            {{"Authorization", "Bearer " + hub.token}, {"Content-Type", "application/json"}},
                            beacon_text);
  if (!status.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::hub_unreachable, status.error().to_string()));
  if (*status < 200 || *status > 299)
    return engine_error::EngineError::message(util::fmt(msg::hub_rejected, *status));
  return engine_error::success();
}

void send_hub_heartbeat(const std::string& beacon_text) {
  auto settings = load_beacon_settings();
  if (!settings.ok()) return;
  StatusBeaconHubSettings hub = normalize_hub_settings(settings->status_beacon_hub);
  if (hub.url.empty() || hub.token.empty()) return;
  auto posted = post_hub_heartbeat(hub, beacon_text);
  if (!posted.ok()) {
    platform::write_standard_error(util::fmt(msg::heartbeat_failed, http::without_userinfo(hub.url),
                                             posted.error().to_string()));
  }
}

}  // namespace qs::status_beacon
