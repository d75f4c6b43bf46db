// The records of a repository's `config.json`: RepoConfig with its nested EncryptionConfig and
// CompressionConfig, all strict, and the two readers of the document (an open file, or bytes
// read as a stream). The readers check form only; the values are checked by the repository
// configuration checks. Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::repo_records {

struct EncryptionConfig {
  bool enabled = false;
  std::string aead;
  std::string kdf;
  uint32_t format = 0;
  std::string repo_id;
  uint32_t pack_format = 2;  // an encryption block without the key uses pack format 2

  bool operator==(const EncryptionConfig&) const = default;
};

struct CompressionConfig {
  // The defaults stand for a configuration without a compression block.
  std::string algorithm = "none";
  std::string level = "standard";

  bool operator==(const CompressionConfig&) const = default;
};

struct RepoConfig {
  uint32_t version = 0;
  std::string machine_name;
  std::string hash_algo;
  std::string created;  // RFC 3339 text, as written
  std::optional<std::string> lineage_id;
  std::vector<std::string> legacy_repo_ids;
  std::optional<EncryptionConfig> encryption;
  CompressionConfig compression;

  bool operator==(const RepoConfig&) const = default;
};

const json::RecordDef<EncryptionConfig>& json_record_def(const EncryptionConfig*);
const json::RecordDef<CompressionConfig>& json_record_def(const CompressionConfig*);
const json::RecordDef<RepoConfig>& json_record_def(const RepoConfig*);

// Reads `config.json` from an open file, which it takes over and closes before returning on
// every path. A read failure of the file is a Json error carrying the system's text.
engine_error::Result<RepoConfig> parse_repo_config_file(std::unique_ptr<json::InputStream> file);
// Reads `config.json` from bytes, read as a stream: the same documents, records and messages as
// the file form.
engine_error::Result<RepoConfig> parse_repo_config_bytes(std::string_view bytes);

}  // namespace qs::records::repo_records
