/*
 * Builds repository contents for verification tests and then damages them on request. Manifest
 * entries are computed from literal contents, snapshots and loose objects are written through the
 * writer's folder and keys, and a reader is opened on the same folder. The byte and length helpers
 * change files in place, so a test can compare results before and after.
 */
#include "support/verify_repo.h"

#include <fstream>
#include <stdexcept>

#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "json/record.h"
#include "store/object_store.h"
#include "support/fixture_repo.h"

namespace qs::test {

records::repo_records::ManifestEntry chunked_file(std::string path,
                                                  const std::vector<std::string>& chunks) {
  records::repo_records::ManifestEntry e;
  e.path = std::move(path);
  e.file_type = records::repo_records::EntryKind::File;
  e.mtime = 1780000000;
  e.mode = 0644;
  // One hasher runs over all chunks while each chunk also gets its own digest. Chunks "ab" and
  // "cde" give size 5, the digest of "abcde", and references of length 2 and 3.
  hashing::Blake3Hasher whole;
  std::vector<records::repo_records::ChunkRef> refs;
  for (const auto& chunk : chunks) {
    whole.update(chunk);
    e.size += chunk.size();
    refs.push_back({hashing::blake3_hex(chunk), static_cast<uint32_t>(chunk.size())});
  }
  e.hash = whole.finalize_hex();
  e.chunks = std::move(refs);
  return e;
}

records::repo_records::ManifestEntry whole_file(std::string path, std::string_view content) {
  records::repo_records::ManifestEntry e;
  e.path = std::move(path);
  e.file_type = records::repo_records::EntryKind::File;
  e.mtime = 1780000000;
  e.mode = 0644;
  e.size = content.size();
  e.hash = hashing::blake3_hex(content);
  return e;
}

void add_snapshot(RepoWriter& writer, std::string_view id,
                  const std::vector<records::repo_records::ManifestEntry>& entries) {
  records::repo_records::Snapshot snapshot = make_snapshot(std::string(id));
  snapshot.entries = entries;
  writer.add_snapshot_text(id, snapshot_json(snapshot));
}

std::filesystem::path add_loose_object(const RepoWriter& writer, std::string_view content) {
  store::ObjectStore objects = store::open_object_store(writer.root() / "objects", writer.keys());
  // The digest is taken from the content before sealing, so it is the same for plain and encrypted
  // repositories.
  std::filesystem::path path = store::object_path(objects, hashing::blake3_hex(content));
  std::filesystem::create_directories(path.parent_path());
  std::vector<uint8_t> bytes(content.begin(), content.end());
  if (writer.keys()) {
    bytes = crypto::sealed_file::seal_buffer(
                writer.keys()->encryption_subkey(),
                writer.keys()->label(crypto::ArtifactKind::image_object), bytes)
                .value();
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

restore_reader::RestoreReader open_reader(const RepoWriter& writer) {
  auto opened = restore_reader::open_repository(writer.root());
  if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
  restore_reader::RestoreReader reader = std::move(opened).value();
  // Null for an unencrypted writer, as the check in add_loose_object() shows.
  reader.key_set = writer.keys();
  return reader;
}

// Toggles the lowest bit, so 0x41 becomes 0x40 and a second call restores it. An offset of -1
// means the last byte.
void flip_byte(const std::filesystem::path& path, long long offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (offset < 0) {
    f.seekg(offset, std::ios::end);
  } else {
    f.seekg(offset);
  }
  auto at = f.tellg();
  char c = 0;
  f.read(&c, 1);
  // Reading moved the position on by one; seeking back makes the write replace the same byte, and
  // a file stream needs a seek between a read and a write.
  f.seekp(at);
  c = static_cast<char>(c ^ 0x01);
  f.write(&c, 1);
}

// A size beyond the present one extends the file with zeros instead.
void truncate_file(const std::filesystem::path& path, uint64_t size) { std::filesystem::resize_file(path, size); }

}  // namespace qs::test
