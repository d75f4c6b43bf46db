#include "image_manifests/image_artifacts.h"

#include "fs/confined_fs.h"
#include "recovery_kit/repo_artifacts.h"
#include "util/format.h"

namespace qs {

namespace image_manifests {

std::string parser_text(const EngineError& error) {
  if (const JsonError* json = error.json_error()) return json->to_string();
  return engine_error::display_engine_error(error);
}

Result<std::optional<std::vector<FolderEntry>>> list_repository_folder(const std::filesystem::path& repository,
                                                                       std::string_view relative) {
  std::optional<platform::Fd> folder = QS_TRY(confined_fs::open_repository_folder(repository, relative));
  if (!folder) return std::optional<std::vector<FolderEntry>>();
  platform::DirReader entries = QS_TRY(platform::DirReader::open(*folder));
  std::vector<FolderEntry> out;
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(entries.next());
    if (!entry) break;
    platform::FileKind kind = entry->kind;
    if (!entry->kind_known) kind = QS_TRY(platform::stat_at_nofollow(*folder, entry->name)).kind;
    out.push_back(FolderEntry{std::move(entry->name), kind});
  }
  return std::optional<std::vector<FolderEntry>>(std::move(out));
}

}  // namespace image_manifests

namespace repo_artifacts {

namespace {

template <class Parse>
auto read_and_parse(const RestoreReader& reader, ArtifactKind kind, const std::filesystem::path& path,
                    std::string_view name, const char* refusal, Parse parse)
    -> decltype(parse(std::string_view())) {
  std::vector<uint8_t> bytes = QS_TRY(read_typed_artifact(reader, kind, path));
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed.ok()) return EngineError::message(fmt(refusal, name, image_manifests::parser_text(parsed.error())));
  return parsed;
}

}  // namespace

Result<image_records::ImageCaptureManifest> read_image_capture_manifest(const RestoreReader& reader,
                                                                        ArtifactKind kind,
                                                                        const std::filesystem::path& path,
                                                                        std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image manifest {}: {}",
                        image_records::parse_image_capture_manifest);
}

Result<image_records::ImageSetManifest> read_image_set_manifest(const RestoreReader& reader, ArtifactKind kind,
                                                                const std::filesystem::path& path,
                                                                std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image set {}: {}",
                        image_records::parse_image_set_manifest);
}

Result<image_records::ImageCaptureCheckpoint> read_image_capture_checkpoint(const RestoreReader& reader,
                                                                            ArtifactKind kind,
                                                                            const std::filesystem::path& path,
                                                                            std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image checkpoint {}: {}",
                        image_records::parse_image_capture_checkpoint);
}

Result<std::vector<image_records::ImageCheckpointBlockDelta>> read_image_checkpoint_deltas(
    const RestoreReader& reader, ArtifactKind kind, const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image checkpoint delta {}: {}",
                        image_records::parse_image_checkpoint_deltas);
}

}  // namespace repo_artifacts
}  // namespace qs
