// Rebuilds a chunked file: the chunks in manifest order, each located in the restore's
// BlobLocationMap, read from its pack, decoded, proved against its BLAKE3 hash and only then handed
// to a sink, in order. Two sinks: a ReconstructionDigest (verification counts and hashes a file
// without writing it anywhere) and a ContentWriter (the staging file of a restore).
//
// Roads: coalesced ranged reads (unencrypted repositories; back-to-back chunks of one pack in one
// read of at most 16 MiB), sealed frames of format-3 packs, whole blobs from opened packs, and
// plaintext read in advance.
//
// Threads: each call owns its chunk list and sink. The shared caches it is given may be shared
// with other workers; a PackReaderCache and a ReconstructionDigest serve one thread only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blob_store/pack_reader_cache.h"
#include "engine_error/result.h"
#include "hashing/blake3.h"
#include "hashing/keyed_text.h"
#include "pack/pack_v3.h"
#include "pack_index/blob_location.h"
#include "platform/platform.h"
#include "records/repo/snapshot.h"
#include "store/repo_store/repository_store.h"

namespace qs::blob_store::range_restore {

// Opened packs of format 3 (their decoded segment index), at most 8, shared by the workers of a
// restore or a verification as SharedPackReaderCache is.
inline constexpr uint64_t k_segment_index_cache_limit = 8;

using SegmentIndexCache = pack_reader_cache::SharedOpenCache<pack::pack_v3::PackV3Reader>;

SegmentIndexCache new_segment_index_cache();
engine_error::Result<std::shared_ptr<const pack::pack_v3::PackV3Reader>> cached_segment_index(
    SegmentIndexCache& cache, const store::RepositoryStore& store, std::string_view pack_id);

// The largest span of stored bytes one coalesced read may fetch.
inline constexpr uint64_t k_max_coalesced_span = 16777216;

using ChunkList = std::span<const records::repo_records::ChunkRef>;

// Accepts the plaintext of a restored file in order; a failed write is an Io error.
using ContentWriter = std::function<engine_error::Result<void>(std::span<const uint8_t>)>;

// The byte count and BLAKE3 hasher of a file rebuilt for verification.
class ReconstructionDigest {
 public:
  engine_error::Result<void> add(std::span<const uint8_t> bytes);
  uint64_t count() const { return count_; }
  std::string finalize_hex() const { return hasher_.finalize_hex(); }

 private:
  uint64_t count_ = 0;
  hashing::Blake3Hasher hasher_;
};

// Chunk hash to plaintext, each proved against its hash when it was read in advance.
using PrefetchedBlobs = hashing::KeyedTextMap<std::vector<uint8_t>>;

// Verification: whole blobs through `cache`, or frames for a keyed store of pack format 3.
engine_error::Result<uint64_t> read_chunks(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks,
                                           pack_reader_cache::PackReaderCache& cache,
                                           ReconstructionDigest& digest);
engine_error::Result<uint64_t> read_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, ReconstructionDigest& digest);

// The opened packs that the workers of one verification pass share, so that each pack is opened
// (read whole and unsealed, or its segment index opened) once while it stays cached, however many
// files and workers need it.
// Ranged reads of a local folder keep the pack files they read open (at most
// k_open_pack_file_limit of them), instead of opening the file again for every range.
struct OpenPackFile {
  platform::Fd file;
  uint64_t size = 0;
};
inline constexpr uint64_t k_open_pack_file_limit = 16;

// How much the caches of one pass keep.
struct ReadCacheBounds {
  // Opened packs of format 1, and, when given, the bytes that those read whole may hold while
  // they are alive, in the cache or not.
  uint64_t whole_packs = 1;
  std::optional<uint64_t> whole_pack_bytes = std::nullopt;
  // Packs kept open between reads: the pack files of ranged reads (at most k_open_pack_file_limit)
  // and the packs of format 3, which keep their file (at most k_segment_index_cache_limit).
  uint64_t open_files = k_open_pack_file_limit;
};

struct SharedReadCaches {
  explicit SharedReadCaches(const ReadCacheBounds& bounds)
      : segment_indexes(std::min(k_segment_index_cache_limit, bounds.open_files)),
        packs(bounds.whole_pack_bytes
                  ? pack_reader_cache::new_shared_pack_reader_cache(bounds.whole_packs, *bounds.whole_pack_bytes)
                  : pack_reader_cache::new_shared_pack_reader_cache(bounds.whole_packs)),
        files(std::min(k_open_pack_file_limit, bounds.open_files)) {}
  SegmentIndexCache segment_indexes;
  pack_reader_cache::SharedPackReaderCache packs;
  pack_reader_cache::SharedOpenCache<OpenPackFile> files;
  // Set once the store is found to have no local files to keep open.
  std::atomic<bool> files_unavailable{false};
  // Told of every pack the whole-blob road opens into `packs` (set before the caches are shared).
  pack_reader_cache::PackOpened whole_pack_opened;
};

// Whether a verification of this store reads ranges (the pack format is above 2, or the store
// holds no key set) rather than whole blobs of packs sealed as a whole.
bool verification_reads_ranges(const store::RepositoryStore& store);

// The same two roads with caches shared between worker threads; safe from several threads at
// once, each with its own chunk list and digest.
engine_error::Result<uint64_t> read_chunks(const store::RepositoryStore& store,
                                           const pack_index::BlobLocationMap& locations,
                                           ChunkList chunks, SharedReadCaches& caches,
                                           ReconstructionDigest& digest);
engine_error::Result<uint64_t> read_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, SharedReadCaches& caches, ReconstructionDigest& digest);

engine_error::Result<uint64_t> restore_chunks(const store::RepositoryStore& store,
                                              const pack_index::BlobLocationMap& locations,
                                              ChunkList chunks,
                                              pack_reader_cache::SharedPackReaderCache& cache,
                                              const ContentWriter& writer);
engine_error::Result<uint64_t> restore_chunks_with_range_reads(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, const ContentWriter& writer);
engine_error::Result<uint64_t> restore_chunks_from_v3_packs(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    ChunkList chunks, SegmentIndexCache& segment_indexes,
    pack_reader_cache::SharedPackReaderCache& packs, const ContentWriter& writer);
engine_error::Result<uint64_t> restore_prefetched_chunks(const PrefetchedBlobs& prefetched,
                                                         ChunkList chunks,
                                                         const ContentWriter& writer);

// ---- reading the chunks of a small restore in advance ----

inline constexpr std::string_view k_prefetch_variable = "QUORRELSTONE_RESTORE_SELECTED_RANGE_PREFETCH";
inline constexpr size_t k_prefetch_min_files = 2;
inline constexpr size_t k_prefetch_max_files = 64;
inline constexpr uint64_t k_prefetch_max_stored = 4194304;
inline constexpr uint64_t k_prefetch_max_plaintext = 16777216;

// The part of a planned file job the prefetch reads: its chunk list, or none for a file stored
// as one legacy object.
struct PrefetchJob {
  const std::vector<records::repo_records::ChunkRef>* chunks = nullptr;
};

// Whether the variable's text switches the prefetch on: "1", or on/true/enabled in any case.
bool prefetch_switched_on(const std::optional<std::string>& value);

// Nothing when the restore should read its packs as usual (always when `switched_on` is false);
// else the proved plaintext of every required chunk. `required_hashes` are the restore's
// distinct chunk hashes.
engine_error::Result<std::optional<PrefetchedBlobs>> plan_selected_range_prefetch(
    const store::RepositoryStore& store, std::span<const PrefetchJob> jobs,
    const pack_index::BlobLocationMap& locations, std::span<const std::string> required_hashes,
    bool switched_on);
engine_error::Result<PrefetchedBlobs> prefetch_selected_ranges(
    const store::RepositoryStore& store, const pack_index::BlobLocationMap& locations,
    std::span<const std::string> hashes);

// Decodes the stored bytes of one location and proves the plaintext against `hash`.
engine_error::Result<std::vector<uint8_t>> decode_and_prove(
    std::span<const uint8_t> stored, const pack_index::BlobLocation& location,
    std::string_view hash);
// "chunk hash mismatch: ..." unless the plaintext hashes to `hash`.
engine_error::Result<void> prove_chunk(std::span<const uint8_t> plaintext, std::string_view hash);

}  // namespace qs::blob_store::range_restore
