/*
 * Maps a plan and its setup state to JSON by two static field tables. The read, parse, key lookup
 * and write functions hold no logic of their own: they hand the record type to the shared JSON
 * code, which works from these tables. A change to a key, its order or its presence rule therefore
 * changes reading and writing together. Failures come back in the Result of the reading functions.
 */
#include "file_history/plan_record.h"

namespace qs::file_history::plan_records {

using json::field;
using json::Presence;

const json::RecordDef<DestinationSetupProfile>& json_record_def(const DestinationSetupProfile*) {
  using P = DestinationSetupProfile;
  // A function-local static is initialised once, even when several threads make the first call
  // together, and the returned reference stays valid until the program ends.
  static const json::RecordDef<P> def{"DestinationSetupProfile", json::Strictness::lenient, {
      field<&P::status>("status", Presence::defaulted),
      field<&P::proof_report_path>("proof_report_path", Presence::defaulted_optional),
      field<&P::last_verified_at>("last_verified_at", Presence::defaulted_optional),
      field<&P::recovery_kit_status>("recovery_kit_status", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<FileHistoryDefinition>& json_record_def(const FileHistoryDefinition*) {
  using D = FileHistoryDefinition;
  // The order of the rows is part of the format: the positional form reads elements by it, and the
  // key lookup returns it. "id" is 0, "dest" is 5 and "updated_at" is 19, so a row put in the
  // middle shifts every later position.
  static const json::RecordDef<D> def{"FileHistoryDefinition", json::Strictness::lenient, {
      field<&D::id>("id", Presence::required),
      field<&D::name>("name", Presence::required),
      field<&D::enabled>("enabled", Presence::defaulted),
      // The legacy texts may be left out of an object but must stand in an array.
      field<&D::source>("source", Presence::optional),
      field<&D::source_set>("source_set", Presence::defaulted),
      field<&D::dest>("dest", Presence::optional),
      field<&D::primary_destination>("primary_destination", Presence::defaulted_optional),
      field<&D::replica_destinations>("replica_destinations", Presence::defaulted),
      field<&D::backup_hooks>("backup_hooks", Presence::defaulted),
      field<&D::task_chain>("task_chain", Presence::defaulted),
      field<&D::exclusion_policy>("exclusion_policy", Presence::defaulted),
      field<&D::source_consistency_preference>("source_consistency_preference",
                                               Presence::defaulted),
      field<&D::retention_policy>("retention_policy", Presence::defaulted),
      field<&D::schedule_policy>("schedule_policy", Presence::defaulted),
      field<&D::setup_profile>("setup_profile", Presence::defaulted),
      field<&D::storage_budget>("storage_budget", Presence::defaulted),
      field<&D::network_policy>("network_policy", Presence::defaulted),
      field<&D::laptop_policy>("laptop_policy", Presence::defaulted),
      field<&D::performance_overrides>("performance_overrides", Presence::defaulted),
      field<&D::updated_at>("updated_at", Presence::optional),
  }};
  return def;
}

engine_error::Result<FileHistoryDefinition> deserialize_file_history_definition(json::Reader& r) {
  // Takes one plan from a reader the caller owns, whereas parse_file_history_definition_json
  // starts from the bytes of a whole document.
  return json::read_one<FileHistoryDefinition>(r);
}
engine_error::Result<DestinationSetupProfile> deserialize_destination_setup_profile(
    json::Reader& r) {
  return json::read_one<DestinationSetupProfile>(r);
}
int match_file_history_definition_field(std::string_view key) {
  // The number is the row in the table above, so "source" gives 3; code that switches on it has to
  // follow any reordering.
  return json::Codec<FileHistoryDefinition>::def().find(key);
}
engine_error::Result<FileHistoryDefinition> parse_file_history_definition_json(
    std::string_view bytes) {
  return json::parse_document<FileHistoryDefinition>(bytes);
}

void serialize_file_history_definition(std::string& out, const FileHistoryDefinition& d) {
  // Adds to the end of `out` without clearing it, as the pretty form does too.
  out += json::to_json(d, json::Layout::compact);
}
void serialize_file_history_definition_pretty(std::string& out, const FileHistoryDefinition& d) {
  out += json::to_json(d, json::Layout::pretty);
}
void serialize_destination_setup_profile(json::Writer& w, const DestinationSetupProfile& p) {
  // Writes into the caller's open writer instead of a string, so the profile can become part of a
  // larger document.
  json::Codec<DestinationSetupProfile>::write(w, p);
}

}  // namespace qs::file_history::plan_records
