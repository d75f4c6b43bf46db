// The image-block reads of a verification run: the pack map is loaded once, a failed load is
// remembered, the last index listing a block wins, and each data pack is read once however the
// referenced block hashes interleave across packs.
#include <gtest/gtest.h>

#include <filesystem>

#include "hashing/blake3.h"
#include "image_pack_store/image_pack_store.h"
#include "store/object_store.h"
#include "support/image_repo.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "verify/legacy_objects.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
// Blocks are looked up by the BLAKE3 hex of their content, whatever frame they are stored in.
std::string h(std::string_view content) { return hashing::blake3_hex(content); }

TEST(ImageBlockReads, EachDataPackIsReadOncePerRun) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    test::ScratchDir dir;
    test::RepoWriter writer(dir.path(), {.encrypted = encrypted});
    test::ImageRepoWriter images(writer);
    verify::HashSet blocks;
    for (int pack = 0; pack < 3; ++pack) {
      std::vector<std::string> contents;
      // The pack number makes each text unique, so the three packs share no block and hold 120
      // different hashes.
      for (int i = 0; i < 40; ++i) contents.push_back("pack " + std::to_string(pack) + " block " + std::to_string(i));
      for (const auto& c : contents) blocks.insert(h(c));
      images.add_image_pack(contents, pack == 1 ? test::FrameKind::zstd : test::FrameKind::raw);
    }
    images.add_loose_block("a loose block");
    blocks.insert(h("a loose block"));

    verify::ImageBlockReadCache cache;
    // No ordinary object hashes are passed, so each block counts as image-only: 3 packs of 40 plus
    // one loose block give 121.
    auto outcome = verify::verify_loose_objects(test::open_reader(writer), {}, blocks, &cache);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->verified_count, 121u);
    EXPECT_EQ(outcome->image_only_block_count, 121u);
    EXPECT_TRUE(outcome->missing_objects.empty());
    // One read per pack serves its 40 blocks; the loose block adds none. A count near 120 would
    // mean that packs are read again for each block.
    EXPECT_EQ(cache.data_pack_reads, 3u);
  }
}

TEST(ImageBlockReads, AFailedMapLoadIsRememberedForTheRun) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  test::ImageRepoWriter images(writer);
  images.add_image_pack({"packed"});
  // An index file without the expected content makes the whole map fail to load, so even the block
  // in the good pack cannot be read.
  writer.put("image-packs/index/00/00/stray.json", "{}");
  const store::ObjectStore objects = store::open_object_store(dir.path() / "objects", nullptr);
  image_pack_store::ImagePackReadCache cache;
  // Both calls share one cache. The block has no loose object, so each read has to turn to the
  // pack map.
  auto read = [&] {
    auto r = image_pack_store::read_block_from_any_store(cache, dir.path(), nullptr,
                                                         store::loose_image_block(objects, h("packed")), h("packed"));
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  const std::string first = read();
  EXPECT_NE(first, "ok");
  // Takes the stray index away, so a second load could no longer fail on it. Getting the same text
  // again shows that the remembered failure was used.
  fs::remove_all(dir.path() / "image-packs/index/00");
  EXPECT_EQ(read(), first);
  EXPECT_EQ(cache.load_failure, first);
}

TEST(ImageBlockReads, TheLastIndexListingABlockWinsAndLooseComesFirst) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  test::ImageRepoWriter images(writer);
  const std::string a = images.add_image_pack({"shared", "only in a"});
  const std::string b = images.add_image_pack({"shared"});
  auto map = image_pack_store::load_image_pack_map(dir.path(), nullptr);
  ASSERT_TRUE(map.ok());
  // Last means the greatest pack id, not the pack written last. The ids are compared as text, so
  // either pack may win here.
  EXPECT_EQ(*map->at(h("shared")).pack_id, std::max(a, b));
  EXPECT_EQ(*map->at(h("only in a")).pack_id, a);

  // A block both loose and packed is read from its loose object; one listed nowhere is not found.
  images.add_loose_block("only in a", test::FrameKind::zstd);
  const store::ObjectStore objects = store::open_object_store(dir.path() / "objects", nullptr);
  // A fresh cache, so that its empty block_map afterwards proves that the loose object was read
  // without loading the pack map.
  image_pack_store::ImagePackReadCache cache;
  auto loose = image_pack_store::read_block_from_any_store(cache, dir.path(), nullptr,
                                                           store::loose_image_block(objects, h("only in a")),
                                                           h("only in a"));
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(std::string(loose->begin(), loose->end()), "only in a");
  EXPECT_FALSE(cache.block_map.has_value());
  // With no loose object the read falls through to the packs, and a hash missing from the map
  // gives a not-found error.
  auto absent = image_pack_store::read_block_from_any_store(cache, dir.path(), nullptr,
                                                            store::loose_image_block(objects, h("nowhere")), h("nowhere"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().to_string(), "io error: entity not found");
}

}  // namespace
}  // namespace qs
