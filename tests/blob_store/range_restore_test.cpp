/*
 * The tests restore content from chunks stored in packs and check the bytes, the backend reads and
 * the exact error text. Chunks come either from hand-placed packs in memory, whose backend records
 * range reads, or from packs written into a scratch repository. A test first stores blobs and gets
 * their locations, then passes chunk references to the call under test, which delivers the content
 * to a collecting writer, a digest or a map of prefetched blobs. Damage is applied after the
 * locations are known, so the map still describes the sound pack while the stored bytes no longer
 * match it.
 */
#include "blob_store/range_restore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "hashing/blake3.h"
#include "index/rebuild.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using records::repo_records::BlobCompression;
using records::repo_records::ChunkRef;
using test::MemoryBackend;
using test::PackBlob;
using RangeRead = MemoryBackend::RangeRead;

// Folds a result into one string, so a single comparison covers both outcomes and a mismatch
// prints the real message; success reads "ok".
std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }

std::string pack_id_for(char c) { return std::string(64, c); }
// The result is dereferenced without a check, so c must give an id that pack_storage_key accepts;
// the tests use 'a' and 'b'.
std::string key_for(char c) { return *pack::pack_storage_key(pack_id_for(c)); }

// Packs held in memory, with blobs placed by hand at chosen offsets.
struct RangeFixture {
  // Shared with the stores made by store(), so reads done through any of them show up in
  // backend->range_reads() here.
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  // Full bytes of each pack by its letter. The backend is given the whole string again after a
  // change made by place or damage, so the two stay equal unless a test sets the backend directly.
  std::map<char, std::string> packs;
  pack_index::BlobLocationMap locations;
  // One id string per pack, shared by the locations in that pack instead of being built again for
  // each blob.
  std::map<std::string, std::shared_ptr<const std::string>> ids;

  // Sets nothing but the backend, so the repository counts as unencrypted until a test assigns
  // keys to the returned store.
  store::RepositoryStore store() const {
    store::RepositoryStore s;
    s.backend = backend;
    return s;
  }
  // Appends `gap` filler bytes and then the blob to pack `p`; returns the chunk.
  ChunkRef place(char p, std::string_view content, uint64_t gap = 0,
                 BlobCompression compression = BlobCompression::None) {
    auto& bytes = packs[p];
    // The filler goes in before the offset is taken. On an empty pack, placing "hello" with a gap
    // of 3 gives offset 3 and stored length 5.
    bytes.append(gap, '#');
    std::string stored = content_stored(content, compression);
    auto& id = ids[pack_id_for(p)];
    if (!id) id = std::make_shared<const std::string>(pack_id_for(p));
    // Must be built before the stored bytes are appended, because bytes.size() is the blob's
    // offset only until then.
    pack_index::BlobLocation location{id, bytes.size(), stored.size(), content.size(), 0,
                                      0,  compression};
    bytes += stored;
    backend->set(key_for(p), bytes);
    // Hash and chunk size describe the plain content even if the pack holds it compressed; only
    // the location's stored length follows the compressed form.
    std::string hash = test::blob_hash(content);
    locations.insert_if_absent(hash, location);
    return ChunkRef{hash, static_cast<uint32_t>(content.size())};
  }
  static std::string content_stored(std::string_view content, BlobCompression compression) {
    if (compression == BlobCompression::None) return std::string(content);
    auto z = test::zstd_compress(content);
    return {z.begin(), z.end()};
  }
  // Flips the lowest bit of one byte, counted from the start of the pack, and leaves the location
  // untouched, so the blob no longer has its recorded hash. The offset must lie inside a pack
  // already placed. A second call on the same offset restores the byte.
  void damage(char p, size_t offset) {
    packs[p][offset] ^= 0x01;
    backend->set(key_for(p), packs[p]);
  }
};

// Gathers what a restore writes. Bytes are appended as they arrive, so after a failed call the
// string holds just what was delivered before the error.
struct Collected {
  std::string bytes;
  blob_store::range_restore::ContentWriter writer() {
    // The writer captures this object by pointer, so the Collected must outlive it and stay where
    // it is.
    return [this](std::span<const uint8_t> b) -> engine_error::Result<void> {
      bytes.append(b.begin(), b.end());
      return engine_error::success();
    };
  }
};

// Runs each case through two sinks, a writer and a digest, which must agree on the content. The
// table fixes when neighbouring chunks share a read: they must follow one another in the chunk
// list and also touch in the same pack.
TEST(RangeRestore, CoalescedReadsTable) {
  struct Case {
    const char* name;
    std::function<std::vector<ChunkRef>(RangeFixture&)> arrange;
    std::vector<RangeRead> reads;
    std::string content;
  };
  const std::string a = pack_id_for('a');
  const Case cases[] = {
      {"no chunk reads nothing", [](RangeFixture&) { return std::vector<ChunkRef>{}; }, {}, ""},
      {"one chunk reads exactly its bytes",
       [](RangeFixture& f) { return std::vector<ChunkRef>{f.place('a', "hello", 3)}; },
       {{key_for('a'), 3, 5}},
       "hello"},
      {"back to back chunks are one read",
       [](RangeFixture& f) {
         // Elements of a braced list are evaluated left to right, so the blobs land in the pack in
         // list order: offsets 0, 3 and 6, ending at 11, which is the length of the single read.
         return std::vector<ChunkRef>{f.place('a', "one"), f.place('a', "two"), f.place('a', "three")};
       },
       {{key_for('a'), 0, 11}},
       "onetwothree"},
      {"one byte between chunks gives two reads",
       [](RangeFixture& f) { return std::vector<ChunkRef>{f.place('a', "one"), f.place('a', "two", 1)}; },
       {{key_for('a'), 0, 3}, {key_for('a'), 4, 3}},
       "onetwo"},
      {"a chunk listed twice is read twice",
       [](RangeFixture& f) {
         // The first copy ends at offset 4 and the second starts again at 0, so they do not touch
         // and cannot share a read.
         auto c = f.place('a', "same");
         return std::vector<ChunkRef>{c, c};
       },
       {{key_for('a'), 0, 4}, {key_for('a'), 0, 4}},
       "samesame"},
      {"alternating packs read one chunk at a time",
       [](RangeFixture& f) {
         // "a1" ends at offset 2 of its pack and "a2" starts there, but "b1" stands between them
         // in the list, so the run is broken although the bytes touch.
         return std::vector<ChunkRef>{f.place('a', "a1"), f.place('b', "b1"), f.place('a', "a2"), f.place('b', "b2")};
       },
       {{key_for('a'), 0, 2}, {key_for('b'), 0, 2}, {key_for('a'), 2, 2}, {key_for('b'), 2, 2}},
       "a1b1a2b2"},
      {"compressed members decode inside one run",
       [](RangeFixture& f) {
         // The stored size of this member depends on the compressor, while "tail" follows it
         // directly, so both must still come from one read and be decoded separately.
         return std::vector<ChunkRef>{f.place('a', std::string(300, 'x'), 0, BlobCompression::Zstd),
                                      f.place('a', "tail")};
       },
       {},  // the compressed length is not fixed here; only the count of reads is checked below
       std::string(300, 'x') + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeFixture f;
    auto chunks = c.arrange(f);
    Collected out;
    auto total = blob_store::range_restore::restore_chunks_with_range_reads(f.store(), f.locations,
                                                                            chunks, out.writer());
    ASSERT_TRUE(total.ok()) << total.error().to_string();
    EXPECT_EQ(total.value(), c.content.size());
    EXPECT_EQ(out.bytes, c.content);
    // Content without listed reads marks the compressed case, where just the number of reads is
    // checked. The case without chunks has no content either, so it takes the other branch and
    // must show an empty list of reads.
    if (c.reads.empty() && !c.content.empty()) {
      EXPECT_EQ(f.backend->range_reads().size(), 1u);
    } else {
      EXPECT_EQ(f.backend->range_reads(), c.reads);
    }

    // The digest pass comes after the check of the recorded reads, because it reads through the
    // same backend and would add its own.
    blob_store::range_restore::ReconstructionDigest digest;
    auto read = blob_store::range_restore::read_chunks_with_range_reads(f.store(), f.locations,
                                                                        chunks, digest);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(digest.count(), c.content.size());
    EXPECT_EQ(digest.finalize_hex(), hashing::blake3_hex(c.content));
  }
}

// Four blobs of the greatest length, 4 × 4194304 = 16777216 bytes, fill one run exactly. The
// single byte after them touches the run but would make it 16777217 bytes, so it needs a second
// read.
TEST(RangeRestore, RunSpanStopsAtSixteenMebibytes) {
  RangeFixture f;
  std::vector<ChunkRef> chunks;
  // Each blob has its own fill letter and so its own hash; equal blobs would share one key in the
  // location map and could not form a run of four.
  for (char c : std::string("abcd")) chunks.push_back(f.place('a', std::string(pack::k_max_blob_len, c)));
  chunks.push_back(f.place('a', "!"));
  Collected out;
  auto total = blob_store::range_restore::restore_chunks_with_range_reads(f.store(), f.locations,
                                                                          chunks, out.writer());
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_EQ(total.value(), 4 * pack::k_max_blob_len + 1);
  std::vector<RangeRead> expected = {
      {key_for('a'), 0, blob_store::range_restore::k_max_coalesced_span},
      {key_for('a'), blob_store::range_restore::k_max_coalesced_span, 1}};
  EXPECT_EQ(f.backend->range_reads(), expected);
}

// Pairs each error with the bytes already written, which shows whether a failure is noticed before
// output begins or only when the faulty chunk is reached.
TEST(RangeRestore, CoalescedFailuresTable) {
  struct Case {
    const char* name;
    std::function<std::vector<ChunkRef>(RangeFixture&)> arrange;
    std::string error;
    std::string written;  // what reached the writer before the failure
  };
  const std::string hello = test::blob_hash("hello");
  const std::string bad_id = "NOT-A-PACK";
  const Case cases[] = {
      {"unknown chunk",
       [](RangeFixture& f) {
         auto c = f.place('a', "one");
         // The first chunk is sound, yet nothing may be written: the missing location has to be
         // noticed before the first chunk is delivered.
         return std::vector<ChunkRef>{c, ChunkRef{std::string(64, 'f'), 1}};
       },
       "not found: blob " + std::string(64, 'f'), ""},
      {"flipped byte in the second member",
       [](RangeFixture& f) {
         auto one = f.place('a', "one");
         auto two = f.place('a', "hello");
         // "one" fills offsets 0 to 2, so offset 3 is the 'h' of "hello"; 0x68 becomes 0x69 and
         // the blob reads "iello". The first chunk passes its own hash check and is written before
         // the second fails.
         f.damage('a', 3);
         return std::vector<ChunkRef>{one, two};
       },
       "chunk hash mismatch: expected " + hello + ", got " + test::blob_hash("iello"), "one"},
      {"pack id that is not canonical",
       [bad_id](RangeFixture& f) {
         auto c = f.place('a', "hello");
         auto loc = *f.locations.find(c.hash);
         // The pointer is replaced rather than the string changed, since the id is shared with the
         // other locations of that pack.
         loc.pack_id = std::make_shared<const std::string>(bad_id);
         f.locations.insert_or_replace(c.hash, loc);
         return std::vector<ChunkRef>{c, c};
       },
       "invalid pack id: NOT-A-PACK", ""},
      {"stored bytes cut short",
       [](RangeFixture& f) {
         auto c = f.place('a', "hello");
         // Goes past the fixture's own copy: the location still promises 5 bytes while the backend
         // holds 3, so the range cannot be filled.
         f.backend->set(key_for('a'), "hel");
         return std::vector<ChunkRef>{c};
       },
       "io error: failed to fill whole buffer", ""},
      {"location with an impossible length is refused before reading",
       [](RangeFixture& f) {
         auto c = f.place('a', "hello");
         auto loc = *f.locations.find(c.hash);
         // Both lengths are raised together, keeping them equal as they are for an uncompressed
         // blob, so the size limit is what rejects it: 2^40 is 1099511627776, far over 4194304.
         loc.len = loc.uncompressed_len = uint64_t{1} << 40;
         f.locations.insert_or_replace(c.hash, loc);
         return std::vector<ChunkRef>{c, c};
       },
       "pack blob declares invalid uncompressed length 1099511627776; expected 1..=4194304", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeFixture f;
    auto chunks = c.arrange(f);
    Collected out;
    auto total = blob_store::range_restore::restore_chunks_with_range_reads(f.store(), f.locations,
                                                                            chunks, out.writer());
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(total.error().to_string(), c.error);
    EXPECT_EQ(out.bytes, c.written);
  }
}

// Restores from packs in a scratch repository through caller-owned caches, once into a digest and
// once into a writer, then damages the pack and expects the hash check to catch it.
TEST(RangeRestore, WholeBlobsFromPlainPacksProveEveryChunk) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto pack = repo.add_pack_v1({{"first "}, {std::string(700, 'm'), BlobCompression::Zstd}, {"last"}});
  auto store = repo.store();
  auto locations = index::rebuild_blob_map_from_packs(store);
  ASSERT_TRUE(locations.ok()) << locations.error().to_string();
  // The order differs from the order in the pack, so the output must follow the chunk list and not
  // the stored offsets.
  std::vector<ChunkRef> chunks = {{test::blob_hash("last"), 4},
                                  {test::blob_hash("first "), 6},
                                  {test::blob_hash(std::string(700, 'm')), 700}};
  std::string expected = "lastfirst " + std::string(700, 'm');

  auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(1);
  blob_store::range_restore::ReconstructionDigest digest;
  auto total =
      blob_store::range_restore::read_chunks(store, locations.value(), chunks, cache, digest);
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_EQ(total.value(), expected.size());
  EXPECT_EQ(digest.finalize_hex(), hashing::blake3_hex(expected));

  auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(64);
  Collected out;
  ASSERT_TRUE(blob_store::range_restore::restore_chunks(store, locations.value(), chunks, shared,
                                                        out.writer())
                  .ok());
  EXPECT_EQ(out.bytes, expected);

  // Damage the first stored byte of "last" in the pack file itself.
  auto bytes = pack.stored;
  // Bit 0x20 separates the cases of an ASCII letter: 'l' (0x6c) becomes 'L' (0x4c), which makes
  // the hash of the damaged blob predictable as that of "Last".
  bytes[locations.value().find(test::blob_hash("last"))->offset] ^= 0x20;
  repo.put(pack.key, bytes);
  // A new cache is needed so that the changed file is read, not a reader kept from the sound run.
  auto fresh = blob_store::pack_reader_cache::new_pack_reader_cache(1);
  blob_store::range_restore::ReconstructionDigest damaged;
  auto failed =
      blob_store::range_restore::read_chunks(store, locations.value(), chunks, fresh, damaged);
  EXPECT_EQ(error_of(failed), "chunk hash mismatch: expected " + test::blob_hash("last") + ", got " +
                                  test::blob_hash("Last"));
  // "last" heads the chunk list, so its mismatch must end the call before any byte reaches the
  // digest.
  EXPECT_EQ(damaged.count(), 0u);
}

// The kept-open pack files of ranged reads are opened beneath the repository folder: a link put in
// place of a folder on the way (here `packs`, pointing at a sound copy outside) after the key was
// resolved, just before the open, is refused rather than followed out of the repository.
TEST(RangeRestore, KeptOpenPackFilesRefuseALinkOnTheWay) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir / "repo");
  repo.add_pack_v1({{"first "}, {"last"}});
  auto store = repo.store();
  auto locations = index::rebuild_blob_map_from_packs(store);
  ASSERT_TRUE(locations.ok()) << locations.error().to_string();
  std::vector<ChunkRef> chunks = {{test::blob_hash("first "), 6}, {test::blob_hash("last"), 4}};
  // The caches live for one call only, so a later call has to open the pack files again; with
  // caches kept from the clean run there might be no open left to intercept.
  auto read = [&] {
    blob_store::range_restore::SharedReadCaches caches({.whole_packs = 4});
    blob_store::range_restore::ReconstructionDigest digest;
    return error_of(blob_store::range_restore::read_chunks_with_range_reads(store, locations.value(), chunks,
                                                                            caches, digest));
  };
  // The last open of a clean run is the one of the file itself; the swap comes right before it.
  uint64_t opens = 0;
  {
    // This hook only counts opens. The scope ends before the next fault is set up, so the count
    // covers the clean run alone.
    platform::ScopedFault count({platform::FaultOp::open, 1, 0, 1000, [&] { ++opens; }});
    ASSERT_EQ(read(), "ok");
  }
  // With a count of zero there would be no open to place the swap before.
  ASSERT_GT(opens, 0u);
  platform::ScopedFault swap({platform::FaultOp::open, opens, 0, 1, [&] {
                                // The folder is moved first because the link takes over its name.
                                // The link leads to the intact packs, so a failure comes from
                                // refusing the link and not from missing data. The hit count at
                                // the end confirms that the swap took place.
                                std::filesystem::rename(dir / "repo/packs", dir / "outside");
                                (void)dir.symlink("repo/packs", dir / "outside");
                              }});
  EXPECT_EQ(read(), "io error: file component is a reparse point or non-file");
  EXPECT_EQ(swap.hits(), 1u);
}

// Packs encrypted as a whole can be restored by read_chunks, which must pick the road through
// whole blobs by itself. Both calls that insist on range reads must refuse with the same message,
// and the writer must have received nothing.
TEST(RangeRestore, SealedWholePacksTakeTheWholeBlobsRoadOnly) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true, .pack_format = 2});
  repo.add_pack_v1({{"sealed one"}, {"sealed two"}});
  auto store = repo.store();
  auto locations = index::rebuild_blob_map_from_packs(store);
  ASSERT_TRUE(locations.ok()) << locations.error().to_string();
  std::vector<ChunkRef> chunks = {{test::blob_hash("sealed two"), 10}, {test::blob_hash("sealed one"), 10}};

  auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(1);
  blob_store::range_restore::ReconstructionDigest digest;
  auto total =
      blob_store::range_restore::read_chunks(store, locations.value(), chunks, cache, digest);
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_EQ(digest.finalize_hex(), hashing::blake3_hex(std::string("sealed twosealed one")));

  const std::string refused = "range chunk restore is unavailable for whole-file-AEAD (v2) encrypted packs";
  blob_store::range_restore::ReconstructionDigest unused;
  EXPECT_EQ(error_of(blob_store::range_restore::read_chunks_with_range_reads(
                store, locations.value(), chunks, unused)),
            refused);
  Collected out;
  EXPECT_EQ(error_of(blob_store::range_restore::restore_chunks_with_range_reads(
                store, locations.value(), chunks, out.writer())),
            refused);
  EXPECT_EQ(out.bytes, "");
}

// One chunk list spans an older whole pack and a pack of separately sealed frames, so a call has
// to choose the way to read per pack and still deliver the content in list order.
TEST(RangeRestore, FramesOfFormatThreeAndOlderFormatOnePacks) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true, .pack_format = 3});
  auto v3 = repo.add_pack_v3({{"frame a"}, {std::string(2000, 'q'), BlobCompression::Zstd}});
  repo.add_pack_v1({{"old whole pack"}});
  auto store = repo.store();
  auto rebuilt = index::rebuild_blob_map_from_packs(store);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  pack_index::BlobLocationMap locations = rebuilt.value();
  const std::string qs = std::string(2000, 'q');
  // Confirms that "frame a" keeps its locator, so that the list covers both a direct lookup and,
  // once the other locator is cleared below, the search by hash.
  ASSERT_NE(locations.find(test::blob_hash("frame a"))->frame_len, 0u);
  // A location without its frame locator is found through the segment index by hash.
  auto no_locator = *locations.find(test::blob_hash(qs));
  no_locator.frame_len = 0;
  locations.insert_or_replace(test::blob_hash(qs), no_locator);

  std::vector<ChunkRef> chunks = {{test::blob_hash("old whole pack"), 14},
                                  {test::blob_hash("frame a"), 7},
                                  {test::blob_hash(qs), 2000}};
  std::string expected = "old whole packframe a" + qs;

  Collected out;
  auto total = blob_store::range_restore::restore_chunks_with_range_reads(store, locations, chunks,
                                                                          out.writer());
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_EQ(out.bytes, expected);

  auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(1);
  blob_store::range_restore::ReconstructionDigest digest;
  ASSERT_TRUE(blob_store::range_restore::read_chunks(store, locations, chunks, cache, digest).ok());
  EXPECT_EQ(digest.finalize_hex(), hashing::blake3_hex(expected));
  EXPECT_EQ(cache.size(), 0u);  // the frames road brings its own caches

  // Here the caller owns the caches, so they can be inspected afterwards.
  auto segment_indexes = blob_store::range_restore::new_segment_index_cache();
  auto packs = blob_store::pack_reader_cache::new_shared_pack_reader_cache(64);
  Collected again;
  ASSERT_TRUE(blob_store::range_restore::restore_chunks_from_v3_packs(
                  store, locations, chunks, segment_indexes, packs, again.writer())
                  .ok());
  EXPECT_EQ(again.bytes, expected);
  // Two packs take part: the one with frames must appear in the segment index cache, while the
  // cache of whole-pack readers ends with a single entry.
  EXPECT_TRUE(segment_indexes.contains(v3.id));
  EXPECT_EQ(packs.size(), 1u);

  // A flipped byte inside a sealed frame fails its authentication; the error is returned as is.
  auto damaged = v3.stored;
  // The frame offset counts from the start of the pack file, so adding 30 changes a byte within
  // the frame of "frame a".
  damaged[locations.find(test::blob_hash("frame a"))->frame_file_offset + 30] ^= 0x01;
  repo.put(v3.key, damaged);
  std::vector<ChunkRef> one = {{test::blob_hash("frame a"), 7}};
  Collected none;
  EXPECT_NE(error_of(blob_store::range_restore::restore_chunks_with_range_reads(
                store, locations, one, none.writer())),
            "ok");
  EXPECT_EQ(none.bytes, "");
}

// Damages a pack of either kind and restores through restore_chunks, which must report the fault
// of that format and write nothing.
TEST(RangeRestore, DamagedPacksOnEveryRoadTable) {
  struct Case {
    const char* name;
    bool encrypted;
    std::function<std::vector<uint8_t>(const test::WrittenPack&,
                                       const pack_index::BlobLocationMap&)>
        damage;
    std::string error;  // the start of the message (a path may follow)
  };
  const std::string one = test::blob_hash("chunk one");
  const std::string two = test::blob_hash("chunk two");
  const Case cases[] = {
      {"plain pack cut inside its trailer", false,
       [](const test::WrittenPack& p, const pack_index::BlobLocationMap&) {
         // Losing the last 30 bytes moves the end of the file into the trailer, so other bytes
         // stand where the magic is expected.
         return std::vector<uint8_t>(p.stored.begin(), p.stored.end() - 30);
       },
       "bad pack magic: "},
      {"format-3 frame of one chunk replaced by the other's", true,
       [one, two](const test::WrittenPack& p, const pack_index::BlobLocationMap& m) {
         auto bytes = p.stored;
         auto a = m.find(one);
         auto b = m.find(two);
         // Copies from the untouched bytes into the working copy. Both contents are 9 bytes long
         // and the copy relies on equally long frames, as a longer one would run over what
         // follows. The frame itself stays intact and is only in the wrong place, so the layout
         // digest has to notice it.
         std::copy_n(p.stored.begin() + static_cast<ptrdiff_t>(b->frame_file_offset), b->frame_len,
                     bytes.begin() + static_cast<ptrdiff_t>(a->frame_file_offset));
         return bytes;
       },
       "v3 segment index layout digest mismatch (substituted/reordered/truncated frames)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    test::RepoWriter repo(dir.path(), {.encrypted = c.encrypted, .pack_format = c.encrypted ? 3u : 2u});
    auto pack = c.encrypted ? repo.add_pack_v3({{"chunk one"}, {"chunk two"}})
                            : repo.add_pack_v1({{"chunk one"}, {"chunk two"}});
    auto store = repo.store();
    // The locations are built before the damage, both because the damage functions need the frame
    // offsets and because the restore should meet the fault, not the rebuild.
    auto locations = index::rebuild_blob_map_from_packs(store);
    ASSERT_TRUE(locations.ok()) << locations.error().to_string();
    repo.put(pack.key, c.damage(pack, locations.value()));
    std::vector<ChunkRef> chunks = {{one, 9}, {two, 9}};
    auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(64);
    Collected out;
    auto total = blob_store::range_restore::restore_chunks(store, locations.value(), chunks, shared,
                                                           out.writer());
    EXPECT_TRUE(error_of(total).starts_with(c.error)) << error_of(total);
    EXPECT_EQ(out.bytes, "");
  }
}

// Eight threads restore the same twelve chunks from four packs, five rounds each, through one
// cache with room for two readers. Readers must therefore be replaced while other threads are
// working, and the output must still be right.
TEST(RangeRestore, WorkersShareOneCacheAcrossPacks) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  std::vector<ChunkRef> chunks;
  std::string expected;
  for (int p = 0; p < 4; ++p) {
    std::vector<PackBlob> blobs;
    // Pack and blob numbers make each text different, so no two chunks share a hash and each one
    // belongs to a known pack.
    for (int b = 0; b < 3; ++b) blobs.push_back({"pack " + std::to_string(p) + " blob " + std::to_string(b)});
    repo.add_pack_v1(blobs);
    for (const auto& blob : blobs) {
      chunks.push_back({test::blob_hash(blob.content), static_cast<uint32_t>(blob.content.size())});
      expected += blob.content;
    }
  }
  auto store = repo.store();
  auto locations = index::rebuild_blob_map_from_packs(store);
  ASSERT_TRUE(locations.ok());
  auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(2);
  std::vector<std::string> outputs(8);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < outputs.size(); ++w) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // Each worker writes only its own slot of a vector sized beforehand, so the outputs need no
    // lock.
    workers.emplace_back([&, w] {
      for (int round = 0; round < 5; ++round) {
        Collected out;
        auto total = blob_store::range_restore::restore_chunks(store, locations.value(), chunks,
                                                               shared, out.writer());
        // An error text takes the place of the content, so the final comparison shows what went
        // wrong.
        outputs[w] = total.ok() ? out.bytes : total.error().to_string();
        // Stops at the first wrong round, so that a later good round cannot overwrite the
        // evidence.
        if (outputs[w] != expected) return;
      }
    });
  }
  // Joining comes before the outputs and the cache size are read, as the threads write to both.
  for (auto& w : workers) w.join();
  for (const auto& o : outputs) EXPECT_EQ(o, expected);
  EXPECT_LE(shared.size(), 2u);
}

// Restores from blobs already in memory. A blob may serve several chunks, and its length is
// checked per chunk: in the last case the first reference is written as "abc", then the second,
// recorded as 4 bytes, is refused.
TEST(RangeRestore, PrefetchedBlobsTable) {
  const std::string h = test::blob_hash("abc");
  blob_store::range_restore::PrefetchedBlobs prefetched = {{h, {'a', 'b', 'c'}}};
  struct Case {
    const char* name;
    blob_store::range_restore::PrefetchedBlobs blobs;
    std::vector<ChunkRef> chunks;
    std::string result;
    std::string written;
  };
  const Case cases[] = {
      {"no chunk", {}, {}, "ok", ""},
      {"present twice", prefetched, {{h, 3}, {h, 3}}, "ok", "abcabc"},
      {"empty prefetch", {}, {{h, 3}}, "not found: prefetched blob " + h, ""},
      {"recorded length differs", prefetched, {{h, 3}, {h, 4}},
       "prefetched blob length mismatch: expected 4 bytes for " + h + ", got 3", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    auto total =
        blob_store::range_restore::restore_prefetched_chunks(c.blobs, c.chunks, out.writer());
    EXPECT_EQ(error_of(total), c.result);
    if (total.ok()) {
      EXPECT_EQ(total.value(), c.written.size());
    }
    EXPECT_EQ(out.bytes, c.written);
  }
}

// Two chunks are listed so that a writer called again after its failure would show as a count of
// 2. The writer's own error must come back unchanged.
TEST(RangeRestore, WriterFailureEndsTheCall) {
  RangeFixture f;
  std::vector<ChunkRef> chunks = {f.place('a', "one"), f.place('a', "two")};
  int calls = 0;
  blob_store::range_restore::ContentWriter failing =
      [&](std::span<const uint8_t>) -> engine_error::Result<void> {
    ++calls;
    return engine_error::EngineError::io(
        engine_error::IoError::with_message(engine_error::IoErrorKind::other, "disk full"));
  };
  auto total = blob_store::range_restore::restore_chunks_with_range_reads(f.store(), f.locations,
                                                                          chunks, failing);
  EXPECT_EQ(error_of(total), "io error: disk full");
  EXPECT_EQ(calls, 1);
}

// Adding an empty span is allowed and leaves both the count and the hash as they are for no input.
TEST(ReconstructionDigest, EmptyAdditionChangesNothing) {
  blob_store::range_restore::ReconstructionDigest digest;
  ASSERT_TRUE(digest.add({}).ok());
  EXPECT_EQ(digest.count(), 0u);
  EXPECT_EQ(digest.finalize_hex(), hashing::blake3_hex(std::string()));
}

// Accepted words match in either letter case and with whitespace around them, but only as whole
// words: "enable" and "01" stay off. The case without a value stands for an unset variable.
TEST(SelectedRangePrefetch, SwitchTable) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},      {"on", true},      {" ON ", true},   {"True", true},  {"\tENABLED\n", true},
      {"yes", false},   {"enable", false}, {"01", false},    {"", false},     {std::nullopt, false},
      {"on\xff", false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(blob_store::range_restore::prefetch_switched_on(value), on);
  }
}

// The first row meets the conditions for prefetching, and each declined row breaks one of them:
// the switch, 2 to 64 files, no legacy file, at least two distinct hashes, a location for each
// hash, and no encryption.
TEST(SelectedRangePrefetch, ConditionsTable) {
  RangeFixture f;
  auto a = f.place('a', "first chunk");
  auto b = f.place('a', "second chunk");
  std::vector<ChunkRef> list_a = {a};
  std::vector<ChunkRef> list_b = {b};
  std::vector<std::string> both = {a.hash, b.hash};
  test::ScratchDir dir;
  // Used only for its keys; the packs being planned remain the plain ones in memory.
  test::RepoWriter sealed(dir.path(), {.encrypted = true, .pack_format = 3});
  struct Case {
    const char* name;
    std::optional<std::string> env;
    size_t files;
    bool legacy = false;
    std::vector<std::string> hashes;
    bool keys = false;
    bool prefetched;
  };
  const Case cases[] = {
      {"switched on with 2 files", "1", 2, false, both, false, true},
      {"64 files", "1", 64, false, both, false, true},
      {"off when unset", std::nullopt, 2, false, both, false, false},
      {"1 file", "1", 1, false, both, false, false},
      {"65 files", "1", 65, false, both, false, false},
      {"one legacy file", "1", 2, true, both, false, false},
      {"one distinct hash", "1", 2, false, {a.hash}, false, false},
      {"a hash without location", "1", 2, false, {a.hash, std::string(64, 'e')}, false, false},
      {"encrypted repository", "1", 2, false, both, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<blob_store::range_restore::PrefetchJob> jobs;
    // Files take the two lists in turn, so two files already need both chunks. Jobs hold pointers,
    // so the lists must outlive the planning call.
    for (size_t i = 0; i < c.files; ++i) jobs.push_back({i % 2 ? &list_b : &list_a});
    // A job without a chunk list is how a legacy file is presented to the planner.
    if (c.legacy) jobs.back().chunks = nullptr;
    auto store = f.store();
    if (c.keys) store.keys = sealed.keys();
    auto planned = blob_store::range_restore::plan_selected_range_prefetch(
        store, jobs, f.locations, c.hashes, blob_store::range_restore::prefetch_switched_on(c.env));
    // Declining to prefetch is not a failure: the call succeeds and returns an empty optional.
    // Even a hash without a location gives this result here, whereas prefetch_selected_ranges
    // reports it as an error.
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    EXPECT_EQ(planned.value().has_value(), c.prefetched);
    if (c.prefetched) {
      const auto& blobs = *planned.value();
      EXPECT_EQ(blobs.size(), 2u);
      EXPECT_EQ(std::string(blobs.at(b.hash).begin(), blobs.at(b.hash).end()), "second chunk");
    }
  }
}

// The limit applies to the sum of the stored blobs and is inclusive: 4194303 + 1 = 4194304 bytes
// are prefetched, 4194303 + 2 = 4194305 are not. The large blob is one byte under the limit for a
// single blob, so neither is refused on its own.
TEST(SelectedRangePrefetch, StoredBoundIsFourMebibytes) {
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    RangeFixture f;
    auto big = f.place('a', std::string(pack::k_max_blob_len - 1, 'b'));
    auto small = f.place('a', std::string(1 + extra, 's'));
    std::vector<ChunkRef> l1 = {big};
    std::vector<ChunkRef> l2 = {small};
    std::vector<blob_store::range_restore::PrefetchJob> jobs = {{&l1}, {&l2}};
    std::vector<std::string> hashes = {big.hash, small.hash};
    auto planned = blob_store::range_restore::plan_selected_range_prefetch(
        f.store(), jobs, f.locations, hashes, true);
    ASSERT_TRUE(planned.ok());
    EXPECT_EQ(planned.value().has_value(), extra == 0);
  }
}

// Checks the reads themselves, then the use of the fetched map, and after that the errors for a
// damaged blob, an unknown hash and an encrypted repository.
TEST(SelectedRangePrefetch, ReadsInPackAndOffsetOrderAndProvesEachChunk) {
  RangeFixture f;
  auto first = f.place('b', "bravo", 2);
  auto second = f.place('b', "charlie");
  auto other = f.place('a', "alpha");
  // Listed out of pack and offset order on purpose, so that the order of the reads can only come
  // from sorting.
  std::vector<std::string> hashes = {second.hash, other.hash, first.hash};
  auto got = blob_store::range_restore::prefetch_selected_ranges(f.store(), f.locations, hashes);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Pack 'a' comes first. In pack 'b', "bravo" covers offsets 2 to 6 and "charlie" 7 to 13, so
  // they join into one read of 5 + 7 = 12 bytes at offset 2.
  std::vector<RangeRead> reads = {{key_for('a'), 0, 5}, {key_for('b'), 2, 12}};
  EXPECT_EQ(f.backend->range_reads(), reads);
  ASSERT_EQ(got.value().size(), 3u);

  Collected out;
  // The same blob is used twice, so taking it from the map must not use it up.
  std::vector<ChunkRef> file = {first, second, first};
  auto total =
      blob_store::range_restore::restore_prefetched_chunks(got.value(), file, out.writer());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(out.bytes, "bravocharliebravo");

  // "charlie" starts at offset 7, so offset 9 is its 'a'; 0x61 becomes 0x60, a backquote. "bravo"
  // stays intact and can still be used in the next check.
  f.damage('b', 9);
  EXPECT_EQ(
      error_of(blob_store::range_restore::prefetch_selected_ranges(f.store(), f.locations, hashes)),
      "chunk hash mismatch: expected " + second.hash + ", got " + test::blob_hash("ch`rlie"));
  std::vector<std::string> unknown = {first.hash, std::string(64, 'e')};
  EXPECT_EQ(error_of(blob_store::range_restore::prefetch_selected_ranges(f.store(), f.locations,
                                                                         unknown)),
            "not found: blob " + std::string(64, 'e'));

  test::ScratchDir dir;
  test::RepoWriter sealed(dir.path(), {.encrypted = true});
  auto store = f.store();
  // Keys alone make the store count as encrypted, though the packs are plain. The damaged
  // "charlie" is still among the hashes, so getting this message instead of a hash mismatch shows
  // that encryption is checked first.
  store.keys = sealed.keys();
  EXPECT_EQ(
      error_of(blob_store::range_restore::prefetch_selected_ranges(store, f.locations, hashes)),
      "range chunk prefetch is unavailable for encrypted packs");
}

}  // namespace
}  // namespace qs
