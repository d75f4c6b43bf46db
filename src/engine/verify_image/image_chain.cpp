#include "verify_image/image_chain.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::verify_image {

namespace {

// The "*.json" regular files directly in `dir` (not ".tmp-*"), sorted; empty when the folder
// cannot be examined.
Result<std::vector<std::filesystem::path>> list_json_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  auto st = platform::stat_path(dir);
  if (!st.ok() || st->kind != platform::FileKind::directory) return out;
  platform::Fd fd = QS_TRY(platform::open_path(dir, O_RDONLY | O_DIRECTORY));
  platform::DirReader entries = QS_TRY(platform::DirReader::open(fd));
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(entries.next());
    if (!entry) break;
    if (!entry->name.ends_with(".json") || entry->name.starts_with(".tmp-")) continue;
    auto kind = platform::stat_at_nofollow(fd, entry->name);
    if (!kind.ok() || kind->kind != platform::FileKind::regular) continue;
    out.push_back(dir / entry->name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<std::filesystem::path>> list_capture_manifest_files(const RestoreReader& reader) {
  return list_json_files(reader.path / "images" / "manifests");
}

Result<CaptureManifestReferences> read_capture_manifest(const RestoreReader&, const std::filesystem::path&) {
  return EngineError::message(std::string(msg::manifest_unreadable));
}

Result<ImageChainSummary> verify_image_chain(const RestoreReader& reader, const std::set<std::string>&,
                                             const std::optional<std::string>&) {
  ImageChainSummary summary;
  std::vector<std::filesystem::path> sets = QS_TRY(list_json_files(reader.path / "images"));
  for (const auto& path : sets) {
    std::string set_id = text::to_valid_utf8(path.stem().string());
    summary.issues.push_back(verify::ImageChainIssue{"unknown", set_id, verify::ImageBackupKind::full,
                                                     fmt(msg::set_unchecked, set_id), false});
  }
  return summary;
}

}  // namespace qs::verify_image
