// Writes src/cli/fixture_data.cpp: the files of the two built-in self-test
// repositories (one plain, one encrypted) as fixed bytes. The encrypted repository's salts, nonces
// and keys are random, so this runs once and its output is kept in the tree; run it again only to
// change the fixtures:  build/asan/tests/qs_generate_self_test_fixtures src/cli/fixture_data.cpp
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/constants.h"
#include "crypto/key_set.h"
#include "crypto/keys.h"
#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace {

using qs::util::fmt;
using Bytes = std::vector<uint8_t>;

struct File {
  std::string key;
  Bytes bytes;
};

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

template <class T>
T must(qs::engine_error::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "generator: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

std::string hex_id(const Bytes& b) { return qs::hashing::blake3_hex(std::span<const uint8_t>(b)); }

std::string entry_json(std::string_view path, std::string_view content) {
  std::string hash = qs::hashing::blake3_hex(content);
  return fmt(
      "    {\n"
      "      \"path\": \"{}\",\n"
      "      \"file_type\": \"file\",\n"
      "      \"size\": {},\n"
      "      \"mtime\": 1780818609,\n"
      "      \"created_at\": 1780818609,\n"
      "      \"mode\": 33188,\n"
      "      \"hash\": \"{}\",\n"
      "      \"chunks\": [\n"
      "        {\n"
      "          \"hash\": \"{}\",\n"
      "          \"len\": {}\n"
      "        }\n"
      "      ]\n"
      "    }",
      path, content.size(), hash, hash, content.size());
}

// Two files in one folder "docs": the first lives in docs/, the second at the top.
std::string snapshot_json(std::string_view id, std::string_view timestamp, std::string_view source_path,
                          std::string_view definition_id, std::string_view definition_name,
                          std::string_view docs_name, std::string_view docs_content, std::string_view top_name,
                          std::string_view top_content) {
  return fmt(
             "{\n"
             "  \"id\": \"{}\",\n"
             "  \"timestamp\": \"{}\",\n"
             "  \"source_path\": \"{}\",\n"
             "  \"definition_id\": \"{}\",\n"
             "  \"definition_name\": \"{}\",\n"
             "  \"backup_kind\": \"full\",\n"
             "  \"backup_set_id\": \"{}\",\n"
             "  \"base_full_snapshot_id\": \"{}\",\n"
             "  \"entries\": [\n"
             "    {\n"
             "      \"path\": \"docs\",\n"
             "      \"file_type\": \"dir\",\n"
             "      \"size\": 96,\n"
             "      \"mtime\": 1780818609,\n"
             "      \"created_at\": 1780818609,\n"
             "      \"mode\": 16877,\n"
             "      \"hash\": null\n"
             "    },\n",
             id, timestamp, source_path, definition_id, definition_name, id, id) +
         entry_json(fmt("docs/{}", docs_name), docs_content) + ",\n" + entry_json(top_name, top_content) +
         "\n  ]\n}";
}

std::string blob_refs(std::string_view first, std::string_view second) {
  return fmt(
      "[{\"hash\":\"{}\",\"offset\":0,\"len\":{},\"uncompressed_len\":{},\"compression\":\"none\"},"
      "{\"hash\":\"{}\",\"offset\":{},\"len\":{},\"uncompressed_len\":{},\"compression\":\"none\"}]",
      qs::hashing::blake3_hex(first), first.size(), first.size(), qs::hashing::blake3_hex(second), first.size(),
      second.size(), second.size());
}

Bytes pack_v1(std::string_view first, std::string_view second) {
  std::string trailer = "{\"entries\":" + blob_refs(first, second) + "}";
  Bytes pack = bytes_of(std::string(first) + std::string(second) + trailer);
  auto put_le = [&](uint64_t v, int width) {
    for (int i = 0; i < width; ++i) pack.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (char c : std::string_view("PCPK")) pack.push_back(static_cast<uint8_t>(c));
  put_le(1, 4);
  put_le(first.size() + second.size(), 8);
  put_le(trailer.size(), 8);
  return pack;
}

// The parity files kept beside a pack: two data halves (the second padded with zeros) and their
// exclusive or, with a manifest naming their digests. Nothing in the reader reads them.
struct Parity {
  Bytes manifest, data0, data1, parity0;
};

Parity parity_of(const Bytes& pack, const std::string& pack_id) {
  size_t shard = (pack.size() + 1) / 2;
  Parity p;
  p.data0.assign(pack.begin(), pack.begin() + static_cast<ptrdiff_t>(shard));
  p.data1.assign(pack.begin() + static_cast<ptrdiff_t>(shard), pack.end());
  p.data1.resize(shard, 0);
  for (size_t i = 0; i < shard; ++i) p.parity0.push_back(p.data0[i] ^ p.data1[i]);
  p.manifest = bytes_of(fmt(
      "{\n"
      "  \"version\": 1,\n"
      "  \"object_hash\": \"{}\",\n"
      "  \"object_bytes\": {},\n"
      "  \"shard_size\": {},\n"
      "  \"data_shards\": 2,\n"
      "  \"parity_shards\": 1,\n"
      "  \"algorithm\": \"xor-2-data-1-parity\",\n"
      "  \"shard_hashes\": [\n"
      "    \"{}\",\n"
      "    \"{}\",\n"
      "    \"{}\"\n"
      "  ]\n"
      "}",
      pack_id, pack.size(), shard, hex_id(p.data0), hex_id(p.data1), hex_id(p.parity0)));
  return p;
}

std::string pack_key(const std::string& id) { return fmt("packs/{}/{}/{}", id.substr(0, 2), id.substr(2, 2), id); }
std::string parity_dir(const std::string& id) {
  return fmt("parity/packs/{}/{}/{}", id.substr(0, 2), id.substr(2, 2), id);
}

constexpr std::string_view k_machine = "quorrelstone-fixture";

std::vector<File> plain_fixture() {
  const std::string notes = "plain fixture notes\n";
  const std::string readme = "plain fixture readme\n";
  const std::string id = "20260607-075009.320";
  std::vector<File> files;
  files.push_back({"config.json", bytes_of(fmt("{\n"
                                               "  \"version\": 2,\n"
                                               "  \"machine_name\": \"{}\",\n"
                                               "  \"hash_algo\": \"blake3\",\n"
                                               "  \"created\": \"2026-06-07T07:50:09.315478+00:00\",\n"
                                               "  \"compression\": {\n"
                                               "    \"algorithm\": \"zstd\",\n"
                                               "    \"level\": \"standard\"\n"
                                               "  }\n"
                                               "}",
                                               k_machine))});
  Bytes snapshot = bytes_of(snapshot_json(id, "2026-06-07T07:50:09.361343+00:00", "/QuorrelstoneFixture/Plain", "plain",
                                          "Plain Fixture", "notes.md", notes, "readme.txt", readme));
  files.push_back({fmt("snapshots/{}.json", id), snapshot});
  files.push_back({fmt("metadata/snapshots/{}.json", id), snapshot});
  Bytes pack = pack_v1(notes, readme);
  std::string pack_id = hex_id(pack);
  Bytes shard = bytes_of("[{\"pack_id\":\"" + pack_id + "\",\"blobs\":" + blob_refs(notes, readme) + "}]");
  files.push_back({fmt("index/{}.json", hex_id(shard)), shard});
  files.push_back({pack_key(pack_id), pack});
  Parity parity = parity_of(pack, pack_id);
  files.push_back({parity_dir(pack_id) + "/manifest.json", parity.manifest});
  files.push_back({parity_dir(pack_id) + "/data-0.bin", parity.data0});
  files.push_back({parity_dir(pack_id) + "/data-1.bin", parity.data1});
  files.push_back({parity_dir(pack_id) + "/parity-0.bin", parity.parity0});
  return files;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  must(qs::platform::fill_random(b).ok()
           ? qs::engine_error::Result<bool>(true)
           : qs::engine_error::Result<bool>(qs::engine_error::EngineError::message("rng")));
  return b;
}

std::vector<File> encrypted_fixture(std::string_view passphrase) {
  const std::string recovery = "encrypted fixture recovery note\n";
  const std::string secret = "encrypted fixture secret\n";
  const std::string id = "20260607-075011.833";
  const std::string repo_id = qs::util::text::to_hex(random_bytes(16));
  Bytes master = random_bytes(32);
  std::span<const uint8_t, 32> master_key(master.data(), 32);
  auto keys = qs::crypto::derive_repo_key_set(master_key, repo_id);
  auto seal = [&](qs::crypto::ArtifactKind kind, const Bytes& plain) {
    return must(
        qs::crypto::sealed_file::seal_buffer(keys->encryption_subkey(), keys->label(kind), plain));
  };

  std::vector<File> files;
  files.push_back({"config.json", bytes_of(fmt("{\n"
                                               "  \"version\": 2,\n"
                                               "  \"machine_name\": \"{}\",\n"
                                               "  \"hash_algo\": \"blake3\",\n"
                                               "  \"created\": \"2026-06-07T07:50:09.374015+00:00\",\n"
                                               "  \"encryption\": {\n"
                                               "    \"enabled\": true,\n"
                                               "    \"aead\": \"xchacha20poly1305\",\n"
                                               "    \"kdf\": \"argon2id\",\n"
                                               "    \"format\": 1,\n"
                                               "    \"repo_id\": \"{}\"\n"
                                               "  },\n"
                                               "  \"compression\": {\n"
                                               "    \"algorithm\": \"zstd\",\n"
                                               "    \"level\": \"standard\"\n"
                                               "  }\n"
                                               "}",
                                               k_machine, repo_id))});

  Bytes salt = random_bytes(16);
  auto kek = must(qs::crypto::keys::derive_passphrase_kek(
      passphrase, std::span<const uint8_t, 16>(salt.data(), 16), 65536, 3, 1));
  Bytes wrapped = must(qs::crypto::sealed_file::seal_buffer(
      kek.view(), qs::crypto::constants::k_key_slot_label, master));
  // The recovery key itself is not kept: the self-test unlocks with the passphrase.
  Bytes recovery_key_bytes = random_bytes(32);
  std::string recovery_key;
  {
    static const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (uint8_t b : recovery_key_bytes) recovery_key += alphabet[b & 31];
  }
  auto recovery_kek = qs::crypto::keys::derive_recovery_kek(recovery_key);
  if (!recovery_kek) {
    std::fprintf(stderr, "generator: recovery key does not decode\n");
    std::exit(1);
  }
  Bytes recovery_salt = random_bytes(16);
  Bytes recovery_wrapped = must(qs::crypto::sealed_file::seal_buffer(
      recovery_kek->view(), qs::crypto::constants::k_key_slot_label, master));
  files.push_back(
      {"keys.json", bytes_of(fmt("{\n"
                                 "  \"slots\": [\n"
                                 "    {\n"
                                 "      \"type\": \"passphrase\",\n"
                                 "      \"salt\": \"{}\",\n"
                                 "      \"m_cost\": 65536,\n"
                                 "      \"t_cost\": 3,\n"
                                 "      \"p_cost\": 1,\n"
                                 "      \"wrapped_mk\": \"{}\"\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"type\": \"recovery_key\",\n"
                                 "      \"salt\": \"{}\",\n"
                                 "      \"wrapped_mk\": \"{}\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}",
                                 qs::util::text::to_hex(salt), qs::util::text::to_hex(wrapped),
                                 qs::util::text::to_hex(recovery_salt),
                                 qs::util::text::to_hex(recovery_wrapped)))});

  Bytes snapshot = bytes_of(snapshot_json(id, "2026-06-07T07:50:11.880152+00:00", "/QuorrelstoneFixture/Encrypted",
                                          "encrypted", "Encrypted Fixture", "recovery.md", recovery, "secret.txt", secret));
  files.push_back(
      {fmt("snapshots/{}.json", id), seal(qs::crypto::ArtifactKind::snapshot, snapshot)});
  files.push_back(
      {fmt("metadata/snapshots/{}.json", id), seal(qs::crypto::ArtifactKind::snapshot, snapshot)});
  Bytes pack = seal(qs::crypto::ArtifactKind::pack, pack_v1(recovery, secret));
  std::string pack_id = hex_id(pack);
  Bytes shard = seal(qs::crypto::ArtifactKind::index,
                     bytes_of("[{\"pack_id\":\"" + pack_id +
                              "\",\"blobs\":" + blob_refs(recovery, secret) + "}]"));
  files.push_back({fmt("index/{}.json", hex_id(shard)), shard});
  files.push_back({pack_key(pack_id), pack});
  Parity parity = parity_of(pack, pack_id);
  files.push_back({parity_dir(pack_id) + "/manifest.json",
                   seal(qs::crypto::ArtifactKind::report, parity.manifest)});
  files.push_back(
      {parity_dir(pack_id) + "/data-0.bin", seal(qs::crypto::ArtifactKind::report, parity.data0)});
  files.push_back(
      {parity_dir(pack_id) + "/data-1.bin", seal(qs::crypto::ArtifactKind::report, parity.data1)});
  files.push_back({parity_dir(pack_id) + "/parity-0.bin",
                   seal(qs::crypto::ArtifactKind::report, parity.parity0)});
  return files;
}

std::string literal_of(const Bytes& bytes) {
  std::string out = "std::string_view(\"";
  size_t column = 0;
  for (uint8_t b : bytes) {
    if (column >= 96) {
      out += "\"\n      \"";
      column = 0;
    }
    out += fmt("\\x{}", qs::util::text::to_hex(std::span<const uint8_t>(&b, 1)));
    column += 4;
  }
  out += fmt("\", {})", bytes.size());
  return out;
}

void write_fixture(std::string& out, const char* name, const std::vector<File>& files) {
  out += fmt("const std::vector<FixtureFile>& {}() {\n  static const std::vector<FixtureFile> files = {\n", name);
  for (const auto& f : files) out += fmt("    {\"{}\",\n     {}},\n", f.key, literal_of(f.bytes));
  out += "  };\n  return files;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::string out =
      "// Generated by tests/tools/generate_self_test_fixtures.cpp: the files of the built-in self-test\n"
      "// repositories as fixed bytes. Do not edit by hand.\n"
      "#include \"fixture_data.h\"\n\n"
      "namespace qs::cli::fixture_data {\n\n";
  write_fixture(out, "plain_files", plain_fixture());
  write_fixture(out, "encrypted_files", encrypted_fixture("glenwick-selftest-codeword-zq9x"));
  out += "}  // namespace qs::cli::fixture_data\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  return file ? 0 : 1;
}
