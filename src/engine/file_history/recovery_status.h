// The two states a plan's setup profile records about recovery: whether restoring from the
// destination has been proven, and how the recovery kit stands.
// Plain values; the tables are read-only after first use, so any thread may read.
#pragma once

#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::file_history {

enum class RecoveryProofStatus { unconfigured, usable, needs_attention, prepared_by_quorrel_stone };
enum class RecoveryKitStatus { not_created, current, needs_refresh, reader_missing, verified };

const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*);
const json::EnumDef<RecoveryKitStatus>& json_enum_def(const RecoveryKitStatus*);

[[nodiscard]] engine_error::Result<RecoveryProofStatus> deserialize_recovery_proof_status(
    json::Reader& r);
[[nodiscard]] engine_error::Result<RecoveryKitStatus> deserialize_recovery_kit_status(
    json::Reader& r);

// Maps one name to its value; an unknown name fails with the unknown-variant error.
[[nodiscard]] engine_error::Result<RecoveryProofStatus> parse_recovery_proof_status_name(
    std::string_view name);
[[nodiscard]] engine_error::Result<RecoveryKitStatus> parse_recovery_kit_status_name(
    std::string_view name);

// Writes the value's one written name as a JSON string.
void serialize_recovery_proof_status(json::Writer& w, RecoveryProofStatus s);
void serialize_recovery_kit_status(json::Writer& w, RecoveryKitStatus s);

}  // namespace qs::file_history
