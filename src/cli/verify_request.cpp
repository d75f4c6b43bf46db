#include "verify_request.h"

#include "image_external/staging_folders.h"
#include "platform/platform.h"
#include "restore_reader/requests.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"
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
    if (!id.empty()) {
      // Its entries are read and checked as they stream past, never kept: held whole, those of a
      // snapshot of a million files would be the largest thing the whole verification holds.
      const store::RepositoryStore store = restore_reader::open_repository_store(reader);
      QS_TRY(restore_reader::stream_snapshot_manifest(store, util::fmt("snapshots/{}.json", id), id,
                                                      [](records::repo_records::ManifestEntry&) {}));
    }
  }
  // The named snapshot only has to load: the whole repository is verified.
  verify_report::VerifyOptions options;
  options.skip_status_updates = true;
  return verify::verify_repository(reader, verify::VerifyMode::full, options);
}

}  // namespace qs::cli
