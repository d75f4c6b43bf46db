/*
 * Builds the JSON payload of a status beacon from one fresh outcome and the previous payload. The
 * trigger decides which of the two sections, backup or verification, is made anew; the other is
 * carried over from the previous payload, or is null if that has no usable one. The privacy level
 * is applied to both, so detail once recorded at the full level does not survive a move to a lower
 * one. Nothing is signed here; the key only supplies the machine id.
 */
#include "status_beacon/payload.h"

#include <array>

#include "util/text.h"

namespace qs::status_beacon::payload {

namespace {

using Kind = json::Value::Kind;

// Sets only the kind; the caller fills the matching field.
json::Value make(Kind kind) {
  json::Value v;
  v.kind = kind;
  return v;
}

json::Value str(std::string_view s) {
  json::Value v = make(Kind::string);
  v.s = std::string(s);
  return v;
}

json::Value num(uint64_t n) {
  json::Value v = make(Kind::u64);
  v.u = n;
  return v;
}

// Adds a member, replacing one of the same name.
void set(json::Value& object, std::string_view key, json::Value value) {
  // A linear scan that keeps a replaced member in its old position, so names stay unique and order
  // follows first insertion.
  for (auto& m : object.members) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  object.members.push_back({std::string(key), std::move(value)});
}

std::string_view health_name(verify_report::VerifyHealth h) {
  switch (h) {
    case verify_report::VerifyHealth::healthy: return "healthy";
    case verify_report::VerifyHealth::warning: return "warning";
    case verify_report::VerifyHealth::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which is reported as the worst result.
  return "failed";
}

std::string_view backup_kind_name(status_beacon::BackupKind k) {
  switch (k) {
    case status_beacon::BackupKind::full: return "full";
    case status_beacon::BackupKind::differential: return "differential";
    case status_beacon::BackupKind::incremental: return "incremental";
  }
  return "full";
}

json::Value fresh_verify_section(const status_beacon::VerifyOutcome& v, BeaconPrivacyLevel level) {
  json::Value s = make(Kind::object);
  set(s, "completed_at", str(time::rfc3339::format_utc(v.completed_at)));
  set(s, "result", str(health_name(v.health)));
  // Below the full level a section has just the time and the result, the same two names that
  // carry_previous_section lets through.
  if (level == BeaconPrivacyLevel::full) set(s, "kind", str(v.full ? "deep" : "light"));
  return s;
}

json::Value fresh_backup_section(const status_beacon::BeaconBackupOutcome& b, BeaconPrivacyLevel level) {
  json::Value s = make(Kind::object);
  set(s, "completed_at", str(time::rfc3339::format_utc(b.completed_at)));
  set(s, "result", str("ok"));
  if (level == BeaconPrivacyLevel::full) {
    set(s, "kind", str(backup_kind_name(b.kind)));
    set(s, "duration_s", num(b.duration_s));
    set(s, "files", num(b.files));
    set(s, "bytes", num(b.bytes));
    set(s, "snapshot_count", b.snapshot_count ? num(*b.snapshot_count) : make(Kind::null));
  }
  return s;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t count) {
  // The decoder moves pos past one whole character, so the cut never splits one. For "aéb" and a
  // count of 2, pos goes 0, 1, 3 and the first three bytes are returned.
  size_t pos = 0;
  size_t taken = 0;
  while (pos < s.size() && taken < count) {
    (void)util::text::decode_utf8(s, pos);
    ++taken;
  }
  return std::string(s.substr(0, pos));
}

}  // namespace

// Copies by a list of allowed names instead of deleting unwanted ones, so an unknown member of the
// old payload is dropped. A missing or malformed section gives null, not an error.
json::Value carry_previous_section(const json::Value* previous, std::string_view name, BeaconPrivacyLevel level) {
  json::Value null_value = make(Kind::null);
  if (previous == nullptr || previous->kind != Kind::object) return null_value;
  const json::Value* old = previous->find(name);
  if (old == nullptr || old->kind != Kind::object) return null_value;
  const json::Value* completed = old->find("completed_at");
  const json::Value* result = old->find("result");
  // Both members are required as strings; a section with only one of them is discarded whole.
  if (completed == nullptr || completed->kind != Kind::string || result == nullptr || result->kind != Kind::string) {
    return null_value;
  }
  static constexpr std::array<std::string_view, 7> k_backup_full{"completed_at", "result", "kind", "duration_s",
                                                                 "files", "bytes", "snapshot_count"};
  static constexpr std::array<std::string_view, 3> k_verify_full{"completed_at", "result", "kind"};
  static constexpr std::array<std::string_view, 2> k_minimal{"completed_at", "result"};
  std::span<const std::string_view> allowed = k_minimal;
  if (level == BeaconPrivacyLevel::full) {
    // Any name other than "last_backup" gets the verification list, so a new kind of section needs
    // its own branch here.
    if (name == "last_backup") allowed = k_backup_full;
    else allowed = k_verify_full;
  }
  json::Value out = make(Kind::object);
  for (std::string_view key : allowed) {
    // Absent members are skipped. A section recorded with two members therefore keeps just those
    // two when the level rises to full.
    if (const json::Value* v = old->find(key)) set(out, key, *v);
  }
  return out;
}

engine_error::Result<json::Value> build_beacon_payload(
    const restore_reader::RestoreReader& reader, const BeaconTrigger& trigger,
    BeaconPrivacyLevel level, std::optional<uint64_t> schedule_interval,
    const std::optional<std::string>& machine_label, const json::Value* previous,
    const status_beacon::RecoveryPosture* posture, const sign::BeaconSigningKey& key) {
  std::string key_id = sign::beacon_key_id(key);
  json::Value backup;
  json::Value verification;
  // The trigger must hold one of the two outcomes; std::get below throws if it holds anything
  // else.
  if (const auto* v = std::get_if<status_beacon::VerifyOutcome>(&trigger.value)) {
    backup = carry_previous_section(previous, "last_backup", level);
    verification = fresh_verify_section(*v, level);
  } else {
    backup = fresh_backup_section(std::get<status_beacon::BeaconBackupOutcome>(trigger.value), level);
    verification = carry_previous_section(previous, "last_verify", level);
  }

  json::Value payload = make(Kind::object);
  set(payload, "schema", num(1));
  set(payload, "generated_at", str(time::rfc3339::format_utc(time::rfc3339::now())));
  // Filled in steps and attached last, because the full level may still add a name and set takes
  // the value over.
  json::Value machine = make(Kind::object);
  set(machine, "id", str(key_id));
  json::Value encryption = make(Kind::boolean);
  encryption.b = reader.encrypted;
  set(payload, "encryption", std::move(encryption));
  set(payload, "last_backup", std::move(backup));
  set(payload, "last_verify", std::move(verification));
  set(payload, "disclosure", str(records::privacy_level_name(level)));
  if (level == BeaconPrivacyLevel::full) {
    if (machine_label) {
      // Trimmed before it is cut, so leading blanks do not use up the character allowance; a blank
      // label adds no name.
      std::string_view trimmed = util::text::trim(*machine_label);
      if (!trimmed.empty()) set(machine, "name", str(first_chars(trimmed, status_beacon::k_machine_name_chars)));
    }
    set(payload, "os", str("windows"));
    set(payload, "app_version", str(status_beacon::k_beacon_app_version));
    // An interval of zero or above the maximum is left out silently and does not fail the beacon.
    if (schedule_interval && *schedule_interval >= 1 && *schedule_interval <= status_beacon::k_max_schedule_hint_minutes) {
      json::Value hint = make(Kind::object);
      set(hint, "interval_minutes", num(*schedule_interval));
      set(payload, "schedule_hint", std::move(hint));
    }
    // A default posture stands in when the caller has none, so "recovery" is present in every full
    // payload.
    status_beacon::RecoveryPosture none;
    set(payload, "recovery", status_beacon::posture_to_json(posture != nullptr ? *posture : none));
  }
  set(payload, "machine", std::move(machine));
  return payload;
}

}  // namespace qs::status_beacon::payload
