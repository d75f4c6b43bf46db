#include "recovery_kit/layout.h"

#include <limits>

#include "hashing/blake3.h"
#include "util/format.h"

namespace qs::recovery_kit {

namespace {

constexpr std::string_view kKitFolder = "recovery-kit/";
constexpr std::string_view kGenerationsFolder = "recovery-kit/generations/";
constexpr std::string_view kStartHere = "recovery-kit/START-HERE.txt";
constexpr std::string_view kLegacyReadme = "recovery-kit/README-RESTORE.txt";
constexpr std::string_view kLegacyDefinition = "recovery-kit/definition.quorrelstone-definition.json";
constexpr std::string_view kReadmeName = "README-RESTORE.txt";
constexpr std::string_view kDefinitionName = "definition.quorrelstone-definition.json";
// Sealing adds a header and tags; an opened artifact is held to the limit itself afterwards.
constexpr uint64_t kSealedAllowance = 1048576;

constexpr std::string_view kExceedsLimit = "The stored emergency-kit {} exceeds the safety limit of {} bytes.";
constexpr std::string_view kMissing = "file is missing";
constexpr std::string_view kDeclaredTooLarge = "declared size exceeds the {}-byte safety limit";
constexpr std::string_view kSizeChanged = "size changed";
constexpr std::string_view kHashChanged = "content hash changed";
constexpr std::string_view kPathsMismatch = "The emergency-kit artifact paths do not match their receipts.";
constexpr std::string_view kDefinitionGeneration = "The emergency-kit definition generation path is invalid.";
constexpr std::string_view kReaderGeneration = "The emergency-kit reader generation path is invalid.";
constexpr std::string_view kMixedGenerations = "The emergency-kit receipt mixes artifact generations.";
constexpr std::string_view kLegacyInvalid = "The legacy emergency-kit artifact layout is invalid.";
constexpr std::string_view kGenerationInvalid = "The emergency-kit generation path is invalid.";

bool is_generation(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The generation and the rest after it, when `path` lies in a generation folder.
std::optional<std::pair<std::string_view, std::string_view>> split_generation(std::string_view path) {
  if (path.substr(0, kGenerationsFolder.size()) != kGenerationsFolder) return std::nullopt;
  std::string_view rest = path.substr(kGenerationsFolder.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view generation = rest.substr(0, slash);
  if (!is_generation(generation)) return std::nullopt;
  return std::make_pair(generation, rest.substr(slash + 1));
}

bool paths_pair(const std::optional<RecoveryKitArtifactReceipt>& entry,
                const std::optional<std::string>& recorded) {
  if (entry.has_value() != recorded.has_value()) return false;
  return !entry || entry->path == *recorded;
}

engine_error::EngineError limit_error(std::string_view label, uint64_t limit) {
  return engine_error::EngineError::message(util::fmt(kExceedsLimit, label, limit));
}

}  // namespace

bool is_plain_kit_file_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  for (std::string_view reserved : {std::string_view("."), std::string_view(".."), std::string_view("generations"),
                                    std::string_view("START-HERE.txt"), std::string_view("recovery-kit.json"),
                                    kReadmeName, kDefinitionName}) {
    if (name == reserved) return false;
  }
  return true;
}

bool is_flat_kit_path(std::string_view path) {
  return path.substr(0, kKitFolder.size()) == kKitFolder && is_plain_kit_file_name(path.substr(kKitFolder.size()));
}

std::optional<std::string> generation_of_named_artifact(std::string_view path, std::string_view file_name) {
  auto split = split_generation(path);
  if (!split || split->second != file_name) return std::nullopt;
  return std::string(split->first);
}

std::optional<std::string> generation_of_reader(std::string_view path) {
  auto split = split_generation(path);
  if (!split || !is_plain_kit_file_name(split->second)) return std::nullopt;
  return std::string(split->first);
}

std::optional<std::string> check_artifact_layout(const RecoveryKitMetadata& metadata,
                                                 const RecoveryKitReceipt& receipt) {
  if (!paths_pair(receipt.definition, metadata.definition_export_path) ||
      !paths_pair(receipt.restore_reader, metadata.restore_reader_path)) {
    return std::string(kPathsMismatch);
  }
  const std::string& readme = receipt.readme.path;
  if (readme == kStartHere) {
    std::optional<std::string> definition_generation;
    if (receipt.definition) {
      definition_generation = generation_of_named_artifact(receipt.definition->path, kDefinitionName);
      if (!definition_generation) return std::string(kDefinitionGeneration);
    }
    if (!receipt.restore_reader) return std::nullopt;
    auto reader_generation = generation_of_reader(receipt.restore_reader->path);
    if (!reader_generation) return std::string(kReaderGeneration);
    if (definition_generation && *definition_generation != *reader_generation) {
      return std::string(kMixedGenerations);
    }
    return std::nullopt;
  }
  if (readme == kLegacyReadme) {
    if ((receipt.definition && receipt.definition->path != kLegacyDefinition) ||
        (receipt.restore_reader && !is_flat_kit_path(receipt.restore_reader->path))) {
      return std::string(kLegacyInvalid);
    }
    return std::nullopt;
  }
  auto generation = generation_of_named_artifact(readme, kReadmeName);
  if (!generation) return std::string(kGenerationInvalid);
  if (receipt.definition &&
      generation_of_named_artifact(receipt.definition->path, kDefinitionName) != generation) {
    return std::string(kMixedGenerations);
  }
  if (receipt.restore_reader && generation_of_reader(receipt.restore_reader->path) != generation) {
    return std::string(kMixedGenerations);
  }
  return std::nullopt;
}

engine_error::Result<std::vector<uint8_t>> read_kit_file_within_limit(
    const store::RepositoryStore& store, std::string_view key, StoredBytes stored, uint64_t limit,
    std::string_view label) {
  uint64_t size = QS_TRY(store::repo_store::object_size(store, key));
  if (stored == StoredBytes::yes) {
    if (size > limit) return limit_error(label, limit);
    // Only the queried size is taken, so a file that grows meanwhile cannot push past the limit.
    return store::repo_store::read_object_range(store, key, 0, size);
  }
  uint64_t allowed = limit > std::numeric_limits<uint64_t>::max() - kSealedAllowance
                         ? std::numeric_limits<uint64_t>::max()
                         : limit + kSealedAllowance;
  if (size > allowed) return limit_error(label, limit);
  std::vector<uint8_t> bytes = QS_TRY(
      store::repo_store::read_artifact(store, key, store::repo_store::artifact_kind_for_key(key)));
  if (bytes.size() > limit) return limit_error(label, limit);
  return bytes;
}

ArtifactReadOutcome read_receipted_artifact(const store::RepositoryStore& store,
                                            const RecoveryKitArtifactReceipt& receipt,
                                            StoredBytes stored, uint64_t limit,
                                            std::string_view label) {
  auto exists = store::repo_store::object_exists(store, receipt.path);
  if (!exists.ok()) return ArtifactReadFailed{exists.error().to_string()};
  if (!exists.value()) return ArtifactInvalid{std::string(kMissing)};
  if (receipt.size_bytes > limit) return ArtifactInvalid{util::fmt(kDeclaredTooLarge, limit)};
  auto bytes = read_kit_file_within_limit(store, receipt.path, stored, limit, label);
  if (!bytes.ok()) return ArtifactReadFailed{bytes.error().to_string()};
  if (bytes.value().size() != receipt.size_bytes) return ArtifactInvalid{std::string(kSizeChanged)};
  if (hashing::blake3_hex(bytes.value()) != receipt.blake3) return ArtifactInvalid{std::string(kHashChanged)};
  return ArtifactVerified{std::move(bytes).value()};
}

}  // namespace qs::recovery_kit
