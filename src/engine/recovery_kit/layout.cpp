/*
 * Decides whether the paths recorded in a kit fit one of three layouts, and reads kit files under
 * a size limit. The layout check works on path text alone and never touches the store; it splits
 * generation paths into folder id and file name and compares the ids. Reading goes from an
 * existence test through a bounded read to a comparison with the receipt's size and digest. The
 * outcome separates a file that contradicts its receipt from one that could not be read.
 */
#include "recovery_kit/layout.h"

#include <limits>

#include "hashing/blake3.h"
#include "util/format.h"

namespace qs::recovery_kit {

namespace {

constexpr std::string_view k_kit_folder = "recovery-kit/";
// The closing slash matters: it keeps the prefix test from matching a sibling folder whose name
// merely begins with "generations".
constexpr std::string_view k_generations_folder = "recovery-kit/generations/";
constexpr std::string_view k_start_here = "recovery-kit/START-HERE.txt";
constexpr std::string_view k_legacy_readme = "recovery-kit/README-RESTORE.txt";
constexpr std::string_view k_legacy_definition = "recovery-kit/definition.quorrelstone-definition.json";
constexpr std::string_view k_readme_name = "README-RESTORE.txt";
constexpr std::string_view k_definition_name = "definition.quorrelstone-definition.json";
// Sealing adds a header and tags; an opened artifact is held to the limit itself afterwards.
constexpr uint64_t k_sealed_allowance = 1048576;

namespace msg {
// The placeholders are filled in order, label first and then the limit in bytes. Texts below that
// start in lower case are reasons for a single artifact; the full sentences are results of
// check_artifact_layout.
constexpr std::string_view exceeds_limit = "The stored emergency-kit {} exceeds the safety limit of {} bytes.";
constexpr std::string_view missing = "file is missing";
constexpr std::string_view declared_too_large = "declared size exceeds the {}-byte safety limit";
constexpr std::string_view size_changed = "size changed";
constexpr std::string_view hash_changed = "content hash changed";
constexpr std::string_view paths_mismatch = "The emergency-kit artifact paths do not match their receipts.";
constexpr std::string_view definition_generation = "The emergency-kit definition generation path is invalid.";
constexpr std::string_view reader_generation = "The emergency-kit reader generation path is invalid.";
constexpr std::string_view mixed_generations = "The emergency-kit receipt mixes artifact generations.";
constexpr std::string_view legacy_invalid = "The legacy emergency-kit artifact layout is invalid.";
constexpr std::string_view generation_invalid = "The emergency-kit generation path is invalid.";
}  // namespace msg

// A generation id is exactly 32 lowercase hex digits. Upper case is refused, so an id has one
// spelling and ids can be compared as plain text.
bool is_generation(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The generation and the rest after it, when `path` lies in a generation folder.
std::optional<std::pair<std::string_view, std::string_view>> split_generation(std::string_view path) {
  // On a path shorter than the prefix, substr(0, n) yields what there is and the comparison fails;
  // the later substr is reached only once the prefix is known to be there.
  if (path.substr(0, k_generations_folder.size()) != k_generations_folder) return std::nullopt;
  std::string_view rest = path.substr(k_generations_folder.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view generation = rest.substr(0, slash);
  if (!is_generation(generation)) return std::nullopt;
  // Both views point into `path` and must not outlive its text. The prefix takes 25 characters,
  // the id 32 and the slash one, so the rest starts at index 58. It may be empty or hold more
  // slashes; callers check it.
  return std::make_pair(generation, rest.substr(slash + 1));
}

// True when both are absent or both are present with equal text; an artifact known to just one of
// the two records is a mismatch.
bool paths_pair(const std::optional<RecoveryKitArtifactReceipt>& entry,
                const std::optional<std::string>& recorded) {
  if (entry.has_value() != recorded.has_value()) return false;
  return !entry || entry->path == *recorded;
}

engine_error::EngineError limit_error(std::string_view label, uint64_t limit) {
  return engine_error::EngineError::message(util::fmt(msg::exceeds_limit, label, limit));
}

}  // namespace

// Accepts a single path component that does not coincide with a name the kit uses itself. Without
// the reserved list, a reader could be recorded under the path of the readme, the definition or
// the kit record.
bool is_plain_kit_file_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  for (std::string_view reserved : {std::string_view("."), std::string_view(".."), std::string_view("generations"),
                                    std::string_view("START-HERE.txt"), std::string_view("recovery-kit.json"),
                                    k_readme_name, k_definition_name}) {
    if (name == reserved) return false;
  }
  return true;
}

// The reader must lie directly in the kit folder: "recovery-kit/reader.exe" passes, while
// "recovery-kit/generations/reader.exe" fails because the remainder contains a slash.
bool is_flat_kit_path(std::string_view path) {
  return path.substr(0, k_kit_folder.size()) == k_kit_folder && is_plain_kit_file_name(path.substr(k_kit_folder.size()));
}

// Returns the id as an owned string, since the split only gives views into the argument. The
// remainder must equal the name exactly, so a file in a deeper subfolder yields none.
std::optional<std::string> generation_of_named_artifact(std::string_view path, std::string_view file_name) {
  auto split = split_generation(path);
  if (!split || split->second != file_name) return std::nullopt;
  return std::string(split->first);
}

// The reader has no fixed file name, so any plain name is accepted where the readme and definition
// need an exact one.
std::optional<std::string> generation_of_reader(std::string_view path) {
  auto split = split_generation(path);
  if (!split || !is_plain_kit_file_name(split->second)) return std::nullopt;
  return std::string(split->first);
}

// The readme's path selects the layout, and the other artifacts are then held to that layout's
// rules. Pairing with the metadata comes first, so the later steps can use the receipt's paths
// alone.
std::optional<std::string> check_artifact_layout(const RecoveryKitMetadata& metadata,
                                                 const RecoveryKitReceipt& receipt) {
  if (!paths_pair(receipt.definition, metadata.definition_export_path) ||
      !paths_pair(receipt.restore_reader, metadata.restore_reader_path)) {
    return std::string(msg::paths_mismatch);
  }
  const std::string& readme = receipt.readme.path;
  // A start-here readme lies outside the generation folders and has no id of its own, so the
  // definition and the reader are compared with each other. If only one of them exists, a valid
  // path is enough.
  if (readme == k_start_here) {
    std::optional<std::string> definition_generation;
    if (receipt.definition) {
      definition_generation = generation_of_named_artifact(receipt.definition->path, k_definition_name);
      if (!definition_generation) return std::string(msg::definition_generation);
    }
    if (!receipt.restore_reader) return std::nullopt;
    auto reader_generation = generation_of_reader(receipt.restore_reader->path);
    if (!reader_generation) return std::string(msg::reader_generation);
    if (definition_generation && *definition_generation != *reader_generation) {
      return std::string(msg::mixed_generations);
    }
    return std::nullopt;
  }
  if (readme == k_legacy_readme) {
    if ((receipt.definition && receipt.definition->path != k_legacy_definition) ||
        (receipt.restore_reader && !is_flat_kit_path(receipt.restore_reader->path))) {
      return std::string(msg::legacy_invalid);
    }
    return std::nullopt;
  }
  auto generation = generation_of_named_artifact(readme, k_readme_name);
  if (!generation) return std::string(msg::generation_invalid);
  // `generation` holds a value here, so a path that yields none also compares unequal. A malformed
  // definition path thus gives the same sentence as one from another generation; the reader below
  // is treated alike.
  if (receipt.definition &&
      generation_of_named_artifact(receipt.definition->path, k_definition_name) != generation) {
    return std::string(msg::mixed_generations);
  }
  if (receipt.restore_reader && generation_of_reader(receipt.restore_reader->path) != generation) {
    return std::string(msg::mixed_generations);
  }
  return std::nullopt;
}

// The size is queried before any content is read, so an object already over its bound is refused
// without loading it. The label only serves the error text.
engine_error::Result<std::vector<uint8_t>> read_kit_file_within_limit(
    const store::RepositoryStore& store, std::string_view key, StoredBytes stored, uint64_t limit,
    std::string_view label) {
  uint64_t size = QS_TRY(store::repo_store::object_size(store, key));
  if (stored == StoredBytes::yes) {
    if (size > limit) return limit_error(label, limit);
    // Only the queried size is taken, so a file that grows meanwhile cannot push past the limit.
    return store::repo_store::read_object_range(store, key, 0, size);
  }
  // Saturates instead of wrapping around when the limit is near the top of uint64_t. For the
  // readme, 262144 + 1048576 allows a sealed object of 1310720 bytes.
  uint64_t allowed = limit > std::numeric_limits<uint64_t>::max() - k_sealed_allowance
                         ? std::numeric_limits<uint64_t>::max()
                         : limit + k_sealed_allowance;
  if (size > allowed) return limit_error(label, limit);
  std::vector<uint8_t> bytes = QS_TRY(
      store::repo_store::read_artifact(store, key, store::repo_store::artifact_kind_for_key(key)));
  // The allowance was for the sealed form only: a readme that opens to 262145 bytes is refused
  // here even though its stored size passed above.
  if (bytes.size() > limit) return limit_error(label, limit);
  return bytes;
}

// ArtifactInvalid means the file is missing or disagrees with its receipt, or that the receipt
// declares too much; ArtifactReadFailed carries an error from the store or the bounded read. An
// actual size over the limit is therefore a read failure, while a declared one is invalid.
ArtifactReadOutcome read_receipted_artifact(const store::RepositoryStore& store,
                                            const RecoveryKitArtifactReceipt& receipt,
                                            StoredBytes stored, uint64_t limit,
                                            std::string_view label) {
  // Asked separately so that an absent file becomes a finding about the kit and not a general read
  // error.
  auto exists = store::repo_store::object_exists(store, receipt.path);
  if (!exists.ok()) return ArtifactReadFailed{exists.error().to_string()};
  if (!exists.value()) return ArtifactInvalid{std::string(msg::missing)};
  if (receipt.size_bytes > limit) return ArtifactInvalid{util::fmt(msg::declared_too_large, limit)};
  auto bytes = read_kit_file_within_limit(store, receipt.path, stored, limit, label);
  if (!bytes.ok()) return ArtifactReadFailed{bytes.error().to_string()};
  // For a sealed artifact these are the opened bytes, so receipts describe the content before
  // sealing. Comparing sizes first gives the more precise reason and spares the hashing.
  if (bytes.value().size() != receipt.size_bytes) return ArtifactInvalid{std::string(msg::size_changed)};
  // A text comparison, so the receipt must spell the digest just as blake3_hex does.
  if (hashing::blake3_hex(bytes.value()) != receipt.blake3) return ArtifactInvalid{std::string(msg::hash_changed)};
  return ArtifactVerified{std::move(bytes).value()};
}

}  // namespace qs::recovery_kit
