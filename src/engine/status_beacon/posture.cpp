/*
 * Builds the recovery posture for one plan and turns it into JSON. The primary destination goes in
 * first and the replicas follow; then the newest drill of the primary is looked up and the
 * emergency kit in the repository is inspected. The two lookups don't depend on each other: an
 * error in one sets its own status to unknown and leaves the rest of the posture intact. Time
 * texts pass through one normaliser, and a text that fails to parse is dropped while the status
 * beside it stays.
 */
#include "status_beacon/posture.h"

#include "status_beacon/restore_drill.h"
#include "time/rfc3339.h"

namespace qs::status_beacon {

namespace {

// Only these three alternatives count as off site; a destination of another kind, such as a local
// folder, yields false.
bool is_off_site_kind(const destination_kind::Destination& d) {
  return std::holds_alternative<destination_kind::CloudDestination>(d.value) ||
         std::holds_alternative<destination_kind::ConsumerCloudDestination>(d.value) ||
         std::holds_alternative<destination_kind::RemoteSshDestination>(d.value);
}

// Only a cloud destination that carries an immutability record can yield true. The record is
// weighed against the clock at the moment of the call, so the same plan can give a different
// answer in a later update.
bool is_immutable_now(const destination_kind::Destination& d) {
  const auto* cloud = std::get_if<destination_kind::CloudDestination>(&d.value);
  if (cloud == nullptr || !cloud->immutability) return false;
  return destination_kind::is_immutability_in_force(*cloud->immutability, time::rfc3339::now());
}

json::Value string_value(std::string_view s) {
  json::Value v;
  v.kind = json::Value::Kind::string;
  v.s = std::string(s);
  return v;
}

json::Value bool_value(bool b) {
  json::Value v;
  v.kind = json::Value::Kind::boolean;
  v.b = b;
  return v;
}

std::string_view drill_status_name(RestoreDrillStatus s) {
  switch (s) {
    case RestoreDrillStatus::not_configured: return "not_configured";
    case RestoreDrillStatus::never: return "never";
    case RestoreDrillStatus::passed: return "passed";
    case RestoreDrillStatus::failed: return "failed";
    case RestoreDrillStatus::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, since each of them returns inside the switch.
  return "unknown";
}

}  // namespace

std::optional<std::string> normalize_time_text(const std::string& text) {
  auto parsed = time::rfc3339::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return time::rfc3339::format(*parsed);
}

// Appends and never clears, so the caller adds the primary first to keep it at the head of the
// list.
void list_destination_kinds(std::vector<DestinationPosture>& out,
                            const std::vector<destination_kind::Destination>& replicas) {
  for (const auto& replica : replicas) {
    out.push_back(DestinationPosture{std::string(destination_kind::kind_name(replica)), true, is_immutable_now(replica)});
  }
}

RecoveryPosture build_beacon_posture(
    const restore_reader::RestoreReader& reader,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan) {
  RecoveryPosture posture;
  // Without a plan the defaults stand: no destinations, and both the drill and the kit not
  // configured. The repository isn't read in that case.
  if (!plan) return posture;

  // An explicit primary destination wins; the plain `dest` folder is used only when there is none.
  // With neither, the drill stays not_configured, but replicas are still listed and the kit is
  // still inspected.
  std::optional<destination_kind::Destination> primary = plan->primary_destination;
  if (!primary && plan->dest) primary = destination_kind::local_destination(*plan->dest);
  if (primary) {
    posture.destinations.push_back(DestinationPosture{std::string(destination_kind::kind_name(*primary)),
                                                      is_off_site_kind(*primary), is_immutable_now(*primary)});
  }
  list_destination_kinds(posture.destinations, plan->replica_destinations);

  if (primary) {
    // Three outcomes must stay apart: an error means the history could not be read (unknown), an
    // empty optional means it was read and holds no drill for this destination (never), and a
    // record gives passed or failed.
    auto drill = restore_drill::find_restore_drill(*primary);
    if (!drill.ok()) {
      posture.restore_drill.status = RestoreDrillStatus::unknown;
    } else if (!drill->has_value()) {
      posture.restore_drill.status = RestoreDrillStatus::never;
    } else {
      // The first star opens the result, the second the optional inside it; both were checked
      // above.
      const auto& record = **drill;
      posture.restore_drill.status = record.passed ? RestoreDrillStatus::passed : RestoreDrillStatus::failed;
      posture.restore_drill.tested_at = normalize_time_text(record.tested_at);
    }
  }

  // The kit inspection needs the repository's version and whether it is encrypted, so an
  // unreadable configuration leaves the kit's status unknown.
  auto config = restore_reader::read_repository_config(reader);
  if (!config.ok()) {
    posture.emergency_kit.status = recovery_kit::EmergencyKitStatus::unknown;
  } else {
    auto inspection =
        recovery_kit::inspect_emergency_kit(reader, config->version, config->encryption.has_value(), plan);
    posture.emergency_kit.status = inspection.status;
    if (inspection.generated_at) posture.emergency_kit.generated_at = normalize_time_text(*inspection.generated_at);
  }
  return posture;
}

// A missing time is left out as a member and not written as null, so readers must treat
// `tested_at` and `generated_at` as optional. `destinations` is always present, as an empty array
// when there are none.
json::Value posture_to_json(const RecoveryPosture& posture) {
  json::Value out;
  out.kind = json::Value::Kind::object;
  json::Value destinations;
  destinations.kind = json::Value::Kind::array;
  for (const auto& d : posture.destinations) {
    json::Value entry;
    entry.kind = json::Value::Kind::object;
    entry.members.push_back({"kind", string_value(d.kind)});
    entry.members.push_back({"off_site", bool_value(d.off_site)});
    entry.members.push_back({"immutable", bool_value(d.immutable)});
    destinations.items.push_back(std::move(entry));
  }
  out.members.push_back({"destinations", std::move(destinations)});

  json::Value drill;
  drill.kind = json::Value::Kind::object;
  drill.members.push_back({"status", string_value(drill_status_name(posture.restore_drill.status))});
  if (posture.restore_drill.tested_at) drill.members.push_back({"tested_at", string_value(*posture.restore_drill.tested_at)});
  out.members.push_back({"restore_drill", std::move(drill)});

  json::Value kit;
  kit.kind = json::Value::Kind::object;
  // The null pointer only selects the overload by its type, and the table gives the word for the
  // status.
  const auto& kit_def = recovery_kit::json_enum_def(static_cast<const recovery_kit::EmergencyKitStatus*>(nullptr));
  kit.members.push_back({"status", string_value(kit_def.word(posture.emergency_kit.status))});
  if (posture.emergency_kit.generated_at) {
    kit.members.push_back({"generated_at", string_value(*posture.emergency_kit.generated_at)});
  }
  out.members.push_back({"emergency_kit", std::move(kit)});
  return out;
}

}  // namespace qs::status_beacon
