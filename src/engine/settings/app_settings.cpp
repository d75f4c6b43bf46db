/*
 * Describes the settings document as a table of keys and turns bytes, or a reader already
 * positioned, into AppSettings. A file passes through a bounded read, then the whole-document
 * parse, which is driven by the table; the first failure ends the chain and is returned. The same
 * table answers key lookups, so reading and lookup cannot disagree about a key. A separate builder
 * makes the settings used when there is no document.
 */
#include "settings/app_settings.h"

#include "file_history/plan_normalize.h"
#include "settings_io/settings_io.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

// Starts from the defaults that AppSettings::exclusion_policy takes unchanged, so an edit to those
// shared defaults reaches both policies; only the flag set here is fixed for the global one.
records::plan_records::BackupExclusionPolicy default_global_exclusion_policy() {
  records::plan_records::BackupExclusionPolicy p =
      records::plan_records::default_backup_exclusion_policy();
  p.honor_os_backup_exclusions = true;
  return p;
}

// Both keys are required, so a receipt holding only mutation_id is an error, and inside
// AppSettings that error fails the whole document. Leaving the receipt out altogether is accepted
// there.
const json::RecordDef<AppSettingsMutationReceipt>& json_record_def(
    const AppSettingsMutationReceipt*) {
  using M = AppSettingsMutationReceipt;
  static const json::RecordDef<M> def{"AppSettingsMutationReceipt", Strictness::lenient, {
      field<&M::mutation_id>("mutation_id", Presence::required),
      field<&M::committed_revision>("committed_revision", Presence::required),
  }};
  return def;
}

// The order of the entries is part of the format: it gives each value its place in the positional
// form and each key its number, from source at 0 through theme at 14 to updated_at at 29.
// Inserting or moving an entry shifts every position after it, so older arrays would no longer
// line up.
const json::RecordDef<AppSettings>& json_record_def(const AppSettings*) {
  using S = AppSettings;
  // `source`, `dest`, `active_definition_id` and `updated_at` may be left out of an object but
  // must stand in an array (null for none); every other member may be left out of either form.
  static const json::RecordDef<S> def{"AppSettings", Strictness::lenient, {
      field<&S::source>("source", Presence::optional),
      field<&S::dest>("dest", Presence::optional),
      field<&S::exclusion_policy>("exclusion_policy", Presence::defaulted),
      field<&S::global_exclusion_policy>("global_exclusion_policy", Presence::defaulted),
      field<&S::source_consistency_preference>("source_consistency_preference",
                                               Presence::defaulted),
      field<&S::retention_policy>("retention_policy", Presence::defaulted),
      field<&S::schedule_policy>("schedule_policy", Presence::defaulted),
      field<&S::file_history_definitions>("file_history_definitions", Presence::defaulted),
      field<&S::active_definition_id>("active_definition_id", Presence::optional),
      field<&S::clone_definitions>("clone_definitions", Presence::defaulted),
      field<&S::active_clone_definition_id>("active_clone_definition_id",
                                            Presence::defaulted_optional),
      field<&S::task_groups>("task_groups", Presence::defaulted),
      field<&S::task_group_run_history>("task_group_run_history", Presence::defaulted),
      field<&S::app_lock>("app_lock", Presence::defaulted),
      field<&S::theme>("theme", Presence::defaulted),
      field<&S::accent>("accent", Presence::defaulted),
      field<&S::notifications>("notifications", Presence::defaulted),
      field<&S::protection_paused_until>("protection_paused_until", Presence::defaulted_optional),
      field<&S::protection_retired_at>("protection_retired_at", Presence::defaulted_optional),
      field<&S::status_beacon>("status_beacon", Presence::defaulted),
      field<&S::status_beacon_hub>("status_beacon_hub", Presence::defaulted),
      field<&S::hub_agent>("hub_agent", Presence::defaulted),
      field<&S::machine_label>("machine_label", Presence::defaulted_optional),
      field<&S::eula_accepted_at>("eula_accepted_at", Presence::defaulted_optional),
      field<&S::telemetry>("telemetry", Presence::defaulted),
      field<&S::pending_encrypted_setup>("pending_encrypted_setup", Presence::defaulted_optional),
      field<&S::retained_encrypted_setups>("retained_encrypted_setups", Presence::defaulted),
      field<&S::settings_mutation_receipt>("settings_mutation_receipt",
                                           Presence::defaulted_optional),
      field<&S::configuration_updated_at>("configuration_updated_at",
                                          Presence::defaulted_optional),
      field<&S::updated_at>("updated_at", Presence::optional),
  }};
  return def;
}

AppSettings default_app_settings() {
  AppSettings s;
  // The plan must be added before the next line, since front() on an empty vector is undefined.
  s.file_history_definitions.push_back(file_history::default_file_history_definition());
  // Copies the id from the stored plan instead of spelling it again, so the active id matches a
  // plan in the list.
  s.active_definition_id = s.file_history_definitions.front().id;
  return s;
}

engine_error::Result<AppSettings> deserialize_app_settings(json::Reader& r) {
  return json::read_one<AppSettings>(r);
}

// Asks the table itself, so the number follows the order of its entries without a second list to
// maintain.
int identify_app_settings_field(std::string_view key) {
  return json::Codec<AppSettings>::def().find(key);
}

engine_error::Result<AppSettingsMutationReceipt> deserialize_app_settings_mutation_receipt(
    json::Reader& r) {
  return json::read_one<AppSettingsMutationReceipt>(r);
}

// Differs from the reader above only in the std::optional type argument, which is what lets null
// stand for no receipt.
engine_error::Result<std::optional<AppSettingsMutationReceipt>>
deserialize_option_settings_mutation_receipt(json::Reader& r) {
  return json::read_one<std::optional<AppSettingsMutationReceipt>>(r);
}

// Takes the input as a complete document, whereas deserialize_app_settings reads one value from a
// reader that the caller goes on using.
engine_error::Result<AppSettings> parse_app_settings_json(std::string_view bytes) {
  return json::parse_document<AppSettings>(bytes);
}

}  // namespace qs::settings::settings_records

namespace qs::settings {

// The limit is whatever the caller passes; k_app_settings_limit is not applied here by itself.
engine_error::Result<settings_records::AppSettings> read_app_settings_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit) {
  // On a failed read QS_TRY returns that error from this function, so the parser only sees bytes
  // that were read in full within the limit.
  auto bytes = QS_TRY(settings_io::read_regular_file_bounded(path, label, limit));
  // The view borrows the buffer, which lives until the function returns, after parsing has ended.
  // Passing the size keeps a zero byte in the file from cutting the text short.
  return settings_records::parse_app_settings_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qs::settings
