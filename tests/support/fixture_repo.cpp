/*
 * Builds repository texts and key files for tests and writes documents to disk, sealed when a key
 * set is given. One random master key ties the key material together: it is wrapped once under a
 * passphrase key and once under a recovery key, and the returned key set is derived from it too,
 * so files sealed with that set belong to the same key file. Snapshots and sidecars are serialised
 * to JSON first and then pass through one shared write function, which does the sealing and
 * creates folders.
 */
#include "support/fixture_repo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/constants.h"
#include "crypto/keys.h"
#include "crypto/sealed_file.h"
#include "json/record.h"
#include "platform/platform.h"
#include "util/crockford.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::test {

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(platform::fill_random(out).ok());
  return out;
}

// The sealed bytes are returned as hex so that they can stand inside a JSON string.
std::string wrap(std::span<const uint8_t, 32> kek, std::span<const uint8_t> master) {
  auto sealed = crypto::sealed_file::seal_buffer(kek, crypto::constants::k_key_slot_label, master);
  EXPECT_TRUE(sealed.ok());
  return util::text::to_hex(*sealed);
}

}  // namespace

// Arguments go into the text unescaped, so a name holding a quote or backslash would break the
// JSON. The outer braces stay literal because only the exact pair {} counts as a placeholder.
std::string plain_config_json(std::string_view machine_name, uint32_t version) {
  return util::fmt(R"({"version":{},"machine_name":"{}","hash_algo":"blake3","created":"{}"})",
                   version, machine_name, k_fixture_created);
}

std::string encrypted_config_json(std::string_view machine_name, std::string_view repo_id, uint32_t pack_format) {
  return util::fmt(
      R"({"version":2,"machine_name":"{}","hash_algo":"blake3","created":"{}","encryption":)"
      R"({"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"{}","pack_format":{}}})",
      machine_name, k_fixture_created, repo_id, pack_format);
}

std::string passphrase_slot_json(std::string_view salt, uint32_t m_cost, uint32_t t_cost, uint32_t p_cost,
                                 std::string_view wrapped_mk) {
  return util::fmt(
      R"({"type":"passphrase","salt":"{}","m_cost":{},"t_cost":{},"p_cost":{},"wrapped_mk":"{}"})",
      salt, m_cost, t_cost, p_cost, wrapped_mk);
}

// No cost fields here: the recovery key derivation takes the key text alone, not even this salt.
std::string recovery_slot_json(std::string_view salt, std::string_view wrapped_mk) {
  return util::fmt(R"({"type":"recovery_key","salt":"{}","wrapped_mk":"{}"})", salt, wrapped_mk);
}

FixtureKeys make_fixture_keys(std::string_view passphrase, std::string_view repo_id, uint32_t m_cost,
                              uint32_t t_cost) {
  FixtureKeys out;
  out.passphrase = std::string(passphrase);
  std::vector<uint8_t> master = random_bytes(32);
  std::vector<uint8_t> salt = random_bytes(16);
  // The salt and costs must equal those written into the slot below, or a reader could not derive
  // the same key from the passphrase.
  auto kek = crypto::keys::derive_passphrase_kek(
      passphrase, std::span<const uint8_t, 16>(salt.data(), 16), m_cost, t_cost, 1);
  EXPECT_TRUE(kek.ok());
  std::string passphrase_slot =
      passphrase_slot_json(util::text::to_hex(salt), m_cost, t_cost, 1, wrap(kek->view(), master));

  // 20 bytes are 160 bits, which at 5 bits a character give 32 Crockford characters.
  out.recovery_key = util::crockford::encode(random_bytes(20));
  auto recovery_kek = crypto::keys::derive_recovery_kek(out.recovery_key);
  EXPECT_TRUE(recovery_kek.has_value());
  std::string recovery_slot =
      recovery_slot_json(util::text::to_hex(random_bytes(16)), wrap(recovery_kek->view(), master));

  out.keys_json = util::fmt(R"({"slots":[{},{}]})", passphrase_slot, recovery_slot);
  // The set depends on `repo_id` as well as the master key, so pass the same id to the config
  // text.
  out.key_set = crypto::derive_repo_key_set(std::span<const uint8_t, 32>(master.data(), 32), repo_id);
  return out;
}

// The hashes are fixed fillers, and no content is stored for them. The chunk length is 32 bits
// wide, so `size` must stay below 4 GiB.
records::repo_records::ManifestEntry file_entry(std::string path, uint64_t size) {
  records::repo_records::ManifestEntry e;
  e.path = std::move(path);
  e.file_type = records::repo_records::EntryKind::File;
  e.size = size;
  e.mtime = 1780000000;
  e.mode = 0644;
  e.hash = std::string(64, 'a');
  if (size > 0)
    e.chunks = std::vector<records::repo_records::ChunkRef>{
        {std::string(64, 'b'), static_cast<uint32_t>(size)}};
  return e;
}

records::repo_records::ManifestEntry dir_entry(std::string path) {
  records::repo_records::ManifestEntry e;
  e.path = std::move(path);
  e.file_type = records::repo_records::EntryKind::Dir;
  e.mtime = 1780000000;
  e.mode = 0755;
  return e;
}

records::repo_records::Snapshot make_snapshot(std::string id, std::string source_path) {
  records::repo_records::Snapshot s;
  s.id = std::move(id);
  s.timestamp = std::string(k_fixture_created);
  s.source_path = std::move(source_path);
  return s;
}

std::string snapshot_json(const records::repo_records::Snapshot& snapshot) {
  return json::to_json(snapshot);
}
std::string snapshot_meta_json(const records::repo_records::SnapshotMeta& meta) {
  return json::to_json(meta);
}

// The snapshot label is used for sealing whatever `key` says. A failed ASSERT returns from this
// function only, so the caller carries on; if sealing fails, nothing has been written yet.
void write_repo_file(const std::filesystem::path& root, std::string_view key, std::string_view bytes,
                     const crypto::UnlockedKeySet* keys) {
  std::string content(bytes);
  if (keys != nullptr) {
    auto sealed = crypto::sealed_file::seal_buffer(
        keys->encryption_subkey(), keys->label(crypto::ArtifactKind::snapshot),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(sealed.ok());
    content.assign(sealed->begin(), sealed->end());
  }
  std::filesystem::path target = root / std::filesystem::path(std::string(key));
  std::filesystem::create_directories(target.parent_path());
  // An existing file is replaced, so a test can write the same key again.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good());
}

void write_snapshot(const std::filesystem::path& root,
                    const records::repo_records::Snapshot& snapshot,
                    const crypto::UnlockedKeySet* keys) {
  write_repo_file(root, util::fmt("snapshots/{}.json", snapshot.id), snapshot_json(snapshot), keys);
}

void write_sidecar(const std::filesystem::path& root,
                   const records::repo_records::SnapshotMeta& meta,
                   const crypto::UnlockedKeySet* keys) {
  write_repo_file(root, util::fmt("snapshots/{}.meta.json", meta.id), snapshot_meta_json(meta),
                  keys);
}

}  // namespace qs::test
