// The status beacon update: after a verification (or a backup) of a repository, the signed
// status beacon "status/beacon.json" in the repository is checked, rebuilt, signed with the
// machine's key, stored, cached in the application data folder and sent to the hub.
//
// The update never fails its caller: every problem ends it with one warning sentence, which the
// caller may show or drop. It never replaces a beacon it cannot trust: a stored beacon that is
// damaged, unsigned, signed with another algorithm or another machine's key, or whose signature
// does not verify stops the update and stays in place for inspection. At the privacy level
// "off" nothing is signed and the stored beacon is deleted. QUORRELSTONE_DISABLE_STATUS_BEACON,
// set to any value, turns the update off.
//
// Concurrency: one process-wide update lock (with a broken flag) is held from reading the
// previous beacon to storing the new one; the key load, the settings read and the posture come
// before it, the latest-beacon write and the hub thread after it. The hub heartbeat runs on a
// detached "beacon-hub" thread that owns a copy of the signed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "restore_reader/restore_reader.h"
#include "status_beacon/payload.h"
#include "status_beacon/settings_view.h"
#include "verify/driver.h"
#include "verify_report/verify_report.h"

namespace qs::status_beacon {

inline constexpr std::string_view k_beacon_key = "status/beacon.json";
inline constexpr std::string_view k_disable_variable = "QUORRELSTONE_DISABLE_STATUS_BEACON";

namespace msg {
inline constexpr std::string_view privacy_unreadable =
    "The backup status beacon was not changed because its privacy setting could not be read: {}";
inline constexpr std::string_view not_updated = "The backup status beacon could not be updated: {}";
inline constexpr std::string_view update_lock_poisoned = "status beacon update lock was poisoned";
inline constexpr std::string_view cache_failed = "[status-beacon] latest Hub report cache failed: {}\n";
inline constexpr std::string_view beacon_corrupt = "existing status beacon is corrupt; preserving it for inspection: {}";
inline constexpr std::string_view no_payload = "existing status beacon has no payload";
inline constexpr std::string_view no_envelope = "existing status beacon has no signature envelope";
inline constexpr std::string_view unsupported_algorithm = "existing status beacon uses an unsupported signature algorithm";
inline constexpr std::string_view no_public_key = "existing status beacon has no public key";
inline constexpr std::string_view public_key_malformed = "existing status beacon public key is malformed";
inline constexpr std::string_view other_machine = "existing status beacon belongs to a different machine signing key";
inline constexpr std::string_view no_signature = "existing status beacon has no signature";
inline constexpr std::string_view signature_malformed = "existing status beacon signature is malformed";
inline constexpr std::string_view signature_length = "existing status beacon signature has the wrong length";
inline constexpr std::string_view signature_invalid =
    "existing status beacon signature does not verify; preserving it for inspection";
}  // namespace msg

// Builds the verification trigger at the current time and runs the update.
std::optional<std::string> update_after_verify(const restore_reader::RestoreReader& reader,
                                               bool full, verify_report::VerifyHealth health);
// No warning, or the one warning sentence that ended the update.
std::optional<std::string> update_status_beacon(const restore_reader::RestoreReader& reader,
                                                const BeaconTrigger& trigger);

// The plan the beacon reports on: the backup outcome's definition id, else the settings' active
// one; the first plan with exactly that id, or none.
std::optional<file_history::plan_records::FileHistoryDefinition> select_definition(
    const BeaconSettings& settings, const std::optional<std::string>& definition_id);

// The verification driver's status step: runs the update and drops its warning.
void status_update_after_verify(const restore_reader::RestoreReader& reader,
                                verify::VerifyMode mode, verify_report::VerifyHealth health);

// The previous payload of a stored beacon after every check (the text of "status/beacon.json"),
// or the check's refusal.
[[nodiscard]] engine_error::Result<json::Value> check_existing_beacon(
    std::string_view bytes, std::span<const uint8_t> machine_public_key);

// The signed envelope of a payload, as stored: pretty-printed, members sorted.
[[nodiscard]] engine_error::Result<std::string> render_signed_envelope(
    const json::Value& payload, const sign::BeaconSigningKey& key);

}  // namespace qs::status_beacon
