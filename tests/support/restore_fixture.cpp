/*
 * Builds a repository on disk in one pass from chunk texts, then opens it through the reader under
 * test. The constructor runs in dependency order: it groups the chunks into packs, has the
 * RepoWriter store them, indexes those packs in one shard, and writes a manifest that names the
 * same chunks by hash. The Snapshot it keeps is the one it serialised, so tests can compare it
 * with what a reader returns.
 */
#include "support/restore_fixture.h"

#include <set>
#include <stdexcept>

#include "hashing/blake3.h"
#include "support/fixture_repo.h"

namespace qs::test {

RepoWriter::Options options_for(RepoFlavour flavour) {
  RepoWriter::Options options;
  options.encrypted = flavour != RepoFlavour::plain;
  options.pack_format = flavour == RepoFlavour::encrypted_v3 ? 3 : 2;
  return options;
}

std::string RestoreFixture::content_of(const FixtureFile& file) {
  std::string out;
  for (const auto& chunk : file.chunks) out += chunk;
  return out;
}

RestoreFixture::RestoreFixture(const std::filesystem::path& root, RepoFlavour flavour,
                               const std::vector<FixtureFile>& files, const std::vector<std::string>& folders,
                               FixturePacks packs)
    : writer_(root, options_for(flavour)) {
  std::vector<std::vector<PackBlob>> groups(1);
  std::set<std::string> seen;
  for (const auto& file : files) {
    // A new group is opened only when the last one holds something, so a file that adds no new
    // chunk leaves no empty pack behind.
    if (packs == FixturePacks::per_file && !groups.back().empty()) groups.emplace_back();
    for (size_t i = 0; i < file.chunks.size(); ++i) {
      // The set spans all files: a repeated chunk is stored once, and with a pack per file a later
      // file may depend on an earlier file's pack.
      if (!seen.insert(file.chunks[i]).second) continue;
      // Compression alternates by position within the file: three new chunks are stored as None,
      // Zstd, None.
      groups.back().push_back({file.chunks[i], i % 2 == 1 ? BlobCompression::Zstd : BlobCompression::None});
    }
  }
  std::vector<records::repo_records::PackIndexRecord> records;
  for (const auto& blobs : groups) {
    if (blobs.empty()) continue;
    WrittenPack pack = flavour == RepoFlavour::encrypted_v3 ? writer_.add_pack_v3(blobs) : writer_.add_pack_v1(blobs);
    records.push_back(RepoWriter::record_of(pack));
    if (records.size() == 1) pack_ = std::move(pack);
  }
  if (!records.empty()) writer_.add_shard(records);
  snapshot_ = make_snapshot(std::string(k_restore_snapshot_id), "/home/ada");
  for (const auto& folder : folders) snapshot_.entries.push_back(dir_entry(folder));
  for (const auto& file : files) {
    records::repo_records::ManifestEntry entry;
    entry.path = file.path;
    std::string content = content_of(file);
    entry.size = content.size();
    entry.mtime = file.mtime;
    entry.mode = 0644;
    entry.hash = hashing::blake3_hex(std::string_view(content));
    std::vector<records::repo_records::ChunkRef> chunks;
    // Repeated chunks are listed every time they occur, so the chunk sizes add up to entry.size.
    for (const auto& chunk : file.chunks) chunks.push_back({blob_hash(chunk), static_cast<uint32_t>(chunk.size())});
    entry.chunks = std::move(chunks);
    snapshot_.entries.push_back(std::move(entry));
  }
  writer_.add_snapshot_text(snapshot_.id, snapshot_json(snapshot_));
}

restore_reader::RestoreReader RestoreFixture::open() const {
  auto reader = restore_reader::open_repository(writer_.root());
  if (!reader.ok()) throw std::runtime_error("restore fixture: " + reader.error().to_string());
  if (writer_.options().encrypted) {
    auto unlocked = restore_reader::unlock_with_secret(*reader, writer_.options().passphrase);
    if (!unlocked.ok()) throw std::runtime_error("restore fixture: " + unlocked.error().to_string());
  }
  return std::move(reader).value();
}

}  // namespace qs::test
