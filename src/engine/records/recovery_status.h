// The two states a plan's setup profile records about recovery: whether restoring from the
// destination has been proven, and how the recovery kit stands. The recovery kit will own them.
// Plain values; the tables are read-only after first use, so any thread may read.
#pragma once

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::recovery_kit {

enum class RecoveryProofStatus { unconfigured, usable, needs_attention, prepared_by_quorrel_stone };
enum class RecoveryKitStatus { not_created, current, needs_refresh, reader_missing, verified };

const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*);
const json::EnumDef<RecoveryKitStatus>& json_enum_def(const RecoveryKitStatus*);

[[nodiscard]] Result<RecoveryProofStatus> deserialize_recovery_proof_status(json::Reader& r);
[[nodiscard]] Result<RecoveryKitStatus> deserialize_recovery_kit_status(json::Reader& r);

}  // namespace qs::recovery_kit
