/*
 * Describes, with one field table for each record, how the JSON of a repository configuration maps
 * onto plain structs, and reads that document from an open file or from memory. The RepoConfig
 * table has encryption and compression as fields, whose own tables come from the other two
 * functions. Both readers end in the same stream parser, so they differ only in where the bytes
 * come from and who closes the source.
 */
#include "records/repo/repo_config.h"

namespace qs::records::repo_records {

using json::field;
using json::Presence;
using json::Strictness;

// The pointer only selects the overload and is not read. A block without pack_format keeps the
// struct's initial 2.
const json::RecordDef<EncryptionConfig>& json_record_def(const EncryptionConfig*) {
  static const json::RecordDef<EncryptionConfig> def{"EncryptionConfig", Strictness::strict, {
      field<&EncryptionConfig::enabled>("enabled", Presence::required),
      field<&EncryptionConfig::aead>("aead", Presence::required),
      field<&EncryptionConfig::kdf>("kdf", Presence::required),
      field<&EncryptionConfig::format>("format", Presence::required),
      field<&EncryptionConfig::repo_id>("repo_id", Presence::required),
      field<&EncryptionConfig::pack_format>("pack_format", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<CompressionConfig>& json_record_def(const CompressionConfig*) {
  static const json::RecordDef<CompressionConfig> def{"CompressionConfig", Strictness::strict, {
      field<&CompressionConfig::algorithm>("algorithm", Presence::required),
      field<&CompressionConfig::level>("level", Presence::required),
  }};
  return def;
}

// Without a compression block the record keeps algorithm "none" and level "standard"; without an
// encryption block the optional stays empty.
const json::RecordDef<RepoConfig>& json_record_def(const RepoConfig*) {
  static const json::RecordDef<RepoConfig> def{"RepoConfig", Strictness::strict, {
      field<&RepoConfig::version>("version", Presence::required),
      field<&RepoConfig::machine_name>("machine_name", Presence::required),
      field<&RepoConfig::hash_algo>("hash_algo", Presence::required),
      field<&RepoConfig::created>("created", Presence::required),
      field<&RepoConfig::lineage_id>("lineage_id", Presence::defaulted_optional),
      field<&RepoConfig::legacy_repo_ids>("legacy_repo_ids", Presence::defaulted),
      field<&RepoConfig::encryption>("encryption", Presence::defaulted_optional),
      field<&RepoConfig::compression>("compression", Presence::defaulted),
  }};
  return def;
}

// The file must not be null, because it is dereferenced before anything is checked.
engine_error::Result<RepoConfig> parse_repo_config_file(std::unique_ptr<json::InputStream> file) {
  auto result = json::parse_document<RepoConfig>(*file);
  file.reset();  // closed on every path before returning
  return result;
}

// The stream lives only for this call, while the returned record owns its strings.
engine_error::Result<RepoConfig> parse_repo_config_bytes(std::string_view bytes) {
  json::MemoryStream stream(bytes);
  return json::parse_document<RepoConfig>(stream);
}

}  // namespace qs::records::repo_records
