/*
 * Reports a folder's free space and volume identity; a failed space query drops its error, a
 * failed identity query returns one as text.
 */
#include "restore/destination_probe.h"

#include "fs/confined_fs.h"
#include "platform/platform.h"
#include "util/format.h"

namespace qs::destination_probe {

std::optional<FolderFreeSpace> query_free_space(const std::filesystem::path& folder) {
  auto space = platform::volume_space(folder);
  if (!space.ok()) return std::nullopt;
  FolderFreeSpace out{space->total_bytes, space->available_bytes, 0};
  // The guard avoids dividing by zero and leaves the ratio 0; 50 of 200 bytes gives 0.25.
  if (out.total_bytes != 0) out.ratio = static_cast<double>(out.available_bytes) / static_cast<double>(out.total_bytes);
  return out;
}

Result<std::string> compute_volume_identity(const std::filesystem::path& folder) {
  auto st = platform::stat_path(folder);
  if (!st.ok()) {
    return EngineError::message(
        fmt("Could not open the selected destination at {}: {}", folder.string(), confined_fs::io_text(st.error())));
  }
  // A plain file has a device number too, so without this test it would pass as a destination.
  if (st->kind != platform::FileKind::directory) {
    return EngineError::message("The selected backup destination is not a folder.");
  }
  return fmt("linux-device:{}", st->dev);
}

}  // namespace qs::destination_probe
