/*
 * Gathers a restore's environment settings into one value: platform::environment_variable looks
 * each variable up, and a parser picked for that setting turns the text into a typed field, so no
 * raw text leaves here.
 */
#include "restore/restore_environment.h"

#include "blob_store/range_restore.h"
#include "platform/platform.h"
#include "util/text.h"

namespace qs::restore {

RestoreEnvironment read_restore_environment() {
  using namespace restore::restore_read_plan;
  RestoreEnvironment out;
  // Both the variable's name and the rule for what counts as on come from range_restore.
  out.selected_range_prefetch = blob_store::range_restore::prefetch_switched_on(
      platform::environment_variable(blob_store::range_restore::k_prefetch_variable));
  out.read_mode = read_mode_from_text(platform::environment_variable(k_read_mode_variable));
  out.read_tuning.density_threshold =
      density_threshold_from_text(platform::environment_variable(k_density_threshold_variable));
  out.read_tuning.max_files_per_pack_for_range =
      max_files_from_text(platform::environment_variable(k_max_files_variable));
  // Only the requested count is kept; no default is filled in here.
  out.file_concurrency =
      util::text::parse_requested_workers(platform::environment_variable(k_concurrency_variable));
  out.directory_concurrency =
      util::text::parse_requested_workers(platform::environment_variable(k_directory_concurrency_variable));
  return out;
}

}  // namespace qs::restore
