/*
 * Ties the two recovery status enums to their JSON names. Each json_enum_def overload holds a
 * table with two lists, one from accepted spellings to values and one from values to the single
 * written name. The parse functions look a bare name up in that table through parse_name, while
 * the deserialize and serialize functions hand the work to the json library.
 */
#include "file_history/recovery_status.h"

namespace qs::file_history {

const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*) {
  using S = RecoveryProofStatus;
  // The static is built once, on the first call, and shared from then on. Four spellings lead to
  // prepared_by_quorrel_stone but one is written, so a document holding "prepared_by_pellucorn"
  // comes back out as "prepared_by_quorrel_stone". A new enumerator needs a row in both lists.
  static const json::EnumDef<S> def{
      "RecoveryProofStatus",
      {{"unconfigured", S::unconfigured},
       {"usable", S::usable},
       {"needs_attention", S::needs_attention},
       {"prepared_by_quorrel_stone", S::prepared_by_quorrel_stone},
       {"prepared_by_quorrelstone", S::prepared_by_quorrel_stone},
       {"prepared_by_pellu_corn", S::prepared_by_quorrel_stone},
       {"prepared_by_pellucorn", S::prepared_by_quorrel_stone}},
      {{S::unconfigured, "unconfigured"},
       {S::usable, "usable"},
       {S::needs_attention, "needs_attention"},
       {S::prepared_by_quorrel_stone, "prepared_by_quorrel_stone"}}};
  return def;
}

const json::EnumDef<RecoveryKitStatus>& json_enum_def(const RecoveryKitStatus*) {
  using S = RecoveryKitStatus;
  static const json::EnumDef<S> def{
      "RecoveryKitStatus",
      {{"not_created", S::not_created},
       {"current", S::current},
       {"needs_refresh", S::needs_refresh},
       {"reader_missing", S::reader_missing},
       {"verified", S::verified}},
      {{S::not_created, "not_created"},
       {S::current, "current"},
       {S::needs_refresh, "needs_refresh"},
       {S::reader_missing, "reader_missing"},
       {S::verified, "verified"}}};
  return def;
}

engine_error::Result<RecoveryProofStatus> deserialize_recovery_proof_status(json::Reader& r) {
  return json::read_one<RecoveryProofStatus>(r);
}
engine_error::Result<RecoveryKitStatus> deserialize_recovery_kit_status(json::Reader& r) {
  return json::read_one<RecoveryKitStatus>(r);
}


namespace {
template <class E>
engine_error::Result<E> parse_name(std::string_view name) {
  // The null pointer is never read; its type alone picks the json_enum_def overload.
  const json::EnumDef<E>& def = json_enum_def(static_cast<const E*>(nullptr));
  if (const E* v = def.find(name)) return *v;
  // The message is built from the rejected name and the accepted spellings, aliases included.
  return engine_error::EngineError::json(
      engine_error::JsonError{json::unknown_variant_message(name, def.spellings), 0, 0});
}
}  // namespace

engine_error::Result<RecoveryProofStatus> parse_recovery_proof_status_name(std::string_view name) {
  return parse_name<RecoveryProofStatus>(name);
}
engine_error::Result<RecoveryKitStatus> parse_recovery_kit_status_name(std::string_view name) {
  return parse_name<RecoveryKitStatus>(name);
}

void serialize_recovery_proof_status(json::Writer& w, RecoveryProofStatus s) {
  json::Codec<RecoveryProofStatus>::write(w, s);
}
void serialize_recovery_kit_status(json::Writer& w, RecoveryKitStatus s) {
  json::Codec<RecoveryKitStatus>::write(w, s);
}

}  // namespace qs::file_history
