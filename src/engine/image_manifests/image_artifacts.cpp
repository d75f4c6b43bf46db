/*
 * Lists folders of a repository and reads its image artifacts into records. The listing opens the
 * folder through confined_fs and works from that one descriptor. The artifact readers share a
 * single template that fetches the bytes through the restore reader, parses them and puts the
 * artifact's name into a parse error; they differ only in parser and error text.
 */
#include "image_manifests/image_artifacts.h"

#include "fs/confined_fs.h"
#include "restore_reader/repo_artifacts.h"
#include "util/format.h"

namespace qs::image_manifests {

// A JSON error is given in its own words; other errors get the general display text.
std::string parser_text(const engine_error::EngineError& error) {
  if (const engine_error::JsonError* json = error.json_error()) return json->to_string();
  return engine_error::display_engine_error(error);
}

engine_error::Result<std::optional<std::vector<FolderEntry>>> list_repository_folder(
    const std::filesystem::path& repository, std::string_view relative) {
  std::optional<platform::Fd> folder =
      QS_TRY(fs::confined_fs::open_repository_folder(repository, relative));
  // No folder gives an empty optional, while a folder without entries gives an empty vector, so
  // callers can tell the two apart.
  if (!folder) return std::optional<std::vector<FolderEntry>>();
  platform::DirReader entries = QS_TRY(platform::DirReader::open(*folder));
  std::vector<FolderEntry> out;
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(entries.next());
    if (!entry) break;
    platform::FileKind kind = entry->kind;
    // Directory reads do not always report a kind, so the entry is then looked up relative to the
    // open folder. Links are not followed: a symbolic link is reported as itself. This must come
    // before the name is moved out below.
    if (!entry->kind_known) kind = QS_TRY(platform::stat_at_nofollow(*folder, entry->name)).kind;
    out.push_back(FolderEntry{std::move(entry->name), kind});
  }
  return std::optional<std::vector<FolderEntry>>(std::move(out));
}

namespace repo_artifacts {

namespace {

// The return type is taken from the parser, so each reader gets its own record type. A read
// failure is passed on unchanged; only parse failures are reworded.
template <class Parse>
auto read_and_parse(const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
                    const std::filesystem::path& path, std::string_view name, const char* refusal,
                    Parse parse) -> decltype(parse(std::string_view())) {
  std::vector<uint8_t> bytes =
      QS_TRY(restore_reader::repo_artifacts::read_typed_artifact(reader, kind, path));
  // The view borrows from the local byte buffer, which ends with this function, so a parser used
  // here must return records that own their data.
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The refusal text needs two placeholders, filled with the name first and the parser's message
  // second.
  if (!parsed.ok())
    return engine_error::EngineError::message(
        util::fmt(refusal, name, image_manifests::parser_text(parsed.error())));
  return parsed;
}

}  // namespace

// Here and in the readers below, the name serves only the error text; the path decides what is
// read, and the kind is passed on to the restore reader.
engine_error::Result<records::image_records::ImageCaptureManifest> read_image_capture_manifest(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image manifest {}: {}",
                        records::image_records::parse_image_capture_manifest);
}

engine_error::Result<records::image_records::ImageSetManifest> read_image_set_manifest(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image set {}: {}",
                        records::image_records::parse_image_set_manifest);
}

engine_error::Result<records::image_records::ImageCaptureCheckpoint> read_image_capture_checkpoint(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image checkpoint {}: {}",
                        records::image_records::parse_image_capture_checkpoint);
}

// One artifact holds a whole list of deltas, so a parse error refuses the list rather than
// returning part of it.
engine_error::Result<std::vector<records::image_records::ImageCheckpointBlockDelta>>
read_image_checkpoint_deltas(const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
                             const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(reader, kind, path, name, "could not parse image checkpoint delta {}: {}",
                        records::image_records::parse_image_checkpoint_deltas);
}

}  // namespace repo_artifacts
}  // namespace qs::image_manifests
