#include "verify_request.h"

#include "image_external/staging_folders.h"
#include "platform/platform.h"
#include "restore_reader/requests.h"
#include "restore_reader/snapshots.h"
#include "util/text.h"
#include "verify/driver.h"

namespace qs::cli {

engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, const std::optional<std::string>& snapshot_id) {
  // What killed verifications left in the temporary folder goes first.
  (void)image_external::staging_folders::remove_dead_staging_folders(platform::temporary_directory());
  QS_CHECK(restore_reader::require_reader_unlocked(reader));
  if (snapshot_id) {
    std::string_view id = util::text::trim(*snapshot_id);
    if (!id.empty()) QS_TRY(restore_reader::load_snapshot(reader, id));
  }
  // The named snapshot only has to load: the whole repository is verified.
  verify_report::VerifyOptions options;
  options.skip_status_updates = true;
  return verify::verify_repository(reader, verify::VerifyMode::full, options);
}

}  // namespace qs::cli
