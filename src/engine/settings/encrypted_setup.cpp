/*
 * Binds the two encrypted-setup records to their JSON keys and reads them from a reader that the
 * caller has already opened. Each table pairs a key with the struct member it fills, and the
 * deserialize functions are thin entries into the generic record reader, which works from those
 * tables. The pointer parameter of `json_record_def` is unnamed and only selects the overload, so
 * a null pointer of the right type is enough.
 */
#include "settings/encrypted_setup.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<PendingEncryptedSetup>& json_record_def(const PendingEncryptedSetup*) {
  using S = PendingEncryptedSetup;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // never dangles. Lenient means that a key outside this table is skipped, but all thirteen listed
  // ones must be there: the initial values in the struct never stand in for a missing member.
  static const json::RecordDef<S> def{"PendingEncryptedSetup", Strictness::lenient, {
      field<&S::version>("version", Presence::required),
      field<&S::operation_id>("operation_id", Presence::required),
      field<&S::destination>("destination", Presence::required),
      field<&S::destination_label>("destination_label", Presence::required),
      field<&S::destination_type>("destination_type", Presence::required),
      field<&S::sources>("sources", Presence::required),
      field<&S::intended_definitions>("intended_definitions", Presence::required),
      field<&S::active_definition_id>("active_definition_id", Presence::required),
      field<&S::auto_backup>("auto_backup", Presence::required),
      field<&S::start_at_login>("start_at_login", Presence::required),
      field<&S::phase>("phase", Presence::required),
      field<&S::created_at>("created_at", Presence::required),
      field<&S::updated_at>("updated_at", Presence::required),
  }};
  return def;
}

const json::RecordDef<RetainedEncryptedSetup>& json_record_def(const RetainedEncryptedSetup*) {
  using S = RetainedEncryptedSetup;
  static const json::RecordDef<S> def{"RetainedEncryptedSetup", Strictness::lenient, {
      field<&S::operation_id>("operation_id", Presence::required),
      field<&S::destination>("destination", Presence::required),
      field<&S::destination_label>("destination_label", Presence::required),
      field<&S::retained_at>("retained_at", Presence::required),
      field<&S::reason>("reason", Presence::required),
  }};
  return def;
}

engine_error::Result<PendingEncryptedSetup> deserialize_pending_encrypted_setup(json::Reader& r) {
  return json::read_one<PendingEncryptedSetup>(r);
}

// Two levels come back: a failed Result means that the value could not be read, while a successful
// one holding an empty optional means null was written. Callers must test both before using the
// setup.
engine_error::Result<std::optional<PendingEncryptedSetup>>
deserialize_option_pending_encrypted_setup(json::Reader& r) {
  return json::read_one<std::optional<PendingEncryptedSetup>>(r);
}

engine_error::Result<RetainedEncryptedSetup> deserialize_retained_encrypted_setup(json::Reader& r) {
  return json::read_one<RetainedEncryptedSetup>(r);
}

}  // namespace qs::settings::settings_records
