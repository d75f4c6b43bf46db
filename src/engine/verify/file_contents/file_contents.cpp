#include "index/rebuild.h"
#include "verify/file_contents/file_contents.h"

#include "pack_index/blob_location.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::file_contents {

namespace msg {
constexpr std::string_view file_issue = "snapshot {} file {}{}: {}";
constexpr std::string_view expected_digest = "; expected whole-file BLAKE3 {}";
constexpr std::string_view changed =
    "snapshot changed or became unreadable during full file-content verification: {}";
constexpr std::string_view no_blob_map = "could not reconstruct the in-memory blob map: {}";
constexpr std::string_view no_digest = "chunked file has no whole-file BLAKE3 digest";
constexpr std::string_view not_reconstructed = "could not reconstruct ordered chunks: {}";
constexpr std::string_view mismatch = "ordered chunk reconstruction mismatch: expected {} bytes / {}, got {} bytes / {}";
constexpr std::string_view note =
    "Full verification reconstructed {} chunked file{} in manifest order and matched {} against both declared size "
    "and whole-file BLAKE3 without buffering whole files.";
constexpr std::string_view blob_absent = "blob {}";
constexpr std::string_view chunk_mismatch = "chunk hash mismatch: expected {}, got {}";
}  // namespace msg

Result<const OpenedPackCache::Opened*> OpenedPackCache::get(const RepositoryStore& store, const BlobLocation& location) {
  const bool framed = location.frame_len != 0;
  if (opened_ && pack_id_ == *location.pack_id && framed_ == framed) return opened_.get();
  opened_.reset();
  if (framed) {
    opened_ = std::make_unique<Opened>(QS_TRY(pack_v3::open_v3_pack(store, *location.pack_id)));
  } else {
    opened_ = std::make_unique<Opened>(QS_TRY(reader::open_stored_pack(store, *location.pack_id)));
  }
  pack_id_ = *location.pack_id;
  framed_ = framed;
  return opened_.get();
}

Result<uint64_t> read_chunks(const RepositoryStore& store, const BlobLocationMap& map,
                             const std::vector<repo_records::ChunkRef>& chunks, HashingSink& sink,
                             OpenedPackCache& cache) {
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    const BlobLocation* location = map.find(chunk.hash);
    if (location == nullptr || !location->pack_id) return EngineError::not_found(fmt(msg::blob_absent, chunk.hash));
    const OpenedPackCache::Opened* opened = QS_TRY(cache.get(store, *location));
    std::vector<uint8_t> bytes;
    if (const auto* v3 = std::get_if<pack_v3::PackV3Reader>(opened)) {
      bytes = QS_TRY(pack_v3::read_v3_blob_by_locator(
          *v3, pack_v3::FrameLocator{location->frame_file_offset, location->frame_len}, chunk.hash));
    } else {
      bytes = QS_TRY(reader::read_pack_blob(std::get<reader::OpenedPack>(*opened), location->offset, location->len,
                                            location->uncompressed_len, static_cast<uint8_t>(location->compression)));
    }
    std::string digest = hashing::blake3_hex(bytes);
    if (digest != chunk.hash) return EngineError::message(fmt(msg::chunk_mismatch, chunk.hash, digest));
    sink.write(bytes);
    total += bytes.size();
  }
  return total;
}

UnreadableSnapshot make_file_issue(std::string_view snapshot_id, std::string_view path,
                                   const std::optional<std::string>& expected, std::string_view message) {
  std::string expected_text = expected ? fmt(msg::expected_digest, *expected) : std::string();
  return UnreadableSnapshot{std::string(snapshot_id),
                            fmt(msg::file_issue, snapshot_id, text::escape_quoted(path), expected_text, message)};
}

namespace {

std::string id_from_key(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (!last.ends_with(".json")) return std::string(key);
  last.remove_suffix(5);
  return std::string(last);
}

}  // namespace

FileContentOutcome verify_file_contents(const RepositoryStore& store, const std::vector<std::string>& manifest_keys,
                                        BlobLocationMap map) {
  FileContentOutcome out;
  OpenedPackCache cache;
  HashingSink sink;
  uint64_t chunked = 0;
  uint64_t matched = 0;
  bool rebuild_attempted = false;
  auto display = [](const EngineError& e) { return engine_error::display_engine_error(e); };

  for (const auto& key : manifest_keys) {
    auto loaded = restore_reader::load_snapshot_manifest_by_key(store, key);
    if (!loaded.ok()) {
      out.issues.push_back(UnreadableSnapshot{id_from_key(key), fmt(msg::changed, display(loaded.error()))});
      continue;
    }
    const repo_records::Snapshot& snapshot = *loaded;
    for (const auto& entry : snapshot.entries) {
      if (!entry.chunks) continue;
      ++chunked;
      if (map.empty() && !entry.chunks->empty() && !rebuild_attempted) {
        rebuild_attempted = true;
        auto rebuilt = index::rebuild_blob_map_from_packs(store);
        if (!rebuilt.ok()) {
          out.issues.push_back(
              make_file_issue(snapshot.id, entry.path, entry.hash, fmt(msg::no_blob_map, display(rebuilt.error()))));
          continue;
        }
        map = std::move(rebuilt).value();
      }
      if (!entry.hash) {
        out.issues.push_back(make_file_issue(snapshot.id, entry.path, std::nullopt, msg::no_digest));
        continue;
      }
      sink.reset();
      auto read = read_chunks(store, map, *entry.chunks, sink, cache);
      if (!read.ok()) {
        out.issues.push_back(
            make_file_issue(snapshot.id, entry.path, entry.hash, fmt(msg::not_reconstructed, display(read.error()))));
        continue;
      }
      std::string digest = sink.digest_hex();
      if (*read == sink.bytes() && sink.bytes() == entry.size && digest == *entry.hash) {
        ++matched;
      } else {
        out.issues.push_back(make_file_issue(snapshot.id, entry.path, entry.hash,
                                             fmt(msg::mismatch, entry.size, *entry.hash, sink.bytes(), digest)));
      }
    }
  }
  verify_report::sort_snapshots(out.issues);
  out.notes.push_back(fmt(msg::note, chunked, chunked == 1 ? "" : "s", matched));
  return out;
}

}  // namespace qs::file_contents
