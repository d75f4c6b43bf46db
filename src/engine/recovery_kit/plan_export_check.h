// The semantic fingerprint of a backup plan, taken over a canonical form from which machine-local
// details, time stamps and the plan's own recovery status are removed, so a kit's stored export
// and the plan in use agree as long as what the plan does is unchanged. No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "file_history/plan_record.h"

namespace qs::recovery_kit {

[[nodiscard]] engine_error::Result<std::string> fingerprint_plan_definition(
    const file_history::plan_records::FileHistoryDefinition& d);

// None when the stored export is a supported export whose fingerprint is `fingerprint`, else the
// sentence that says why not.
std::optional<std::string> check_plan_export(std::string_view export_bytes, std::string_view fingerprint);

struct CurrentPlanExport {
  std::string export_text;
  std::string fingerprint;
};

[[nodiscard]] engine_error::Result<CurrentPlanExport> export_current_plan(
    file_history::plan_records::FileHistoryDefinition d);

}  // namespace qs::recovery_kit
