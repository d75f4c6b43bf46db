/*
 * Gives each settings enumeration its JSON words and offers readers, and for some also name
 * lookups and writers, on top of them. One list of words per type feeds both directions:
 * names_in_order turns it into an EnumDef, QS_ENUM_DEF wraps that in a json_enum_def overload, and
 * json::Codec supplies the definition to the functions below. The words pair with values by
 * position alone, so a list here and the enumerators of its type must be changed together.
 */
#include "records/plan/plan_enums.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace qs::records {
namespace {

// An enumeration whose values are its names in index order.
template <class E>
json::EnumDef<E> names_in_order(std::string_view name, std::initializer_list<std::string_view> names) {
  // Two tables are filled from one list: accepted leads from word to value for reading, written
  // from value to word for output. Filling them in the same pass keeps the two directions in
  // agreement.
  std::vector<std::pair<std::string_view, E>> accepted;
  std::vector<std::pair<E, std::string_view>> written;
  // The counter is cast straight to the enumeration, so enumerators must run 0, 1, 2 and so on in
  // the order of the words. For "skip_root", "warn", "fail_run" the values are 0, 1 and 2. The
  // cast compiles for any number, so swapped words would go unnoticed and give wrong values.
  int i = 0;
  for (std::string_view n : names) {
    accepted.emplace_back(n, static_cast<E>(i));
    written.emplace_back(static_cast<E>(i), n);
    ++i;
  }
  // Both tables are moved into the definition. They hold views, not copies, of the words, which is
  // sound because the macro's callers pass string literals that last for the whole program.
  return json::EnumDef<E>(name, std::move(accepted), std::move(written),
                          json::MapKeyRule::object_key);
}

// A name matched outside a JSON reader: the value, or the unknown-variant message.
template <class E>
engine_error::Result<E> match_name(std::string_view text) {
  // Takes the definition from the codec, so a word given outside JSON is matched against the same
  // table that serves the JSON reader.
  const json::EnumDef<E>& def = json::Codec<E>::def();
  // The lookup gives a pointer, null when no word matches, and the value is copied out of the
  // table.
  if (const E* v = def.find(text)) return *v;
  // The message is built from the rejected text and the accepted spellings, and the failure is
  // returned as a JSON error, so callers can handle it as they handle other JSON errors.
  return engine_error::EngineError::json(
      engine_error::JsonError{json::unknown_variant_message(text, def.spellings), 0, 0});
}

}  // namespace

// Use this inside the namespace that declares the enumeration, so that the overload stands beside
// its type, where argument-dependent lookup can find it. The type's bare name becomes the
// definition's name through #Type, and the words pass through the variadic part. The definition is
// a function-local static, built once on first use.
#define QS_ENUM_DEF(Type, ...)                                                   \
  const json::EnumDef<Type>& json_enum_def(const Type*) {                        \
    static const json::EnumDef<Type> def = names_in_order<Type>(#Type, {__VA_ARGS__}); \
    return def;                                                                  \
  }

namespace plan_records {

// The words are what documents contain, so renaming one changes which documents can be read. Here
// "cache_dirs" is value 0 and "windows_update_cache" is value 4; a new preset goes at the same
// place in this list and in the enumeration.
QS_ENUM_DEF(ExclusionPreset, "cache_dirs", "temp_dirs", "recycle_bin", "downloads",
            "windows_update_cache")
QS_ENUM_DEF(CloudPlaceholderMode, "warn_only", "materialize_for_backup")
QS_ENUM_DEF(SourceMissingPolicy, "skip_root", "warn", "fail_run")
QS_ENUM_DEF(RestorePrefixPolicy, "source_label", "source_id", "none")
QS_ENUM_DEF(SourcePlatformKind, "home", "fixed_drive", "external_drive", "network_mount",
            "removable", "custom_folder")
QS_ENUM_DEF(TaskGroupFailurePolicy, "stop_on_failure", "continue_on_failure")
QS_ENUM_DEF(NetworkPolicyAction, "skip", "pause", "cancel")
QS_ENUM_DEF(SourceConsistencyPreference, "auto", "live", "apfs_snapshot")
QS_ENUM_DEF(RetentionScope, "current_definition", "matching_backup_sets", "all_backup_sets")
QS_ENUM_DEF(RetentionMode, "count", "age")

engine_error::Result<ExclusionPreset> deserialize_exclusion_preset(json::Reader& r) {
  // This reader and its siblings below differ only in the type, which selects the word table. Each
  // reads one value at the reader's position and leaves the rest to the caller.
  return json::read_one<ExclusionPreset>(r);
}
engine_error::Result<CloudPlaceholderMode> deserialize_cloud_placeholder_mode(json::Reader& r) {
  return json::read_one<CloudPlaceholderMode>(r);
}
engine_error::Result<SourceMissingPolicy> deserialize_source_missing_policy(json::Reader& r) {
  return json::read_one<SourceMissingPolicy>(r);
}
engine_error::Result<RestorePrefixPolicy> deserialize_restore_prefix_policy(json::Reader& r) {
  return json::read_one<RestorePrefixPolicy>(r);
}
engine_error::Result<SourcePlatformKind> deserialize_source_platform_kind(json::Reader& r) {
  return json::read_one<SourcePlatformKind>(r);
}
engine_error::Result<TaskGroupFailurePolicy> deserialize_task_group_failure_policy(
    json::Reader& r) {
  return json::read_one<TaskGroupFailurePolicy>(r);
}
engine_error::Result<NetworkPolicyAction> deserialize_network_policy_action(json::Reader& r) {
  return json::read_one<NetworkPolicyAction>(r);
}
engine_error::Result<SourceConsistencyPreference> deserialize_source_consistency_preference(
    json::Reader& r) {
  return json::read_one<SourceConsistencyPreference>(r);
}
engine_error::Result<RetentionScope> deserialize_retention_scope(json::Reader& r) {
  return json::read_one<RetentionScope>(r);
}
engine_error::Result<RetentionMode> deserialize_retention_mode(json::Reader& r) {
  return json::read_one<RetentionMode>(r);
}

// For a bare word that does not come from a JSON reader, so the text carries no quotation marks.
// For example, "downloads" gives the value with index 3.
engine_error::Result<ExclusionPreset> match_exclusion_preset_name(std::string_view name) {
  return match_name<ExclusionPreset>(name);
}
// Here "home" gives index 0 and "custom_folder" gives index 5.
engine_error::Result<SourcePlatformKind> match_source_platform_kind_variant(std::string_view name) {
  return match_name<SourcePlatformKind>(name);
}

// The reverse of match_exclusion_preset_name: a value obtained there leads back to the same word,
// since both tables come from one list.
std::string_view exclusion_preset_name(ExclusionPreset v) {
  return json::Codec<ExclusionPreset>::def().word(v);
}
std::string_view source_platform_kind_name(SourcePlatformKind v) {
  return json::Codec<SourcePlatformKind>::def().word(v);
}
// Writing goes through the codec and not through a word spelled out here, so a new preset needs no
// change in this function.
void serialize_exclusion_preset(json::Writer& w, ExclusionPreset v) {
  json::Codec<ExclusionPreset>::write(w, v);
}
void serialize_source_platform_kind(json::Writer& w, SourcePlatformKind v) {
  json::Codec<SourcePlatformKind>::write(w, v);
}

}  // namespace plan_records

namespace schedule_records {

// The order follows the enumeration and carries no ranking. Inserting a template in the middle of
// only one of the two lists would shift the meaning of every later word.
QS_ENUM_DEF(ScheduleTemplate, "time_machine", "gfs", "differential_set", "incremental_set",
            "incrementals_forever", "custom")
QS_ENUM_DEF(Weekday, "mon", "tue", "wed", "thu", "fri", "sat", "sun")
QS_ENUM_DEF(MissedRunPolicy, "run_when_available", "skip_until_next_interval")

engine_error::Result<ScheduleTemplate> deserialize_schedule_template(json::Reader& r) {
  return json::read_one<ScheduleTemplate>(r);
}
engine_error::Result<Weekday> deserialize_weekday(json::Reader& r) {
  return json::read_one<Weekday>(r);
}
engine_error::Result<MissedRunPolicy> deserialize_missed_run_policy(json::Reader& r) {
  return json::read_one<MissedRunPolicy>(r);
}
// The table holds only the short lower-case forms, with "mon" as 0 and "sun" as 6. This differs
// from the C library's tm_wday, where Sunday is 0, so a day number from there needs converting
// before it is cast to Weekday.
engine_error::Result<Weekday> parse_weekday_name(std::string_view name) {
  return match_name<Weekday>(name);
}
// Gives the short form used in documents, such as "wed" for index 2, and not a full day name for
// display.
std::string_view weekday_name(Weekday d) { return json::Codec<Weekday>::def().word(d); }

}  // namespace schedule_records

namespace clone_records {
// Words need to be unique only within one type: "full" is index 1 here and index 0 in
// BeaconPrivacyLevel, and each reader consults its own table.
QS_ENUM_DEF(CloneMode, "rapid_delta", "full")
engine_error::Result<CloneMode> deserialize_clone_mode(json::Reader& r) {
  return json::read_one<CloneMode>(r);
}
}  // namespace clone_records

namespace notification_settings {
// The word "smtp" must stay paired with EmailProvider::smtp, the value that e-mail settings
// without a provider key receive.
QS_ENUM_DEF(EmailProvider, "smtp", "gmail")
QS_ENUM_DEF(EmailSecurity, "start_tls", "implicit_tls", "none")
engine_error::Result<EmailProvider> deserialize_email_provider(json::Reader& r) {
  return json::read_one<EmailProvider>(r);
}
engine_error::Result<EmailSecurity> deserialize_email_security(json::Reader& r) {
  return json::read_one<EmailSecurity>(r);
}
}  // namespace notification_settings

namespace settings_records {
// These three types take their words from documents only; this namespace defines no bare-name
// lookup or writer for them.
QS_ENUM_DEF(Theme, "system", "light", "dark")
QS_ENUM_DEF(Accent, "denim", "graphite")
QS_ENUM_DEF(EncryptedSetupPhase, "ready_to_create", "repository_created", "recovery_key_saved")
engine_error::Result<Theme> deserialize_theme(json::Reader& r) { return json::read_one<Theme>(r); }
engine_error::Result<Accent> deserialize_accent(json::Reader& r) {
  return json::read_one<Accent>(r);
}
engine_error::Result<EncryptedSetupPhase> deserialize_encrypted_setup_phase(json::Reader& r) {
  return json::read_one<EncryptedSetupPhase>(r);
}
}  // namespace settings_records

// This type belongs to the enclosing qs::records namespace, so its definition stands outside the
// nested ones.
QS_ENUM_DEF(BeaconPrivacyLevel, "full", "minimal", "off")
engine_error::Result<BeaconPrivacyLevel> deserialize_privacy_level(json::Reader& r) {
  return json::read_one<BeaconPrivacyLevel>(r);
}
// Gives "full", "minimal" or "off" from the same table that deserialize_privacy_level reads with.
std::string_view privacy_level_name(BeaconPrivacyLevel v) {
  return json::Codec<BeaconPrivacyLevel>::def().word(v);
}

#undef QS_ENUM_DEF

}  // namespace qs::records
