// Block verification of restored raw disk images: one block, the worker count, and the failure of
// the lowest-numbered failing block whatever the number of workers.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "hashing/blake3.h"
#include "platform/platform.h"
#include "support/disk_image.h"
#include "support/scratch_dir.h"
#include "util/text.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs {
namespace {

using verify_image_blocks::ImageBlockCheck;

// A sparse image of `blocks` blocks of 4096 bytes at 1 MiB, and the checks that prove it.
struct BlockImage {
  test::ScratchDir dir;
  std::filesystem::path path = dir / "disk.img";
  std::vector<ImageBlockCheck> checks;
  static constexpr uint64_t base = 1 << 20;

  explicit BlockImage(uint64_t blocks) {
    // The file ends exactly where the last block ends, which the end-of-file test relies on.
    test::SparseImage image(path, base + blocks * 4096);
    for (uint64_t i = 0; i < blocks; ++i) {
      std::vector<uint8_t> bytes = test::block_bytes("p1", i, 4096);
      image.write_at(base + i * 4096, bytes);
      // The hash is taken from the bytes just written, so each check holds until damage() changes
      // its block.
      checks.push_back({hashing::blake3_hex(bytes), "p1", base + i * 4096, 4096, i});
    }
  }
  // Flips one byte inside the block, leaving the hash in checks as it was, so just that block
  // fails.
  void damage(uint64_t block) const { test::SparseImage::existing(path).flip_byte(base + block * 4096 + 17); }
};

// Takes the worker setting as text, so these tests cover its parsing as well as the verification.
std::string run(const std::filesystem::path& path, const std::vector<ImageBlockCheck>& checks,
                const std::optional<std::string>& setting = std::nullopt) {
  auto r = verify_image_blocks::verify_blocks_concurrently(path, checks, util::text::parse_requested_workers(setting));
  return r.ok() ? "ok " + std::to_string(*r) : r.error().to_string();
}

TEST(ImageBlockVerification, EmptyListTouchesNoFile) {
  test::ScratchDir dir;
  // The file does not exist, so success shows that an empty list returns before the image is
  // opened.
  EXPECT_EQ(run(dir / "missing.img", {}), "ok 0");
}

TEST(ImageBlockVerification, SoundImagePassesOnAnyWorkerCount) {
  BlockImage image(40);
  for (const char* setting : {"1", "2", "16", "64"}) {
    EXPECT_EQ(run(image.path, image.checks, setting), "ok 40") << setting;
  }
}

TEST(ImageBlockVerification, LowestFailingBlockIsReportedWhateverTheWorkers) {
  BlockImage image(40);
  image.damage(9);
  // The damage is not made in ascending order, and block 5 must still win over 9 and 31.
  image.damage(5);
  image.damage(31);
  for (const char* setting : {"1", "2", "16"}) {
    // Thread timing differs between runs, so repeated rounds give a worker that reaches block 9 or
    // 31 first more chances to be reported wrongly.
    for (int round = 0; round < 10; ++round) {
      EXPECT_EQ(run(image.path, image.checks, setting), "restored block 5 of partition p1 does not match the captured hash")
          << setting;
    }
  }
}

TEST(ImageBlockVerification, BlockEndingAtTheEndOfTheFile) {
  BlockImage image(3);
  std::vector<ImageBlockCheck> checks{image.checks.back()};
  EXPECT_EQ(run(image.path, checks), "ok 1");
  // One byte more reaches past the end of the file; the failed read is reported, not a hash
  // mismatch.
  checks[0].size += 1;
  EXPECT_EQ(run(image.path, checks), "io error: unexpected end of file");
  checks[0] = image.checks[0];
  // Adding the 4096-byte size to this offset would wrap round to 4085, a position inside the file.
  // It must count as past the end.
  checks[0].offset = UINT64_MAX - 10;
  EXPECT_EQ(run(image.path, checks), "io error: unexpected end of file");
}

TEST(ImageBlockVerification, HashIsComparedAsText) {
  BlockImage image(2);
  std::vector<ImageBlockCheck> checks = image.checks;
  // The digest keeps its value, but capitals differ from the small letters the hash is compared
  // with. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : checks[1].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(image.path, checks), "restored block 1 of partition p1 does not match the captured hash");
}

TEST(ImageBlockVerification, OneBlockRunsOnTheCallingThreadWhateverTheSetting) {
  BlockImage image(1);
  EXPECT_EQ(run(image.path, image.checks, "abc"), "ok 1");
}

TEST(ImageBlockVerification, MissingImageFailsOnBothRoads) {
  test::ScratchDir dir;
  BlockImage image(4);
  // One worker and several workers must both give an error that is still recognisable as a missing
  // file.
  for (const char* setting : {"1", "4"}) {
    auto r = verify_image_blocks::verify_blocks_concurrently(dir / "missing.img", image.checks,
                                                             util::text::parse_requested_workers(setting));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io_not_found()) << setting;
  }
}

TEST(ImageBlockVerification, LargeBlockIsHashedInPieces) {
  test::ScratchDir dir;
  const uint64_t size = (uint64_t{9} << 20) + 123;  // larger than one worker's buffer
  test::SparseImage image(dir / "big.img", size + 512);
  std::vector<uint8_t> tail{1, 2, 3};
  // The only non-zero bytes are the last three, so the hash matches only if the final piece is
  // read and in its place. The rest of the sparse file reads as zeros.
  image.write_at(512 + size - 3, tail);
  std::vector<uint8_t> expected(size, 0);
  std::copy(tail.begin(), tail.end(), expected.end() - 3);
  std::vector<ImageBlockCheck> checks{{hashing::blake3_hex(expected), "big", 512, size, 0}};
  EXPECT_EQ(run(image.path(), checks), "ok 1");
}

TEST(ImageBlockVerification, WorkerCount) {
  struct Case {
    size_t blocks;
    std::optional<std::string> setting;
    unsigned parallelism;
    size_t workers;
  };
  // The result is at most 16, at most the number of blocks and at least 1: 1000 requested for 3
  // blocks gives 3. A setting that is absent, 0 or not a plain number falls back to the
  // parallelism, and so does the 20-digit one, which exceeds 64 bits. One leading plus sign and
  // leading zeros are accepted, a leading space is not.
  const std::vector<Case> cases{
      {100, "64", 8, 16}, {100, "1", 8, 1},   {3, "1000", 8, 3},  {100, "+4", 8, 4},  {100, "004", 8, 4},
      {100, "0", 8, 8},   {100, " 4", 8, 8},  {100, "-3", 8, 8},  {100, "abc", 8, 8}, {100, "", 8, 8},
      {100, "+", 8, 8},   {100, "++4", 8, 8}, {100, std::nullopt, 32, 16},          {100, std::nullopt, 0, 1},
      {100, "99999999999999999999", 6, 6},    {1, "16", 8, 1},    {0, "16", 8, 1},    {2, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    const std::optional<uint64_t> requested = util::text::parse_requested_workers(c.setting);
    EXPECT_EQ(verify_image_blocks::image_block_worker_count(c.blocks, requested, c.parallelism), c.workers)
        << c.blocks << " " << c.setting.value_or("(unset)") << " " << c.parallelism;
  }
}

}  // namespace
}  // namespace qs
