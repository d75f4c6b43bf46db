// Fixture repositories for the reader's tests: `config.json` texts, key files sealed with the
// project's own sealing (low Argon2 parameters so tests stay fast), snapshot manifests and
// sidecars written plain or sealed under a key set. Test-only code.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key_set.h"
#include "records/repo/snapshot.h"

namespace qs::test {

inline constexpr std::string_view k_fixture_created = "2026-06-07T07:50:09+00:00";
inline constexpr std::string_view k_fixture_repo_id = "0123456789abcdef0123456789abcdef";

// The config.json of a plain repository of format version `version`.
std::string plain_config_json(std::string_view machine_name, uint32_t version = 2);
// The config.json of an encrypted repository of format version 2.
std::string encrypted_config_json(std::string_view machine_name, std::string_view repo_id = k_fixture_repo_id,
                                  uint32_t pack_format = 2);

// A freshly made master key sealed into both slots of a key file.
struct FixtureKeys {
  std::string keys_json;
  std::string passphrase;
  std::string recovery_key;  // canonical Crockford text, upper case, no separators
  std::shared_ptr<const crypto::UnlockedKeySet> key_set;
};
FixtureKeys make_fixture_keys(std::string_view passphrase, std::string_view repo_id = k_fixture_repo_id,
                              uint32_t m_cost = 8, uint32_t t_cost = 1);
// One slot object text of a key file, for tests that assemble key files by hand.
std::string passphrase_slot_json(std::string_view salt, uint32_t m_cost, uint32_t t_cost, uint32_t p_cost,
                                 std::string_view wrapped_mk);
std::string recovery_slot_json(std::string_view salt, std::string_view wrapped_mk);

// A file entry with a canonical hash and one chunk of its size (none for size 0).
records::repo_records::ManifestEntry file_entry(std::string path, uint64_t size);
records::repo_records::ManifestEntry dir_entry(std::string path);
records::repo_records::Snapshot make_snapshot(std::string id,
                                              std::string source_path = "C:/Users/ada");

std::string snapshot_json(const records::repo_records::Snapshot& snapshot);
std::string snapshot_meta_json(const records::repo_records::SnapshotMeta& meta);

// Writes `bytes` at the repository-relative `key` beneath `root`, sealed under `keys` as an
// artifact of the snapshot kind when given.
void write_repo_file(const std::filesystem::path& root, std::string_view key, std::string_view bytes,
                     const crypto::UnlockedKeySet* keys = nullptr);
void write_snapshot(const std::filesystem::path& root,
                    const records::repo_records::Snapshot& snapshot,
                    const crypto::UnlockedKeySet* keys = nullptr);
void write_sidecar(const std::filesystem::path& root,
                   const records::repo_records::SnapshotMeta& meta,
                   const crypto::UnlockedKeySet* keys = nullptr);

}  // namespace qs::test
