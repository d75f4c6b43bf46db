// Where a recovery kit's files may lie (generation, start-here and legacy flat layouts), and the
// bounded and receipted reads of its files through the repository store. Everything here only
// reads; nothing is kept between calls, so any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "recovery_kit/kit_records.h"
#include "store/repo_store/repository_store.h"

namespace qs::recovery_kit {

inline constexpr std::string_view k_kit_record_path = "recovery-kit/recovery-kit.json";
inline constexpr uint64_t k_kit_record_limit = 1048576;
inline constexpr uint64_t k_readme_limit = 262144;
inline constexpr uint64_t k_definition_limit = 8388608;
inline constexpr uint64_t k_reader_limit = 536870912;

// Whether a kit file is taken as stored or opened as a sealed artifact when the store has keys.
enum class StoredBytes { no, yes };

struct ArtifactVerified {
  std::vector<uint8_t> bytes;
};
struct ArtifactInvalid {
  std::string reason;
};
struct ArtifactReadFailed {
  std::string error;
};
using ArtifactReadOutcome = std::variant<ArtifactVerified, ArtifactInvalid, ArtifactReadFailed>;

[[nodiscard]] engine_error::Result<std::vector<uint8_t>> read_kit_file_within_limit(
    const store::RepositoryStore& store, std::string_view key, StoredBytes stored, uint64_t limit,
    std::string_view label);

ArtifactReadOutcome read_receipted_artifact(const store::RepositoryStore& store,
                                            const RecoveryKitArtifactReceipt& receipt,
                                            StoredBytes stored, uint64_t limit,
                                            std::string_view label);

// None when the layout is sound, else its one sentence.
std::optional<std::string> check_artifact_layout(const RecoveryKitMetadata& metadata,
                                                 const RecoveryKitReceipt& receipt);

std::optional<std::string> generation_of_named_artifact(std::string_view path, std::string_view file_name);
std::optional<std::string> generation_of_reader(std::string_view path);
bool is_plain_kit_file_name(std::string_view name);
bool is_flat_kit_path(std::string_view path);

}  // namespace qs::recovery_kit
