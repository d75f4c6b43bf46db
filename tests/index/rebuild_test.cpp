/*
 * Checks how blob locations are recovered from the pack files alone. RepoWriter stores packs in a
 * scratch repository and reports their keys, ids and blobs, and the rebuilt map is compared with
 * those. The full rebuild covers every blob and stops at a damaged pack, while the wanted-only
 * rebuild takes a set of hashes and can fall back to another pack that holds the same blob. Which
 * pack wins depends on the order of the storage keys, so the tests work that order out at run
 * time.
 */
#include <gtest/gtest.h>

#include "index/rebuild.h"
#include "platform/platform.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using records::repo_records::BlobCompression;

std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }

TEST(RebuildBlobMap, EmptyPacksAndTemporaryFiles) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto empty = index::rebuild_blob_map_from_packs(repo.store());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  // A leftover temporary file is passed over, although its content is no pack.
  repo.put("packs/aa/bb/.tmp-123", "partial");
  EXPECT_TRUE(index::rebuild_blob_map_from_packs(repo.store()).value().empty());
  // Any other name under `packs` that is not a pack identity fails the rebuild, so strange files
  // are not silently ignored.
  repo.put("packs/README", "hello");
  EXPECT_EQ(error_of(index::rebuild_blob_map_from_packs(repo.store())), "invalid stored pack identity README");
}

TEST(RebuildBlobMap, LocatesEveryBlobOfPlainPacksAndTheFirstPackWins) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto a = repo.add_pack_v1({{"shared blob", BlobCompression::None}, {std::string(500, 'q'), BlobCompression::Zstd}});
  auto b = repo.add_pack_v1({{"shared blob", BlobCompression::None}, {"only in b", BlobCompression::None}});
  auto map = index::rebuild_blob_map_from_packs(repo.store());
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  // Four blobs were written, but the shared one is in both packs and counts once.
  EXPECT_EQ(map.value().size(), 3u);
  // Keys derive from the pack content, so the order in which the packs were added does not tell
  // which comes first; the smaller key does.
  const auto& first = a.key < b.key ? a : b;
  auto shared = map.value().find(test::blob_hash("shared blob"));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared->pack_id, first.id);
  // Plain packs have no frames, so both fields are zero. They are unsigned, so a zero sum checks
  // the two at once.
  for (const auto& [hash, loc] : map.value()) EXPECT_EQ(loc.frame_len + loc.frame_file_offset, 0u);
  auto zstd = map.value().find(test::blob_hash(std::string(500, 'q')));
  ASSERT_NE(zstd, nullptr);
  EXPECT_EQ(zstd->compression, BlobCompression::Zstd);
  EXPECT_EQ(zstd->uncompressed_len, 500u);

  // Bytes changed after naming fail before any reader runs.
  repo.put(b.key, "garbage");
  auto changed = index::rebuild_blob_map_from_packs(repo.store());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().to_string().rfind("stored pack identity mismatch: key declares " + b.id, 0), 0u);
}

TEST(RebuildBlobMap, ReadsFormatThreeAndFormatOnePacksOfAnEncryptedRepository) {
  // Both rounds store the same two packs; only the format declared by the repository changes, and
  // with it whether format-3 packs are tried.
  for (uint32_t pack_format : {2u, 3u}) {
    test::ScratchDir dir;
    test::RepoWriter repo(dir.path(), {.encrypted = true, .pack_format = pack_format});
    auto v1 = repo.add_pack_v1({{"sealed whole", BlobCompression::None}});
    auto v3 = repo.add_pack_v3({{"framed one", BlobCompression::None}, {std::string(700, 'x'), BlobCompression::Zstd}});
    auto map = index::rebuild_blob_map_from_packs(repo.store());
    if (pack_format == 2) {
      // Format-3 packs are not tried: the format-1 reader refuses the pack.
      EXPECT_FALSE(map.ok());
      continue;
    }
    ASSERT_TRUE(map.ok()) << map.error().to_string();
    ASSERT_EQ(map.value().size(), 3u);
    auto whole = map.value().find(test::blob_hash("sealed whole"));
    ASSERT_NE(whole, nullptr);
    // A format-1 pack is sealed as a whole, so its blobs have no frame of their own even in an
    // encrypted repository.
    EXPECT_EQ(whole->frame_len, 0u);
    EXPECT_EQ(*whole->pack_id, v1.id);
    for (const auto& blob : v3.blobs) {
      auto loc = map.value().find(blob.hash);
      ASSERT_NE(loc, nullptr);
      // In a format-3 pack each blob has its own frame: the offset counts from the start of the
      // frame's content and is therefore 0, and the place in the file is given by
      // `frame_file_offset`. The frame is 40 bytes longer than the stored blob.
      EXPECT_EQ(loc->offset, 0u);
      EXPECT_EQ(loc->frame_len, loc->len + 40);
      EXPECT_EQ(loc->frame_file_offset, blob.frame_file_offset);
      EXPECT_EQ(*loc->pack_id, v3.id);
    }
  }
}

// The restore's rebuild keeps only the blobs it wants, and passes over a damaged pack as if it
// were missing, where the whole rebuild fails on it; a pack it cannot read, or a name that is no
// pack, still fails it.
TEST(RebuildWantedLocations, KeepsTheWantedBlobsAndPassesOverADamagedPack) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto a = repo.add_pack_v1({{"shared blob"}, {"only in a"}});
  auto b = repo.add_pack_v1({{"shared blob"}, {"only in b"}});
  const auto& first = a.key < b.key ? a : b;
  const auto& second = a.key < b.key ? b : a;
  // The texts are chosen by key order too, so that the checks below hold whichever pack sorts
  // first.
  const std::string only_first = &first == &a ? "only in a" : "only in b";
  const std::string only_second = &first == &a ? "only in b" : "only in a";
  // The last hash is in neither pack and is simply left out of the result, which gives 2 locations
  // for 3 wanted hashes. The blob found only in the first pack is not asked for and must not
  // appear.
  const pack_index::WantedKeys wanted{test::blob_hash("shared blob"), test::blob_hash(only_second),
                                      std::string(64, '9')};
  auto placed = index::rebuild_wanted_locations_from_packs(repo.store(), wanted);
  ASSERT_TRUE(placed.ok()) << placed.error().to_string();
  EXPECT_EQ(placed->size(), 2u);
  EXPECT_EQ(*placed->find(test::blob_hash("shared blob"))->pack_id, first.id);
  EXPECT_EQ(*placed->find(test::blob_hash(only_second))->pack_id, second.id);

  std::vector<uint8_t> flipped = first.stored;
  // A single flipped bit is enough: the file keeps its name, which no longer matches the hash of
  // its content.
  flipped[3] ^= 1;
  repo.put(first.key, flipped);
  EXPECT_EQ(error_of(index::rebuild_blob_map_from_packs(repo.store())).rfind("stored pack identity mismatch", 0), 0u);
  auto past_damage = index::rebuild_wanted_locations_from_packs(
      repo.store(), {test::blob_hash("shared blob"), test::blob_hash(only_first)});
  ASSERT_TRUE(past_damage.ok()) << past_damage.error().to_string();
  // The shared blob is now taken from the second pack. The blob held by the damaged pack alone is
  // absent from the map, and the call still succeeds.
  EXPECT_EQ(past_damage->size(), 1u);
  EXPECT_EQ(*past_damage->find(test::blob_hash("shared blob"))->pack_id, second.id);

  {
    // The damaged first pack is still in place and passed over, so the error comes from the second
    // one, whose open fails with EIO. The fault ends with this block and does not reach the check
    // after it.
    platform::ScopedFault unreadable({.op = platform::FaultOp::open, .error = EIO, .path = dir.path() / second.key});
    EXPECT_EQ(error_of(index::rebuild_wanted_locations_from_packs(repo.store(), wanted)),
              "io error: Input/output error (os error 5)");
  }
  repo.put("packs/README", "hello");
  EXPECT_EQ(error_of(index::rebuild_wanted_locations_from_packs(repo.store(), wanted)),
            "invalid stored pack identity README");
}

}  // namespace
}  // namespace qs
