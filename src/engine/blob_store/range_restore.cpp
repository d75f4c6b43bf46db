/*
 * Turns a list of chunk hashes into proved plaintext, passed on in list order to a digest or a
 * content writer. The index gives the location of each chunk, and the store's keys and pack format
 * then pick the road: coalesced ranged reads without keys, single frames for encrypted stores of
 * format 3 and up, or whole opened packs. Plaintext read from a pack is checked against its chunk
 * hash before it reaches the sink. Separately, a small selection of blobs can be prefetched into a
 * map and written out from there later. A failure stops the work at once, and chunks handed over
 * before it stay with the sink.
 */
#include "blob_store/range_restore.h"

#include <algorithm>
#include <limits>

#include "compression/compression.h"
#include "pack/pack.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"
#include "store/repo_store/local_object.h"
#include "platform/platform.h"
#include "util/text.h"
#include "util/format.h"

namespace qs::blob_store::range_restore {
namespace {

namespace msg {
constexpr const char* chunk_hash_mismatch = "chunk hash mismatch: expected {}, got {}";
constexpr const char* slice_out_of_bounds = "coalesced pack range slice is out of bounds";
constexpr const char* fill_failed = "failed to fill whole buffer";
constexpr const char* invalid_prefetch_range = "invalid coalesced pack prefetch range";
constexpr const char* invalid_range = "invalid coalesced pack range";
constexpr const char* invalid_pack_id = "invalid pack id: {}";
constexpr const char* no_local_pack = "no local pack file";
constexpr const char* range_length_overflow = "pack range length overflow";
// The placeholders take the expected length, the hash and the actual length, in that order.
constexpr const char* prefetched_length_mismatch = "prefetched blob length mismatch: expected {} bytes for {}, got {}";
constexpr const char* prefetched_blob = "prefetched blob {}";
constexpr const char* prefetch_encrypted = "range chunk prefetch is unavailable for encrypted packs";
constexpr const char* v2_encrypted = "range chunk restore is unavailable for whole-file-AEAD (v2) encrypted packs";
constexpr const char* file_length_overflow = "reconstructed file length overflow";
}  // namespace msg

using Sink = std::function<engine_error::Result<void>(std::span<const uint8_t>)>;

// A location without a pack id gives an empty view. The view points into the location, so it must
// not outlive the location map.
std::string_view pack_id_of(const pack_index::BlobLocation& location) {
  return location.pack_id ? std::string_view(*location.pack_id) : std::string_view();
}

engine_error::Result<pack_index::FoundLocation> find_location(
    const pack_index::BlobLocationMap& locations, std::string_view hash) {
  pack_index::FoundLocation found = locations.empty() ? nullptr : locations.find(hash);
  if (found == nullptr) return engine_error::EngineError::not_found(util::fmt("blob {}", hash));
  return found;
}

// A ranged read is sized by the location's lengths, so they pass the blob rules first.
engine_error::Result<pack_index::FoundLocation> find_ranged_location(
    const pack_index::BlobLocationMap& locations, std::string_view hash) {
  // This check belongs on the roads that allocate and read by the index's numbers, which is why
  // they use this lookup instead of the plain one.
  pack_index::FoundLocation found = QS_TRY(find_location(locations, hash));
  QS_CHECK(pack::check_blob_lengths(found->len, found->uncompressed_len, found->compression));
  return found;
}

// Tests the sum without forming it, since unsigned addition would wrap silently. With b = 10 the
// largest accepted a is the maximum minus 10.
bool add_overflows(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b; }

engine_error::Result<std::string> storage_key_of(std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return engine_error::EngineError::message(util::fmt(msg::invalid_pack_id, pack_id));
  return std::move(*key);
}

// The proof comes before the sink, so bytes with a wrong hash are not written or digested. The
// answer is the plaintext size, which callers add to their totals.
engine_error::Result<uint64_t> hand_over(std::span<const uint8_t> plaintext, std::string_view hash,
                                         const Sink& sink) {
  QS_CHECK(prove_chunk(plaintext, hash));
  QS_CHECK(sink(plaintext));
  return static_cast<uint64_t>(plaintext.size());
}

// ---- coalesced ranges ----

struct RunMember {
  // Borrowed from the caller's chunk or hash list, which must stay alive until the run has been
  // read.
  std::string_view hash;
  pack_index::FoundLocation location;
};

// Receives each member's proved plaintext in run order.
using TakePlaintext = std::function<engine_error::Result<void>(std::string_view hash,
                                                               std::vector<uint8_t> plaintext)>;

// The stored bytes of a range: from a kept-open local pack file when the caches allow it, else
// through the store.
engine_error::Result<std::vector<uint8_t>> read_stored_range(const store::RepositoryStore& store,
                                                             SharedReadCaches* caches,
                                                             std::string_view pack_id,
                                                             const std::string& key,
                                                             uint64_t offset, uint64_t length) {
  // Kept-open files serve stores without keys. Once one pack has turned out not to be a local
  // file, later reads skip the attempt. Relaxed order is enough because the flag guards no other
  // data: a worker that sees it late makes one more attempt and then falls back as well.
  if (caches == nullptr || store.keys != nullptr || caches->files_unavailable.load(std::memory_order_relaxed)) {
    return store::repo_store::read_object_range(store, key, offset, length);
  }
  // Set by the callback to tell "no local file", which falls back to the store, from a real open
  // or stat error, which is returned to the caller.
  bool not_local = false;
  auto found = caches->files.get_or_open(pack_id, [&]() -> engine_error::Result<OpenPackFile> {
    std::optional<platform::Fd> opened = QS_TRY(store::repo_store::open_local_object(store, key));
    if (!opened) {
      not_local = true;
      return engine_error::EngineError::message(msg::no_local_pack);
    }
    platform::Fd file = std::move(*opened);
    // The size is taken once at open and kept beside the descriptor, so the bounds check below
    // needs no further stat.
    platform::FileStat st = QS_TRY(platform::stat_fd(file));
    return OpenPackFile{std::move(file), st.size};
  });
  if (not_local) {
    caches->files_unavailable.store(true, std::memory_order_relaxed);
    return store::repo_store::read_object_range(store, key, offset, length);
  }
  auto opened = QS_TRY(std::move(found));
  auto unexpected_end = [] {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::unexpected_eof, msg::fill_failed));
  };
  // Refused before the buffer is allocated, so a damaged length never asks for an impossible one.
  if (offset > opened->size || length > opened->size - offset) return unexpected_end();
  std::vector<uint8_t> out(static_cast<size_t>(length));
  uint64_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It takes
    // an explicit offset, so readers sharing the descriptor do not disturb each other's position.
    size_t got = QS_TRY(platform::pread(
        opened->file, std::span<uint8_t>(out.data() + done, static_cast<size_t>(length - done)), offset + done));
    // Zero bytes before the range is complete means the file ended early, for instance because it
    // shrank after its size was taken. Without this test the loop would not end.
    if (got == 0) return unexpected_end();
    done += got;
  }
  return out;
}

// Reads the span from the first member's offset to the last member's end in one go, then cuts out,
// decodes and proves the members one by one. Members must share a pack and be in ascending offset
// order, as joins_run ensures.
engine_error::Result<void> read_run(const store::RepositoryStore& store,
                                    const std::vector<RunMember>& run,
                                    std::string_view invalid_range_message,
                                    const TakePlaintext& take, SharedReadCaches* caches = nullptr) {
  // Callers flush before starting a new run, so the very first flush arrives here with nothing
  // gathered.
  if (run.empty()) return engine_error::success();
  const pack_index::BlobLocation& first = *run.front().location;
  const pack_index::BlobLocation& last = *run.back().location;
  std::string key = QS_TRY(storage_key_of(pack_id_of(first)));
  // Both conditions protect end - first.offset below: a wrapped end or one before the start would
  // turn into a huge read length.
  if (add_overflows(last.offset, last.len) || last.offset + last.len < first.offset) {
    return engine_error::EngineError::message(std::string(invalid_range_message));
  }
  uint64_t end = last.offset + last.len;
  auto bytes = QS_TRY(read_stored_range(store, caches, pack_id_of(first), key, first.offset, end - first.offset));
  for (const auto& member : run) {
    // Position of the member inside the buffer. A run that starts at 1000 finds the member stored
    // at 1200 at position 200.
    uint64_t d = member.location->offset - first.offset;
    if (add_overflows(d, member.location->len))
      return engine_error::EngineError::message(msg::range_length_overflow);
    // The slice is checked against the bytes actually received, because subspan does no bounds
    // check of its own.
    if (bytes.size() < d + member.location->len) {
      return engine_error::EngineError::message(msg::slice_out_of_bounds);
    }
    auto stored = std::span<const uint8_t>(bytes).subspan(d, member.location->len);
    QS_CHECK(take(member.hash, QS_TRY(decode_and_prove(stored, *member.location, member.hash))));
  }
  return engine_error::success();
}

// Decides whether the next blob can share the current ranged read. An empty run answers no, so its
// first member is added by the caller without a span test; a single blob longer than the span
// limit is therefore still read, in a run of its own.
bool joins_run(const std::vector<RunMember>& run, const pack_index::BlobLocation& next) {
  if (run.empty()) return false;
  const pack_index::BlobLocation& first = *run.front().location;
  const pack_index::BlobLocation& last = *run.back().location;
  bool same_pack = first.pack_id == next.pack_id || pack_id_of(first) == pack_id_of(next);
  if (!same_pack) return false;
  // The blobs must touch exactly. After a blob at offset 100 with length 50, only offset 150
  // continues the run; a gap, an overlap or a repeat of the same blob starts a new one.
  if (add_overflows(last.offset, last.len) || last.offset + last.len != next.offset) return false;
  if (add_overflows(next.offset, next.len)) return false;
  uint64_t end = next.offset + next.len;
  // The limit applies to the whole run including the new blob, which bounds the stored bytes held
  // in memory at once. A run from 100 whose new end is 180 spans 80 bytes.
  return end >= first.offset && end - first.offset <= k_max_coalesced_span;
}

// Gathers back-to-back members into runs of one ranged read each, in the given order.
engine_error::Result<void> read_in_runs(const store::RepositoryStore& store,
                                        const std::vector<RunMember>& members,
                                        std::string_view invalid_range_message,
                                        const TakePlaintext& take) {
  std::vector<RunMember> run;
  run.reserve(std::min<size_t>(members.size(), 64));
  for (const auto& member : members) {
    if (!joins_run(run, *member.location)) {
      // The old run is read before the new member is added, so plaintext leaves in the order of
      // the members.
      QS_CHECK(read_run(store, run, invalid_range_message, take));
      run.clear();
    }
    run.push_back(member);
  }
  // The loop reads a run when the next member does not fit, so the last run is still pending here.
  return read_run(store, run, invalid_range_message, take);
}

engine_error::Result<uint64_t> coalesced_road(const store::RepositoryStore& store,
                                              const pack_index::BlobLocationMap& locations,
                                              ChunkList chunks, SharedReadCaches* caches,
                                              const Sink& sink) {
  if (chunks.empty()) return uint64_t{0};
  // A single chunk needs no run bookkeeping; its range is read, decoded and proved directly.
  if (chunks.size() == 1) {
    const auto& chunk = chunks.front();
    pack_index::FoundLocation location = QS_TRY(find_ranged_location(locations, chunk.hash));
    std::string key = QS_TRY(storage_key_of(pack_id_of(*location)));
    auto stored = QS_TRY(read_stored_range(store, caches, pack_id_of(*location), key, location->offset, location->len));
    auto plaintext = QS_TRY(decode_and_prove(stored, *location, chunk.hash));
    QS_CHECK(sink(plaintext));
    return static_cast<uint64_t>(plaintext.size());
  }
  uint64_t total = 0;
  TakePlaintext take = [&](std::string_view,
                           std::vector<uint8_t> plaintext) -> engine_error::Result<void> {
    QS_CHECK(sink(plaintext));
    // Counted after the sink has accepted the bytes, so the total covers delivered plaintext.
    total += plaintext.size();
    return engine_error::success();
  };
  std::vector<RunMember> run;
  run.reserve(std::min<size_t>(chunks.size(), 64));
  // Chunks are taken in file order and not sorted by offset, because the sink needs the content in
  // sequence. Merging therefore happens only where neighbours in the file are also neighbours in
  // the pack.
  for (const auto& chunk : chunks) {
    pack_index::FoundLocation location = QS_TRY(find_ranged_location(locations, chunk.hash));
    if (!joins_run(run, *location)) {
      QS_CHECK(read_run(store, run, msg::invalid_range, take, caches));
      run.clear();
    }
    run.push_back({chunk.hash, location});
  }
  QS_CHECK(read_run(store, run, msg::invalid_range, take, caches));
  return total;
}

// ---- frames of format-3 packs ----

engine_error::Result<uint64_t> frames_road(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks, SegmentIndexCache& segment_indexes,
                                           pack_reader_cache::SharedPackReaderCache& packs,
                                           const Sink& sink) {
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    pack_index::FoundLocation location = QS_TRY(find_location(locations, chunk.hash));
    std::string_view pack_id = pack_id_of(*location);
    // A frame read through the segment index is proved against the chunk's hash by the reader
    // itself, so it is not hashed a second time here.
    auto take_proved = [&](const std::vector<uint8_t>& plaintext) -> engine_error::Result<void> {
      QS_CHECK(sink(plaintext));
      total += plaintext.size();
      return engine_error::success();
    };
    // A frame length of zero means the index holds no frame locator. With one, the frame is read
    // by position; without one, the pack's segment index is searched by hash.
    if (location->frame_len != 0) {
      auto reader = QS_TRY(cached_segment_index(segment_indexes, store, pack_id));
      QS_CHECK(take_proved(QS_TRY(pack::pack_v3::read_v3_blob_by_locator(
          *reader, pack::pack_v3::FrameLocator{location->frame_file_offset, location->frame_len},
          chunk.hash))));
      continue;
    }
    auto reader = cached_segment_index(segment_indexes, store, pack_id);
    if (reader.ok()) {
      // Once the pack has opened as format 3, a failed lookup or read is returned as it is. The
      // fallback below is for packs that do not open that way.
      QS_CHECK(
          take_proved(QS_TRY(pack::pack_v3::read_v3_blob_by_hash(*reader.value(), chunk.hash))));
      continue;
    }
    // A blob without frame locator may still live in an older pack of format 1.
    auto v1 = pack_reader_cache::shared_pack_reader(packs, store, pack_id);
    // When neither format opens, the caller gets the error of the format 3 attempt; the second
    // error is dropped.
    if (!v1.ok()) return std::move(reader).take_error();
    auto plaintext = QS_TRY(pack::reader::read_pack_blob(
        *v1.value(), location->offset, location->len, location->uncompressed_len,
        pack::compression_code(location->compression)));
    // Bytes from a format 1 pack have not been proved yet, so they go through hand_over and not
    // through take_proved.
    total += QS_TRY(hand_over(plaintext, chunk.hash, sink));
  }
  return total;
}

// ---- whole blobs from opened packs ----

template <class GetPack>
engine_error::Result<uint64_t> whole_blobs_road(const pack_index::BlobLocationMap& locations,
                                                ChunkList chunks, const GetPack& get_pack,
                                                const Sink& sink) {
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    pack_index::FoundLocation location = QS_TRY(find_location(locations, chunk.hash));
    auto plaintext =
        QS_TRY(get_pack(pack_id_of(*location), [&](const pack::reader::OpenedPack& pack) {
          return pack::reader::read_pack_blob(pack, location->offset, location->len,
                                              location->uncompressed_len,
                                              pack::compression_code(location->compression));
        }));
    total += QS_TRY(hand_over(plaintext, chunk.hash, sink));
  }
  return total;
}

// Both conditions count: a store without keys takes the other roads whatever its pack format
// number says.
bool frames_in_force(const store::RepositoryStore& store) {
  return store.keys != nullptr && store.pack_format >= 3;
}

// Picks the road for ranged reads. Without keys the ranges are coalesced; with keys, format 3 and
// up reads frames, and a lower format is refused because such a pack cannot be decrypted in parts.
engine_error::Result<uint64_t> range_reads(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks, SharedReadCaches* caches,
                                           const Sink& sink) {
  if (store.keys != nullptr) {
    if (store.pack_format < 3) {
      return engine_error::EngineError::message(
          msg::v2_encrypted);
    }
    if (caches != nullptr) return frames_road(store, locations, chunks, caches->segment_indexes, caches->packs, sink);
    // Without caches from the caller, these live for this one call: packs are opened once for its
    // chunks while cached, and nothing carries over to the next call.
    auto segment_indexes = new_segment_index_cache();
    auto packs = pack_reader_cache::new_shared_pack_reader_cache(64);
    return frames_road(store, locations, chunks, segment_indexes, packs, sink);
  }
  return coalesced_road(store, locations, chunks, caches, sink);
}

// The sink keeps a reference to the digest, so the digest must outlive it.
Sink digest_sink(ReconstructionDigest& digest) {
  return [&digest](std::span<const uint8_t> bytes) { return digest.add(bytes); };
}

}  // namespace

engine_error::Result<void> ReconstructionDigest::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return engine_error::success();
  // Tested before anything changes, so a refused addition leaves both the count and the hash as
  // they were.
  if (add_overflows(count_, bytes.size())) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::other, msg::file_length_overflow));
  }
  count_ += bytes.size();
  hasher_.update(bytes);
  return engine_error::success();
}

// Hashes the plaintext, not the stored bytes, so it also catches a wrong decompression. The
// comparison is on text, so the expected hash must be written just as blake3_hex writes it.
engine_error::Result<void> prove_chunk(std::span<const uint8_t> plaintext, std::string_view hash) {
  std::string actual = hashing::blake3_hex(plaintext);
  if (actual != hash)
    return engine_error::EngineError::message(
        util::fmt(msg::chunk_hash_mismatch, hash, actual));
  return engine_error::success();
}

engine_error::Result<std::vector<uint8_t>> decode_and_prove(
    std::span<const uint8_t> stored, const pack_index::BlobLocation& location,
    std::string_view hash) {
  // The index supplies both the compression method and the plaintext length; the hash check then
  // covers the result, whatever the index claimed.
  auto plaintext = QS_TRY(
      compression::decompress_exact(pack::compression_code(location.compression), stored, location.uncompressed_len));
  QS_CHECK(prove_chunk(plaintext, hash));
  return plaintext;
}

engine_error::Result<uint64_t> read_chunks(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks,
                                           pack_reader_cache::PackReaderCache& cache,
                                           ReconstructionDigest& digest) {
  // Frames are read without opening whole packs, so the caller's cache is left untouched on this
  // road.
  if (frames_in_force(store)) return read_chunks_with_range_reads(store, locations, chunks, digest);
  auto get_pack = [&](std::string_view pack_id,
                      const auto& read) -> engine_error::Result<std::vector<uint8_t>> {
    // The pointer is good until the next call on this cache, so the read is done at once and the
    // pointer is not kept.
    const pack::reader::OpenedPack* pack =
        QS_TRY(pack_reader_cache::cached_pack_reader(cache, store, pack_id));
    return read(*pack);
  };
  return whole_blobs_road(locations, chunks, get_pack, digest_sink(digest));
}

engine_error::Result<uint64_t> read_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, ReconstructionDigest& digest) {
  return range_reads(store, locations, chunks, nullptr, digest_sink(digest));
}

// True for the stores that range_reads accepts: those without keys in any format, and those with
// keys from format 3 on. With keys and format 2 it is false, and whole packs have to be opened.
bool verification_reads_ranges(const store::RepositoryStore& store) {
  return store.keys == nullptr || store.pack_format > 2;
}

engine_error::Result<uint64_t> read_chunks(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks, SharedReadCaches& caches,
                                           ReconstructionDigest& digest) {
  if (frames_in_force(store)) return read_chunks_with_range_reads(store, locations, chunks, caches, digest);
  auto get_pack = [&](std::string_view pack_id,
                      const auto& read) -> engine_error::Result<std::vector<uint8_t>> {
    // Held by reference count until the read returns, so another worker may evict the pack
    // meanwhile without harm. The callback in the caches is told of the opens this causes.
    auto pack = QS_TRY(pack_reader_cache::shared_pack_reader(caches.packs, store, pack_id, caches.whole_pack_opened));
    return read(*pack);
  };
  return whole_blobs_road(locations, chunks, get_pack, digest_sink(digest));
}

engine_error::Result<uint64_t> read_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, SharedReadCaches& caches, ReconstructionDigest& digest) {
  return range_reads(store, locations, chunks, &caches, digest_sink(digest));
}

engine_error::Result<uint64_t> restore_chunks(const store::RepositoryStore& store,
                                              const pack_index::BlobLocationMap& locations,
                                              ChunkList chunks,
                                              pack_reader_cache::SharedPackReaderCache& cache,
                                              const ContentWriter& writer) {
  // This road builds its own caches for the call. A caller that wants to keep segment indexes
  // across calls passes them to restore_chunks_from_v3_packs.
  if (frames_in_force(store)) return restore_chunks_with_range_reads(store, locations, chunks, writer);
  auto get_pack = [&](std::string_view pack_id,
                      const auto& read) -> engine_error::Result<std::vector<uint8_t>> {
    // These packs come without their entry list, which is enough here because the blob is found by
    // the offset and lengths from the index.
    auto pack = QS_TRY(pack_reader_cache::shared_pack_blob_reader(cache, store, pack_id));
    return read(*pack);
  };
  return whole_blobs_road(locations, chunks, get_pack, writer);
}

engine_error::Result<uint64_t> restore_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, const ContentWriter& writer) {
  return range_reads(store, locations, chunks, nullptr, writer);
}

engine_error::Result<uint64_t> restore_chunks_from_v3_packs(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, SegmentIndexCache& segment_indexes,
    pack_reader_cache::SharedPackReaderCache& packs, const ContentWriter& writer) {
  // Goes straight to the frames road without looking at the store's keys or pack format, so the
  // caller must have made that choice.
  return frames_road(store, locations, chunks, segment_indexes, packs, writer);
}

// Writes chunks from the prefetched map in list order. No hash is computed here:
// prefetch_selected_ranges proves each blob before it enters the map, so just the length is
// compared with what the chunk list expects. Blobs stay in the map, so a repeated chunk is served
// again.
engine_error::Result<uint64_t> restore_prefetched_chunks(const PrefetchedBlobs& prefetched,
                                                         ChunkList chunks,
                                                         const ContentWriter& writer) {
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    auto it = prefetched.empty() ? prefetched.end() : prefetched.find(chunk.hash);
    if (it == prefetched.end())
      return engine_error::EngineError::not_found(util::fmt(msg::prefetched_blob, chunk.hash));
    if (chunk.len != it->second.size()) {
      return engine_error::EngineError::message(
          util::fmt(msg::prefetched_length_mismatch, chunk.len,
                    chunk.hash, it->second.size()));
    }
    QS_CHECK(writer(it->second));
    total += it->second.size();
  }
  return total;
}

bool prefetch_switched_on(const std::optional<std::string>& value) {
  // An unset value or one that is not valid UTF-8 counts as off. Case and surrounding blanks do
  // not matter: " ON " switches it on, while "yes" does not.
  if (!value || !util::text::is_valid_utf8(*value)) return false;
  std::string word = util::text::ascii_lower(util::text::trim(*value));
  return word == "1" || word == "on" || word == "true" || word == "enabled";
}

// Decides whether a prefetch is worth its memory. An empty answer means the conditions are not met
// and is not an error; once the reading has begun, its failures are returned as errors.
engine_error::Result<std::optional<PrefetchedBlobs>> plan_selected_range_prefetch(
    const store::RepositoryStore& store, std::span<const PrefetchJob> jobs,
    const pack_index::BlobLocationMap& locations, std::span<const std::string> required_hashes,
    bool switched_on) {
  std::optional<PrefetchedBlobs> none;
  if (!switched_on) return none;
  // Both limits are inclusive.
  if (jobs.size() < k_prefetch_min_files || jobs.size() > k_prefetch_max_files) return none;
  if (store.keys != nullptr) return none;
  for (const auto& job : jobs) {
    if (job.chunks == nullptr) return none;
  }
  if (required_hashes.size() < 2) return none;
  uint64_t stored = 0;
  uint64_t plaintext = 0;
  for (const auto& hash : required_hashes) {
    pack_index::FoundLocation location = locations.empty() ? nullptr : locations.find(hash);
    // A hash missing from the index just calls off the prefetch; it is not reported as an error
    // here.
    if (location == nullptr) return none;
    // Sums too large for 64 bits would pass the limits below after wrapping, so they call off the
    // prefetch as well.
    if (add_overflows(stored, location->len) || add_overflows(plaintext, location->uncompressed_len)) return none;
    stored += location->len;
    plaintext += location->uncompressed_len;
  }
  // Stored and plaintext bytes have separate limits, since well-compressed blobs can be small to
  // read yet large to keep. The plaintext of all blobs is in memory together.
  if (stored > k_prefetch_max_stored || plaintext > k_prefetch_max_plaintext) return none;
  return std::optional<PrefetchedBlobs>(QS_TRY(prefetch_selected_ranges(store, locations, required_hashes)));
}

engine_error::Result<PrefetchedBlobs> prefetch_selected_ranges(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    std::span<const std::string> hashes) {
  // Repeated here because this function can be called without the planning step.
  if (store.keys != nullptr)
    return engine_error::EngineError::message(
        msg::prefetch_encrypted);
  std::vector<RunMember> members;
  members.reserve(hashes.size());
  for (const auto& hash : hashes) members.push_back({hash, QS_TRY(find_ranged_location(locations, hash))});
  // Sorting by pack and offset brings touching blobs together, which is possible because the
  // result is a map and has no order to keep. Blobs at 0 with length 10 and at 10 with length 5 in
  // one pack become a single read of 15 bytes, if the span limit allows.
  std::sort(members.begin(), members.end(), [](const RunMember& a, const RunMember& b) {
    if (int c = pack_id_of(*a.location).compare(pack_id_of(*b.location)); c != 0) return c < 0;
    if (a.location->offset != b.location->offset) return a.location->offset < b.location->offset;
    return a.hash < b.hash;
  });
  PrefetchedBlobs prefetched;
  prefetched.reserve(members.size());
  QS_CHECK(read_in_runs(
      store, members, msg::invalid_prefetch_range,
      [&](std::string_view hash, std::vector<uint8_t> plaintext) -> engine_error::Result<void> {
        // A hash listed twice ends as one entry, the later plaintext replacing the equal earlier
        // one.
        prefetched.insert_or_assign(std::string(hash), std::move(plaintext));
        return engine_error::success();
      }));
  return prefetched;
}

SegmentIndexCache new_segment_index_cache() { return SegmentIndexCache(k_segment_index_cache_limit); }

engine_error::Result<std::shared_ptr<const pack::pack_v3::PackV3Reader>> cached_segment_index(
    SegmentIndexCache& cache, const store::RepositoryStore& store, std::string_view pack_id) {
  // A failed open is handed back and not cached, which lets frames_road try the pack as format 1
  // instead.
  return cache.get_or_open(pack_id, [&] { return pack::pack_v3::open_v3_pack(store, pack_id); });
}

}  // namespace qs::blob_store::range_restore
