/*
 * Maps the two recovery states to and from their JSON text through static tables, which the two
 * readers reach by way of the generic `json::read_one`.
 */
#include "records/recovery_status.h"

namespace qs::recovery_kit {

// Called with a typed pointer that serves only to select the overload and is not dereferenced.
const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*) {
  using S = RecoveryProofStatus;
  // The reading list is longer than the writing list: three additional spellings are accepted for
  // the last state and normalised on output. Removing one would make stored records that still use
  // it unreadable.
  static const json::EnumDef<S> def{
      "RecoveryProofStatus",
      {{"unconfigured", S::unconfigured},
       {"usable", S::usable},
       {"needs_attention", S::needs_attention},
       {"prepared_by_quorrel_stone", S::prepared_by_quorrel_stone},
       {"prepared_by_quorrelstone", S::prepared_by_quorrel_stone},
       {"prepared_by_pellucorn", S::prepared_by_quorrel_stone},
       {"prepared_by_pellu_corn", S::prepared_by_quorrel_stone}},
      {{S::unconfigured, "unconfigured"},
       {S::usable, "usable"},
       {S::needs_attention, "needs_attention"},
       {S::prepared_by_quorrel_stone, "prepared_by_quorrel_stone"}}};
  return def;
}

// Reading and writing lists mirror each other, so text survives a round trip unchanged; keep them
// in step when adding a state.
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

Result<RecoveryProofStatus> deserialize_recovery_proof_status(json::Reader& r) {
  return json::read_one<RecoveryProofStatus>(r);
}
Result<RecoveryKitStatus> deserialize_recovery_kit_status(json::Reader& r) {
  return json::read_one<RecoveryKitStatus>(r);
}

}  // namespace qs::recovery_kit
