// Whether a kit's reader provenance can be trusted for the stored reader: the one trusted source,
// the stored reader's exact digest, a self-test report of this product build in which both
// fixtures restored and verified, and a report digest that still matches. Each check returns
// success or the one sentence that says what failed. No state; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "recovery_kit/kit_records.h"

namespace qs::recovery_kit {

// The first failing rule's sentence, or none when the provenance binds `reader_digest`.
std::optional<std::string> verify_reader_self_test_receipt(const RecoveryKitReaderProvenance& provenance,
                                                           std::string_view reader_digest);

// The first failing identity or case rule's sentence, or none.
std::optional<std::string> check_self_test_identity(
    const restore_reader::RestoreReaderSelfTestReport& report);

// The compact form of the report, whose digest the provenance records.
[[nodiscard]] engine_error::Result<std::string> self_test_report_bytes(
    const restore_reader::RestoreReaderSelfTestReport& report);

}  // namespace qs::recovery_kit
