/*
 * Checks how a restore works out which chunks it needs and whether the packs holding them are
 * there. Manifest entries are reduced to a set of distinct chunk hashes, a location map is tested
 * for covering that set, and the packs named in the map are looked up in storage. The last test
 * runs these ideas against a repository on disk, through an opened reader, before and after its
 * pack file is deleted.
 */
#include "restore/blob_lookup.h"

#include <gtest/gtest.h>

#include "pack/pack.h"
#include "restore/preflight.h"
#include "restore/snapshot_checks.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

using records::repo_records::ChunkRef;
using records::repo_records::ManifestEntry;

std::string hex_id(char c) { return std::string(64, c); }

// Pack existence and hash coverage do not depend on sizes in these tests, so a length of 1 is
// enough.
pack_index::BlobLocation located_in(std::string pack) {
  pack_index::BlobLocation l;
  l.pack_id = std::make_shared<const std::string>(std::move(pack));
  l.len = l.uncompressed_len = 1;
  return l;
}

ManifestEntry chunked(std::vector<std::string> hashes) {
  ManifestEntry e;
  e.path = "f";
  // `chunks` is optional and has to be engaged before anything is pushed. An entry that leaves it
  // unset, like `legacy` below, carries just a whole-file hash.
  e.chunks.emplace();
  for (auto& h : hashes) e.chunks->push_back(ChunkRef{h, 1});
  return e;
}

TEST(BlobLookup, RequiredChunkKeysAndCoverage) {
  std::string h1 = hex_id('1'), h2 = hex_id('2'), h3 = hex_id('3');
  ManifestEntry a = chunked({h1, h1}), b = chunked({h1}), c = chunked({h2}), legacy;
  legacy.hash = h3;
  // `h1` occurs three times, twice within `a` and once in `b`, but counts once. `legacy` has no
  // chunk list, so its `h3` adds nothing.
  auto single = restore::snapshot_checks::distinct_entry_chunk_hashes({&a, &b, &legacy});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single.contains(h1));
  auto pair = restore::snapshot_checks::distinct_entry_chunk_hashes({&b, &c});
  EXPECT_EQ(pair.size(), 2u);
  EXPECT_TRUE(restore::snapshot_checks::distinct_entry_chunk_hashes({&legacy}).empty());

  pack_index::BlobLocationMap only_h1, h1_h2, h1_h3;
  only_h1.insert_if_absent(h1, located_in(hex_id('a')));
  h1_h2 = only_h1;
  h1_h2.insert_if_absent(h2, located_in(hex_id('a')));
  h1_h3 = only_h1;
  h1_h3.insert_if_absent(h3, located_in(hex_id('a')));
  EXPECT_TRUE(restore::snapshot_checks::locations_cover_hashes(pair, h1_h2));
  EXPECT_FALSE(restore::snapshot_checks::locations_cover_hashes(pair, only_h1));
  // `h1_h3` has two locations, as many as `pair` has hashes, but lacks `h2`. Comparing sizes would
  // wrongly accept it; each hash has to be looked up.
  EXPECT_FALSE(restore::snapshot_checks::locations_cover_hashes(pair, h1_h3));
  EXPECT_TRUE(restore::snapshot_checks::locations_cover_hashes(single, h1_h3));
  EXPECT_TRUE(restore::snapshot_checks::locations_cover_hashes(pack_index::WantedKeys{},
                                                               pack_index::BlobLocationMap{}));
}

TEST(BlobLookup, PackTestsOnLocalAndRemoteStorage) {
  for (bool remote : {false, true}) {
    auto backend = std::make_shared<test::MemoryBackend>(
        backend::CoordinationCapabilities{true, true}, backend::StorageTraits{remote, true});
    store::RepositoryStore store;
    store.backend = backend;
    pack_index::BlobLocationMap map;
    for (int i = 0; i < 100; ++i) {
      char buf[65];
      // Pads to 64 hexadecimal digits, which with the terminator fill the 65 bytes. Counting from
      // `i + 1` gives 100 different pack ids.
      std::snprintf(buf, sizeof buf, "%064x", i + 1);
      backend->set(*pack::pack_storage_key(buf), "p");
      // Sixty zeros followed by 1000 to 1099 make 64-character keys, all different, so no
      // insertion is dropped as a duplicate.
      map.insert_if_absent(hex_id('0').substr(0, 60) + std::to_string(1000 + i), located_in(buf));
    }
    EXPECT_TRUE(*restore::blob_lookup::check_packs_exist(store, map)) << remote;
    // One absent pack among 101 is enough to turn the answer to false.
    map.insert_if_absent(hex_id('f'), located_in(hex_id('e')));
    EXPECT_FALSE(*restore::blob_lookup::check_packs_exist(store, map)) << remote;
    EXPECT_TRUE(*restore::blob_lookup::check_packs_exist(store, pack_index::BlobLocationMap{}));

    pack_index::BlobLocationMap upper;
    // An uppercase id must yield a plain false: the result is dereferenced directly, so an error
    // would not do.
    upper.insert_if_absent(hex_id('1'), located_in(std::string(64, 'A')));
    EXPECT_FALSE(*restore::blob_lookup::check_packs_exist(store, upper));
  }
  // One worker per pack, held between 1 and 32: 100 packs get 32, 3 get 3, and even none gets 1.
  EXPECT_EQ(restore::blob_lookup::pack_test_workers(100), 32u);
  EXPECT_EQ(restore::blob_lookup::pack_test_workers(3), 3u);
  EXPECT_EQ(restore::blob_lookup::pack_test_workers(0), 1u);
}

TEST(BlobLookup, ResolvesThroughTheDurableIndexAndDropsMissingPacks) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir / "repo");
  auto pack = writer.add_pack_v1({{"alpha"}, {"beta"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  auto reader = restore_reader::open_repository(dir / "repo");
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();

  std::string alpha = test::blob_hash("alpha"), beta = test::blob_hash("beta");
  ManifestEntry both = chunked({alpha, beta}), one = chunked({alpha}), unknown = chunked({hex_id('9')});
  auto map = restore::preflight::check_preview_chunks(*reader, {&both});
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(map->map.size(), 2u);
  EXPECT_EQ(*map->map.find(alpha)->pack_id, pack.id);
  EXPECT_EQ(map->damaged_shard, std::nullopt);
  EXPECT_EQ(restore::preflight::check_preview_chunks(*reader, {&one})->map.size(), 1u);
  // A chunk the index does not know is left out of the map and is not an error, so callers must
  // compare the map with what they asked for.
  EXPECT_TRUE(restore::preflight::check_preview_chunks(*reader, {&unknown})->map.empty());
  EXPECT_TRUE(restore::preflight::check_preview_chunks(*reader, {})->map.empty());

  // The index shard still lists the pack, and the reader was opened before the deletion. The check
  // must therefore look at storage itself: both chunks drop out while the call still succeeds.
  std::filesystem::remove(dir / "repo" / pack.key);
  auto gone = restore::preflight::check_preview_chunks(*reader, {&both});
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_TRUE(gone->map.empty());
}

}  // namespace
}  // namespace qs::restore
