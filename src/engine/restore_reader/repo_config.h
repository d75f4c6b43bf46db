// repo_config: whether this reader may trust and use a repository's `config.json`, and which
// folder inside a backup destination is this computer's repository root.
//
// The record and its strict reader live in records/repo/repo_config.h; here the parsed record is
// judged rule by rule (format version, machine name, hash algorithm, creation time, lineage and
// legacy identities, compression, encryption block) and refused as a whole at the first rule it
// breaks. The machine-name rules also keep a name that is not one safe path component from ever
// becoming part of a path during root discovery. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "records/repo/repo_config.h"

namespace qs::restore_reader::repo_config {

using records::repo_records::CompressionConfig;
using records::repo_records::RepoConfig;

// The highest repository format version this reader understands.
inline constexpr uint32_t k_reader_repo_version = 2;

// Parses `config.json` from bytes and checks it; `label` names the file in messages.
engine_error::Result<RepoConfig> parse_repo_config_bytes(std::string_view bytes,
                                                         std::string_view label);
// Opens `config.json` (no size limit), parses it from the open file and checks it. A failure to
// open is the Io error itself.
engine_error::Result<RepoConfig> load_repo_config_file(const std::filesystem::path& path);
engine_error::Result<void> validate_repo_config(const RepoConfig& config);
engine_error::Result<void> validate_machine_name(std::string_view name);
CompressionConfig default_compression_config();

// The repository root for `machine_name` inside `destination`: the folder itself when it holds
// `config.json`, else the per-computer container (current "<name>.qrstone" or legacy "<name>")
// under `Quorrelstone`. Two containers for the same computer are refused, never guessed between.
engine_error::Result<std::filesystem::path> find_repository_container(
    const std::filesystem::path& destination, std::string_view machine_name);

}  // namespace qs::restore_reader::repo_config
