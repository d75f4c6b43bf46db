/*
 * Describes how the two clone records map to JSON keys, and reads them through those descriptions.
 * Each record has one table of fields; the read functions hand the reader to the generic JSON
 * code, and the identify functions look a key up in the same kind of table. Nothing here trims or
 * repairs values; that is left to the normalising functions.
 */
#include "file_history/clone_records.h"

namespace qs::file_history {

using json::field;
using json::Presence;

namespace clone_records {

// The pointer parameter is unnamed and never read: its type alone selects the overload.
const json::RecordDef<CloneSafetyRequirements>& json_record_def(const CloneSafetyRequirements*) {
  using S = CloneSafetyRequirements;
  // A function-local static is built once, on the first call, even with several threads, so the
  // returned reference stays valid for later callers.
  static const json::RecordDef<S> def{"CloneSafetyRequirements", json::Strictness::lenient, {
      // Every key may be missing, but an array must hold at least the first element.
      field<&S::sacrificial_target_label>("sacrificial_target_label", Presence::optional),
      field<&S::sacrificial_target_id>("sacrificial_target_id", Presence::defaulted_optional),
      field<&S::sacrificial_target_host_label>("sacrificial_target_host_label",
                                               Presence::defaulted_optional),
      field<&S::sacrificial_target_kind>("sacrificial_target_kind", Presence::defaulted_optional),
      field<&S::sacrificial_target_host_path>("sacrificial_target_host_path",
                                              Presence::defaulted_optional),
      field<&S::require_sacrificial_target>("require_sacrificial_target", Presence::defaulted),
      field<&S::require_reset_before>("require_reset_before", Presence::defaulted),
      field<&S::require_reset_after>("require_reset_after", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<CloneDefinition>& json_record_def(const CloneDefinition*) {
  using C = CloneDefinition;
  // Only id and name are required.
  static const json::RecordDef<C> def{"CloneDefinition", json::Strictness::lenient, {
      field<&C::id>("id", Presence::required),
      field<&C::name>("name", Presence::required),
      field<&C::dest>("dest", Presence::optional),
      field<&C::primary_destination>("primary_destination", Presence::defaulted_optional),
      field<&C::enabled>("enabled", Presence::defaulted),
      field<&C::schedule_policy>("schedule_policy", Presence::defaulted),
      field<&C::mode>("mode", Presence::defaulted),
      field<&C::source_backup_id>("source_backup_id", Presence::defaulted_optional),
      field<&C::targets>("targets", Presence::defaulted),
      field<&C::safety>("safety", Presence::defaulted),
  }};
  return def;
}

// A failed read comes back as the EngineError inside the Result, so callers must check it before
// taking the value.
engine_error::Result<CloneDefinition> deserialize_clone_definition(json::Reader& r) {
  return json::read_one<CloneDefinition>(r);
}
engine_error::Result<CloneSafetyRequirements> deserialize_clone_safety_requirements(
    json::Reader& r) {
  return json::read_one<CloneSafetyRequirements>(r);
}
// The number follows the order of the field list above, so reordering that list changes what
// callers get.
int identify_clone_definition_field(std::string_view key) {
  return json::Codec<CloneDefinition>::def().find(key);
}
// Looks in the safety record's own table; its numbers are unrelated to those of CloneDefinition.
int identify_safety_field(std::string_view key) {
  return json::Codec<CloneSafetyRequirements>::def().find(key);
}

}  // namespace clone_records

}  // namespace qs::file_history
