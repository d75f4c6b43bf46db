/*
 * Turns a file path under the opened repository folder into a store key, reads the artifact behind
 * that key and, for image documents, parses the bytes. An ArtifactReader settles the unlock
 * requirement and opens the store once, in its constructor; a read then passes that kept result,
 * the identity check and the key check, in this order, before it touches the store. The image
 * readers differ only in the parser and the sentence they give to one shared template, which hands
 * read errors on unchanged and rewords parse errors.
 */
#include "restore_reader/repo_artifacts.h"

#include "util/format.h"
#include "util/text.h"

namespace qs::restore_reader::repo_artifacts {

namespace {

namespace msg {
constexpr std::string_view outside = "repository artifact path {} is outside repository root {}";
constexpr std::string_view unsafe = "repository artifact path must contain only safe relative components";
constexpr std::string_view not_unicode = "repository artifact path is not valid Unicode";
constexpr std::string_view no_file = "repository artifact path must name a file inside the repository";
}  // namespace msg

// The path's components, without the empty one a trailing separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  // A path with a trailing separator iterates with an empty last component. Left in, a root of
  // "/data/repo/" would have one component more than "/data/repo", and no path below it would
  // match.
  std::vector<std::filesystem::path> out(p.begin(), p.end());
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

engine_error::Result<std::string> repository_key_for_path(
    const restore_reader::RestoreReader& reader, const std::filesystem::path& path) {
  const auto root = components(reader.path);
  const auto given = components(path);
  // Compares whole components and never consults the disk: under the root /data/repo, the path
  // /data/repo2/x is refused because repo2 is not repo, where a plain text prefix would have
  // matched.
  bool inside = given.size() >= root.size();
  for (size_t i = 0; inside && i < root.size(); ++i) inside = given[i] == root[i];
  if (!inside)
    return engine_error::EngineError::message(
        util::fmt(msg::outside, path.string(), reader.path.string()));
  std::string key;
  size_t names = 0;
  // Starts after the root's components: for the root /data/repo, the path /data/repo/images/a.json
  // gives the key "images/a.json".
  for (size_t i = root.size(); i < given.size(); ++i) {
    const std::filesystem::path& c = given[i];
    // The prefix test above does not resolve "..", so /data/repo/../x passes it and has to be
    // stopped here. Nothing is normalised, so a lone "." is refused too.
    if (c.has_root_name() || c.has_root_directory() || c == "." || c == "..") {
      return engine_error::EngineError::message(std::string(msg::unsafe));
    }
    const std::string name = c.string();
    if (!util::text::is_valid_utf8(name))
      return engine_error::EngineError::message(std::string(msg::not_unicode));
    if (names++ > 0) key += '/';
    key += name;
  }
  // The repository folder itself passes the prefix test with no component left over, which would
  // make an empty key.
  if (names == 0) return engine_error::EngineError::message(std::string(msg::no_file));
  return key;
}

// identity_ has to stay declared before unlocked_ in the class: members are initialised in that
// order, and the unlock check uses identity_.
ArtifactReader::ArtifactReader(const restore_reader::RestoreReader& reader)
    : identity_(reader), unlocked_(restore_reader::require_unlocked(identity_)) {
  if (unlocked_.ok()) store_ = restore_reader::open_repository_store(reader);
}

engine_error::Result<std::vector<uint8_t>> ArtifactReader::read(crypto::ArtifactKind kind,
                                                                const std::filesystem::path& path) const {
  // Has to come before the use of store_, which holds a value only when unlocked_ is a success.
  QS_CHECK(unlocked_);
  QS_CHECK(identity_.check());
  std::string key = QS_TRY(repository_key_for_path(reader(), path));
  return store::repo_store::read_artifact(*store_, key, kind);
}

engine_error::Result<std::vector<uint8_t>> read_typed_artifact(
    const restore_reader::RestoreReader& reader, crypto::ArtifactKind kind,
    const std::filesystem::path& path) {
  // The temporary reader lives until the read returns, and the result owns its bytes. Each call
  // repeats the unlock check and opens a store again.
  return ArtifactReader(reader).read(kind, path);
}

std::string parser_text(const engine_error::EngineError& error) {
  if (const engine_error::JsonError* json = error.json_error()) return json->to_string();
  return engine_error::display_engine_error(error);
}

namespace {

// Returns whatever Result type the parser returns, so one body serves documents of different
// types.
template <class Parse>
auto read_and_parse(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                    const std::filesystem::path& path, std::string_view name, const char* refusal,
                    Parse parse) -> decltype(parse(std::string_view())) {
  std::vector<uint8_t> bytes = QS_TRY(artifacts.read(kind, path));
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed.ok())
    return engine_error::EngineError::message(util::fmt(refusal, name, parser_text(parsed.error())));
  return parsed;
}

}  // namespace

engine_error::Result<records::image_records::ImageCaptureManifest> read_image_capture_manifest(
    const ArtifactReader& artifacts, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(artifacts, kind, path, name, "could not parse image manifest {}: {}",
                        records::image_records::parse_image_capture_manifest);
}

engine_error::Result<records::image_records::ImageSetManifest> read_image_set_manifest(
    const ArtifactReader& artifacts, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(artifacts, kind, path, name, "could not parse image set {}: {}",
                        records::image_records::parse_image_set_manifest);
}

engine_error::Result<records::image_records::ImageCaptureCheckpoint> read_image_capture_checkpoint(
    const ArtifactReader& artifacts, crypto::ArtifactKind kind,
    const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(artifacts, kind, path, name, "could not parse image checkpoint {}: {}",
                        records::image_records::parse_image_capture_checkpoint);
}

engine_error::Result<std::vector<records::image_records::ImageCheckpointBlockDelta>>
read_image_checkpoint_deltas(const ArtifactReader& artifacts, crypto::ArtifactKind kind,
                             const std::filesystem::path& path, std::string_view name) {
  return read_and_parse(artifacts, kind, path, name, "could not parse image checkpoint delta {}: {}",
                        records::image_records::parse_image_checkpoint_deltas);
}

}  // namespace qs::restore_reader::repo_artifacts
