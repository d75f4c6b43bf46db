#include "verify_request.h"

#include <utility>

#include "image_external/staging_folders.h"
#include "platform/platform.h"
#include "restore_reader/requests.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"
#include "util/text.h"
#include "verify/driver.h"

namespace qs::cli {

namespace {

// What the progress line says of each step.
std::string_view step_text(verify::VerifyStep step) {
  switch (step) {
    case verify::VerifyStep::reading_snapshots: return "reading the snapshots";
    case verify::VerifyStep::checking_objects: return "checking loose objects";
    case verify::VerifyStep::checking_blobs: return "checking";
    case verify::VerifyStep::checking_files: return "rebuilding";
    case verify::VerifyStep::checking_images: return "checking disk images";
  }
  return "";
}

void tell_verify_step(ProgressLine& progress, const verify::VerifyStepStart& start) {
  if (!start.counted) {
    progress.step(step_text(start.step));
    return;
  }
  const ProgressUnit unit = start.step == verify::VerifyStep::checking_files ? ProgressUnit::files : ProgressUnit::blobs;
  progress.count(step_text(start.step), unit, start.items_total, start.bytes_total);
}

}  // namespace

engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, const std::optional<std::string>& snapshot_id,
    ProgressLine* progress) {
  // What killed verifications left in the temporary folder goes first.
  (void)image_external::staging_folders::remove_dead_staging_folders(platform::temporary_directory());
  QS_CHECK(restore_reader::require_reader_unlocked(reader));
  if (progress && snapshot_id) progress->step("reading the snapshot");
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
  verify::VerifyHooks hooks;
  if (progress) {
    // Called after each pack or file checked from the workers: it only raises two counters.
    hooks.progress = [progress](const verify::VerifyProgress& done) {
      progress->reach(done.items_completed, done.bytes_completed);
    };
    hooks.step = [progress](const verify::VerifyStepStart& start) { tell_verify_step(*progress, start); };
  }
  return verify::verify_repository(reader, verify::VerifyMode::full, options, nullptr, std::move(hooks));
}

}  // namespace qs::cli
