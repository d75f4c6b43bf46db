#include "status_beacon/posture.h"

#include <fcntl.h>

#include <algorithm>

#include "destination_kind/verification_identity.h"
#include "platform/platform.h"
#include "settings_io/settings_io.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::status_beacon {

namespace {

bool is_off_site_kind(const destination_kind::Destination& d) {
  return std::holds_alternative<destination_kind::CloudDestination>(d.value) ||
         std::holds_alternative<destination_kind::ConsumerCloudDestination>(d.value) ||
         std::holds_alternative<destination_kind::RemoteSshDestination>(d.value);
}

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
  return "unknown";
}

}  // namespace

std::optional<std::string> normalize_time_text(const std::string& text) {
  auto parsed = time::rfc3339::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return time::rfc3339::format(*parsed);
}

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
  if (!plan) return posture;

  std::optional<destination_kind::Destination> primary = plan->primary_destination;
  if (!primary && plan->dest) primary = destination_kind::local_destination(*plan->dest);
  if (primary) {
    posture.destinations.push_back(DestinationPosture{std::string(destination_kind::kind_name(*primary)),
                                                      is_off_site_kind(*primary), is_immutable_now(*primary)});
  }
  list_destination_kinds(posture.destinations, plan->replica_destinations);

  if (primary) {
    auto drill = restore_drill::find_restore_drill(*primary);
    if (!drill.ok()) {
      posture.restore_drill.status = RestoreDrillStatus::unknown;
    } else if (!drill->has_value()) {
      posture.restore_drill.status = RestoreDrillStatus::never;
    } else {
      const auto& record = **drill;
      posture.restore_drill.status = record.passed ? RestoreDrillStatus::passed : RestoreDrillStatus::failed;
      posture.restore_drill.tested_at = normalize_time_text(record.tested_at);
    }
  }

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
  const auto& kit_def = recovery_kit::json_enum_def(static_cast<const recovery_kit::EmergencyKitStatus*>(nullptr));
  kit.members.push_back({"status", string_value(kit_def.word(posture.emergency_kit.status))});
  if (posture.emergency_kit.generated_at) {
    kit.members.push_back({"generated_at", string_value(*posture.emergency_kit.generated_at)});
  }
  out.members.push_back({"emergency_kit", std::move(kit)});
  return out;
}

}  // namespace qs::status_beacon

namespace qs::status_beacon::restore_drill {

namespace {

constexpr size_t k_max_entries = 512;

const std::string& match_key(const settings::settings_records::RestoreDrillRecord& r) {
  return r.dest_key ? *r.dest_key : r.dest;
}

}  // namespace

engine_error::Result<std::filesystem::path> restore_drill_history_path() {
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  return folder / settings::settings_records::k_restore_drill_history_file_name;
}

engine_error::Result<settings::settings_records::RestoreDrillHistory> load_restore_drill_history(
    const std::filesystem::path& path) {
  auto st = platform::stat_path(path);
  if (!st.ok()) {
    if (st.error().is_io_not_found()) return settings::settings_records::RestoreDrillHistory{};
    return st.error();
  }
  if (st->size > settings::settings_records::k_restore_drill_history_limit) {
    return engine_error::EngineError::message(
        util::fmt("restore-drill history exceeds {} bytes",
                  settings::settings_records::k_restore_drill_history_limit));
  }
  // Read as the settings documents are: a FIFO or device planted in its place is refused at once
  // instead of blocking the beacon update for ever.
  std::vector<uint8_t> bytes = QS_TRY(settings_io::read_regular_file_bounded(
      path, "restore-drill history", settings::settings_records::k_restore_drill_history_limit));
  settings::settings_records::RestoreDrillHistory history =
      QS_TRY(settings::settings_records::parse_restore_drill_history_bytes(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  normalize_restore_drill_history(history);
  return history;
}

void normalize_restore_drill_history(settings::settings_records::RestoreDrillHistory& history) {
  auto& entries = history.entries;
  for (auto& e : entries) e.dest = std::string(util::text::trim(e.dest));
  std::erase_if(entries, [](const auto& e) { return e.dest.empty(); });
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.tested_at != b.tested_at) return a.tested_at > b.tested_at;
    return match_key(a) < match_key(b);
  });
  std::vector<settings::settings_records::RestoreDrillRecord> kept;
  kept.reserve(std::min(entries.size(), k_max_entries));
  for (auto& e : entries) {
    if (!kept.empty() && match_key(kept.back()) == match_key(e)) continue;
    if (kept.size() == k_max_entries) break;
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

engine_error::Result<std::optional<settings::settings_records::RestoreDrillRecord>>
find_restore_drill(const destination_kind::Destination& destination) {
  std::string key =
      destination_kind::verification_identity::compute_destination_identity_key(destination);
  std::string description = destination_kind::describe_destination(destination);
  std::filesystem::path path = QS_TRY(restore_drill_history_path());
  settings::settings_records::RestoreDrillHistory history =
      QS_TRY(load_restore_drill_history(path));
  for (const auto& e : history.entries) {
    if (e.dest_key && *e.dest_key == key) return std::optional(e);
  }
  if (std::holds_alternative<destination_kind::LocalDestination>(destination.value)) {
    std::string_view wanted = util::text::trim(description);
    for (const auto& e : history.entries) {
      if (!e.dest_key && util::text::trim(e.dest) == wanted) return std::optional(e);
    }
  }
  return std::optional<settings::settings_records::RestoreDrillRecord>();
}

}  // namespace qs::status_beacon::restore_drill
