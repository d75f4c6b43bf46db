// The hub heartbeat: after each renewal of the signed status beacon, one POST of the signed
// beacon text to the configured management hub ("/api/heartbeat" behind the hub's address) with
// the hub's bearer token. One attempt on a detached "beacon-hub" thread; its failure costs one
// warning line on the standard error and changes nothing else. The token is a secret: it goes
// into the request header only, never into a message; a user name or password in the hub address
// is left out of every message too.
// No shared state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "status_beacon/settings_view.h"

namespace qs::status_beacon {

inline constexpr std::string_view k_heartbeat_path = "/api/heartbeat";
inline constexpr std::string_view k_hub_thread_name = "beacon-hub";

namespace msg {
inline constexpr std::string_view hub_address_unreadable = "the hub address is unreadable: {}";
inline constexpr std::string_view hub_address_credentials =
    "the hub address must not carry a user name or password";
inline constexpr std::string_view hub_unreachable = "the hub could not be reached: {}";
inline constexpr std::string_view hub_rejected = "the hub rejected the heartbeat: HTTP {}";
inline constexpr std::string_view heartbeat_failed = "[status-beacon] heartbeat to the hub at {} failed: {}\n";
}  // namespace msg

// The three texts trimmed at both ends, and every "/" at the end of the url removed.
StatusBeaconHubSettings normalize_hub_settings(const StatusBeaconHubSettings& settings);

// Posts the beacon text to the hub of these normalised settings (5 seconds for the request).
[[nodiscard]] engine_error::Result<void> post_hub_heartbeat(const StatusBeaconHubSettings& hub,
                                                            std::string_view beacon_text);

// Reads the settings and posts the heartbeat when the machine is managed (url and token set);
// prints the warning line on failure. Runs on the "beacon-hub" thread.
void send_hub_heartbeat(const std::string& beacon_text);

}  // namespace qs::status_beacon
