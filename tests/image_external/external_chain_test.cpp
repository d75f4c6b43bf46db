/*
 * Builds backup members with a test writer, restores them into a scratch folder and compares the
 * resulting disk image byte for byte, or the error by its text. Most tests start from one full
 * member and change its description before it is written, since the written bytes are what the
 * restore sees. A second fixture derives deltas from that member and places them in one folder,
 * where the chain is found from the target file alone. Each case gets a fresh folder, because an
 * image left in the output folder makes a later restore fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "image_external/external_layout/external_chain.h"
#include "platform/platform.h"
#include "support/external_image_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using namespace image_external::external_layout;

// i * 31 repeats every 256 bytes, so without the i >> 8 term all 256-byte stretches would be equal
// and data written to a wrong offset could go unnoticed. With seed 1, byte 0 is 1 and byte 256 is
// 2.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// A file that cannot be opened gives an empty vector, so a missing image shows up as a failed
// comparison.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const test::ScratchDir& dir, std::string_view name, const std::vector<uint8_t>& bytes) {
  (void)dir.write(name, std::string(bytes.begin(), bytes.end()));
}

// One disk of 64 KiB: a boot track, and a partition at 8192 of 10000 bytes in blocks of 4096
// (the last block 1808 bytes).
test::ExternalMemberSpec full_member(bool zstd, std::optional<std::string> passphrase) {
  test::ExternalMemberSpec spec;
  spec.image_id = "3F2A9C01DEADBEEF";
  spec.zstd = zstd;
  spec.passphrase = std::move(passphrase);
  test::ExternalDiskSpec disk;
  disk.signature = "disk-a";
  disk.disk_size = 65536;
  disk.boot_track = pattern(512, 1);
  test::ExternalPartitionSpec part;
  part.partition_number = 1;
  part.geometry_start = 8192;
  part.length = 10000;
  // The empty block 1 is a slot without stored data: the restore skips it and that range of the
  // image stays zero.
  part.blocks = {{0, pattern(4096, 2)}, {1, {}}, {2, pattern(1808, 3)}};
  // The argument has already been moved from, so the value to rely on is the one in spec.
  if (passphrase || spec.passphrase) {
    // Plain encrypted blocks must be whole AES blocks.
    part.length = 8192 + 1808 - 1808 % 16;
    // The block must shrink together with the partition length. 1808 is 113 * 16, so with the
    // present sizes nothing is cut; the step matters if the last block changes.
    part.blocks[2].data.resize(part.length - 8192);
  }
  disk.partitions = {part};
  spec.disks = {disk};
  return spec;
}

// Covers the first disk and its first partition only. A block's position in the list is used as
// its index, so this fits a full member but not a delta, whose list may begin at block 2.
std::vector<uint8_t> expected_image(const test::ExternalMemberSpec& spec) {
  std::vector<uint8_t> image(spec.disks[0].disk_size, 0);
  // The boot track goes in first, so partition data wins where the two overlap.
  std::copy(spec.disks[0].boot_track.begin(), spec.disks[0].boot_track.end(), image.begin());
  const auto& part = spec.disks[0].partitions[0];
  for (size_t i = 0; i < part.blocks.size(); ++i) {
    std::copy(part.blocks[i].data.begin(), part.blocks[i].data.end(),
              image.begin() + static_cast<long>(part.geometry_start + i * part.block_size));
  }
  return image;
}

TEST(ExternalChain, RestoresSingleMembersOfEveryKind) {
  struct Case {
    bool zstd;
    std::optional<std::string> passphrase;
  } cases[] = {{false, std::nullopt}, {true, std::nullopt}, {false, "pw"}, {true, "pw"}};
  for (const auto& c : cases) {
    test::ScratchDir dir;
    auto spec = full_member(c.zstd, c.passphrase);
    put(dir, "src/full.mrimgx", test::write_external_member(spec));
    auto restored = restore_external_image_set(dir / "src/full.mrimgx", dir / "out", c.passphrase);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    ASSERT_EQ(restored->disks.size(), 1u);
    const auto& disk = restored->disks[0];
    EXPECT_EQ(disk.disk_id, "disk-a");
    // The name is made of the image id, the file number and the disk number.
    EXPECT_EQ(disk.image_path, dir / "out/external-image-3F2A9C01DEADBEEF-file-1-disk-0.img");
    EXPECT_TRUE(disk.boot_track_written);
    ASSERT_EQ(disk.partitions.size(), 1u);
    EXPECT_EQ(disk.partitions[0].restore_offset, 8192u);
    // Three slots but two blocks: the slot without data is not counted.
    EXPECT_EQ(disk.partitions[0].blocks_written, 2u);
    EXPECT_EQ(restored->blocks_written, 2u);
    EXPECT_EQ(restored->member_count, 1u);
    // The note about resolved chain members appears only for a chain, not for a single file.
    EXPECT_TRUE(restored->notes.empty());
    EXPECT_EQ(restored->compression, c.zstd ? "zstd-medium" : "none");
    // This covers the skipped block too, which has to read as zeros.
    EXPECT_EQ(read_file(disk.image_path), expected_image(spec));
  }
}

TEST(ExternalChain, EncryptedTargetNeedsTheRightPassphrase) {
  test::ScratchDir dir;
  put(dir, "a.mrimgx", test::write_external_member(full_member(true, "pw")));
  auto none = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "external encrypted image restore requires a passphrase");
  // Passphrases are case-sensitive, so "PW" does not open a member written with "pw".
  auto wrong = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::string("PW"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "external image passphrase did not match the encrypted artifact");
  // Both failures come before any output is made: not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// A full member (file 2), a delta that changes block 0 (file 4) and one that changes block 2
// (file 5, the target); a delta with file number 1 of the same image is not used.
struct DeltaChain {
  test::ScratchDir dir;
  test::ExternalMemberSpec full = full_member(true, std::nullopt);
  std::vector<uint8_t> changed0 = pattern(4096, 90);
  std::vector<uint8_t> changed2 = pattern(1808, 91);

  // The numbers of the full member are set first because delta() copies it, and every delta has to
  // describe the same image and disk.
  DeltaChain() {
    full.file_number = 2;
    full.increment_number = 0;
    put(dir, "full.mrimgx", test::write_external_member(full));
    put(dir, "d4.mrimgx", test::write_external_member(delta(4, 1, {{0, changed0}})));
    // Its file number is below that of the full member. Its new content for block 1 must not reach
    // the image, where that block stays zero.
    put(dir, "d1.mrimgx", test::write_external_member(delta(1, 0, {{1, pattern(4096, 92)}})));
    put(dir, "d5.mrimgx", test::write_external_member(delta(5, 2, {{2, changed2}})));
  }
  // Copies geometry, id and boot track from the full member and replaces only the numbers and the
  // block list. Blocks that are not listed come from older members.
  test::ExternalMemberSpec delta(uint16_t file_number, uint64_t increment,
                                 std::vector<test::ExternalBlockSpec> blocks) const {
    auto spec = full;
    spec.file_number = file_number;
    spec.increment_number = increment;
    spec.delta_index = true;
    spec.disks[0].partitions[0].blocks = std::move(blocks);
    return spec;
  }
};

TEST(ExternalChain, DeltaChainTakesTheNewestBlocks) {
  DeltaChain chain;
  // Other files in the folder must not stop the search: another extension, a name in capitals, a
  // file with the right extension but no member inside, and a directory.
  put(chain.dir, "notes.txt", {'x'});
  put(chain.dir, "FULL.MRIMGX", {'x'});
  put(chain.dir, "junk.mrimgx", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'e', 'm', 'b', 'e', 'r'});
  (void)chain.dir.mkdir("folder.mrimgx");
  auto resolved = resolve_chain(chain.dir / "d5.mrimgx", std::nullopt);
  ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
  ASSERT_EQ(resolved->members.size(), 4u);
  // Members are sorted by falling file number, 5, 4, 2, 1, so the target comes first. The delta
  // numbered 1 is found and counted although its data is not used.
  EXPECT_EQ(resolved->members[0].file_number, 5);
  EXPECT_EQ(resolved->members[3].file_number, 1);
  EXPECT_EQ(resolved->target_index, 0u);
  EXPECT_EQ(resolved->notes, std::vector<std::string>{"Resolved 4 external chain member(s) from the source folder."});

  auto restored = restore_external_image_set(chain.dir / "d5.mrimgx", chain.dir / "out", std::nullopt);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  auto expected = expected_image(chain.full);
  // Block 0 starts at 8192 and block 2 two blocks of 4096 later, at 16384. Each comes from a
  // different delta.
  std::copy(chain.changed0.begin(), chain.changed0.end(), expected.begin() + 8192);
  std::copy(chain.changed2.begin(), chain.changed2.end(), expected.begin() + 8192 + 8192);
  EXPECT_EQ(read_file(restored->disks[0].image_path), expected);
  // The file number in the name is that of the target, not of the full member.
  EXPECT_EQ(restored->disks[0].image_path.filename(), "external-image-3F2A9C01DEADBEEF-file-5-disk-0.img");
  EXPECT_EQ(restored->member_count, 4u);
}

TEST(ExternalChain, BrokenChainsAndDamagedMembers) {
  {
    DeltaChain chain;
    std::filesystem::remove(chain.dir / "full.mrimgx");
    // Files 4 and 5 remain, both deltas, so there is no base index to apply them to.
    std::filesystem::remove(chain.dir / "d1.mrimgx");
    auto r = restore_external_image_set(chain.dir / "d5.mrimgx", chain.dir / "out", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "external delta image has no prior full-index member in the same folder");
  }
  {
    DeltaChain chain;
    // It shares number 4 with d4. The chain is ordered by file number, so two members with the
    // same number cannot be told apart and are refused.
    auto dup = chain.delta(4, 0, {});
    put(chain.dir, "dup.mrimgx", test::write_external_member(dup));
    auto r = resolve_chain(chain.dir / "d5.mrimgx", std::nullopt);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix, because the text in the brackets is not fixed
    // here.
    EXPECT_EQ(r.error().to_string().rfind("external image chain has duplicate file number 4 (", 0), 0u)
        << r.error().to_string();
  }
  {
    DeltaChain chain;
    put(chain.dir, "enc.mrimgx", test::write_external_member(chain.delta(3, 0, {})));
    auto encrypted = chain.delta(3, 0, {});
    // Only the encryption differs from the target. Number 3 is free, so the duplicate rule does
    // not apply.
    encrypted.passphrase = "pw";
    put(chain.dir, "enc.mrimgx", test::write_external_member(encrypted));
    auto r = resolve_chain(chain.dir / "d5.mrimgx", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "external chain member " + (chain.dir / "enc.mrimgx").string() +
                                         " has different encryption metadata");
  }
  {
    // A slot naming a member that is not in the folder.
    DeltaChain chain;
    // The third value makes the slot point to file 9 instead of the delta itself.
    put(chain.dir, "d4.mrimgx", test::write_external_member(chain.delta(4, 1, {{0, chain.changed0, 9}})));
    auto r = restore_external_image_set(chain.dir / "d5.mrimgx", chain.dir / "out", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "external chain member 9 is required but missing");
  }
  {
    DeltaChain chain;
    // The base index has slots 0 to 2, so a delta cannot add block 3.
    put(chain.dir, "d4.mrimgx", test::write_external_member(chain.delta(4, 1, {{3, chain.changed0}})));
    auto r = restore_external_image_set(chain.dir / "d5.mrimgx", chain.dir / "out", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "external delta block 3 is outside the base index");
  }
  {
    // One flipped byte inside a stored data block of a delta member.
    DeltaChain chain;
    auto bytes = read_file(chain.dir / "d4.mrimgx");
    // d4 holds the newest version of block 0, so its damaged data is really needed. The data is
    // compressed, and the damage may show while unpacking or in the digest, hence the loose check
    // of the text.
    bytes[10] ^= 0x40;
    put(chain.dir, "d4.mrimgx", bytes);
    auto r = restore_external_image_set(chain.dir / "d5.mrimgx", chain.dir / "out", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("external"), std::string::npos) << r.error().to_string();
  }
}

TEST(ExternalChain, FlippedPlainDataByteFailsTheBlockDigest) {
  test::ScratchDir dir;
  auto bytes = test::write_external_member(full_member(false, std::nullopt));
  // Without compression or encryption the changed byte is still readable data, so the block digest
  // has to catch it and the exact text can be tested.
  bytes[100] ^= 1;
  put(dir, "a.mrimgx", bytes);
  auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "external data block hash mismatch");
}

TEST(ExternalChain, GeometryRules) {
  struct Case {
    std::function<void(test::ExternalMemberSpec&)> change;
    std::optional<uint64_t> max_disk_size;
    // "ok" stands for success. In the case starting at 60000, block 1 also crosses the end of the
    // disk, but it has no data and is skipped, so block 2 is the one named. The extended record
    // starts 511 bytes before the end, one byte too late for a sector of 512.
    std::string error;
  } cases[] = {
      {[](auto& s) { s.disks[0].partitions[0].length = 20000; }, std::nullopt,
       "disk-a-partition-1 external block index has 3 slot(s), expected 5"},
      {[](auto& s) { s.disks[0].partitions[0].block_size = 0; }, std::nullopt,
       "disk-a-partition-1 has an invalid external block size of 0"},
      {[](auto& s) {
         // LCN0 lies before the start of the file system here, so the distance between them would
         // be negative.
         s.disks[0].partitions[0].file_system_start = 4096;
         s.disks[0].partitions[0].lcn0_offset = 2048;
       },
       std::nullopt, "disk-a-partition-1 has inconsistent LCN0/file-system offsets"},
      {[](auto& s) { s.disks[0].boot_track = pattern(70000, 1); }, std::nullopt,
       "disk-a boot metadata is larger than the target disk image"},
      {[](auto& s) { s.disks[0].extended_records.push_back({{}, 65536 - 511}); }, std::nullopt,
       "disk-a extended MBR record exceeds the target disk image"},
      {[](auto& s) { s.disks[0].disk_number = 70000; }, std::nullopt, "external ordinal exceeds u16"},
      {[](auto& s) { s.disks[0].disk_size = uint64_t{1} << 63; }, uint64_t{1} << 30,
       "disk-a external disk size 9223372036854775808 exceeds the captured disk size 1073741824"},
      {[](auto& s) { s.disks[0].partitions[0].geometry_start = 60000; }, std::nullopt,
       "disk-a-partition-1 external block 2 lies outside the target disk image"},
      {[](auto& s) {
         // A valid pair: LCN0 lies 1024 bytes after the file system start, and that distance is
         // added to the partition start, which gives 4096 + 1024 = 5120.
         s.disks[0].partitions[0].file_system_start = 1024;
         s.disks[0].partitions[0].lcn0_offset = 2048;
         s.disks[0].partitions[0].geometry_start = 4096;
       },
       std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    auto spec = full_member(false, std::nullopt);
    c.change(spec);
    put(dir, "a.mrimgx", test::write_external_member(spec));
    ExternalRestoreOptions options;
    // Without a value there is no upper limit on the disk size. The case with 2^63 bytes sets one,
    // so the size is refused by comparison.
    options.max_disk_size = c.max_disk_size;
    auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt, options);
    EXPECT_EQ(r.ok() ? "ok" : r.error().to_string(), c.error);
    if (r.ok()) {
      EXPECT_EQ(r->disks[0].partitions[0].restore_offset, 4096u + 1024u);
    }
  }
}

// A zstd member of an 8 MiB disk whose partition (1 MiB to 2 MiB, blocks of 256 KiB) holds one
// block of data among stored blocks of zeros.
test::ExternalMemberSpec mostly_zero_member() {
  test::ExternalMemberSpec spec;
  spec.zstd = true;
  test::ExternalDiskSpec disk;
  disk.signature = "disk-a";
  disk.disk_size = 8ull << 20;
  disk.boot_track = pattern(512, 1);
  test::ExternalPartitionSpec part;
  part.partition_number = 1;
  part.block_size = 256 << 10;
  part.geometry_start = 1 << 20;
  part.length = 1 << 20;
  std::vector<uint8_t> zeros(256 << 10, 0);
  // The zero blocks are stored in the member, unlike an empty slot, so the restore has to
  // recognise their content to leave holes.
  part.blocks = {{0, zeros}, {1, pattern(256 << 10, 7)}, {2, zeros}, {3, zeros}};
  disk.partitions = {part};
  spec.disks = {disk};
  return spec;
}

// Returns the space taken on disk, not the file length. Linux counts st_blocks in units of 512
// bytes whatever the block size of the file system.
uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(ExternalChain, BlocksOfZerosStayHoles) {
  test::ScratchDir dir;
  auto spec = mostly_zero_member();
  put(dir, "a.mrimgx", test::write_external_member(spec));
  auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Zero blocks count as written even though they take no space.
  EXPECT_EQ(r->blocks_written, 4u);
  const auto& image = r->disks[0].image_path;
  // The boot track and the one block of data; the three zero blocks took no space.
  EXPECT_LT(allocated_bytes(image), (256u << 10) + (128u << 10));
  std::vector<uint8_t> bytes = read_file(image);
  ASSERT_EQ(bytes.size(), 8u << 20);
  std::vector<uint8_t> expected(8u << 20, 0);
  std::copy(spec.disks[0].boot_track.begin(), spec.disks[0].boot_track.end(), expected.begin());
  const auto& data = spec.disks[0].partitions[0].blocks[1].data;
  std::copy(data.begin(), data.end(), expected.begin() + (1 << 20) + (256 << 10));
  // Compared outside EXPECT_EQ so that a failure does not print two vectors of 8 MiB.
  EXPECT_TRUE(bytes == expected);

  // A zero block over bytes already written (here the boot track, under a partition that starts
  // at 0) is still written, so the image reads as the writes in order leave it.
  test::ScratchDir overlap;
  spec.disks[0].partitions[0].geometry_start = 0;
  put(overlap, "a.mrimgx", test::write_external_member(spec));
  auto o = restore_external_image_set(overlap / "a.mrimgx", overlap / "out", std::nullopt);
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  // The boot track begins with 1, the seed of its pattern, so a 0 here proves that the zero block
  // was written over it.
  EXPECT_EQ(read_file(o->disks[0].image_path).at(0), 0);
}

TEST(ExternalChain, OnlyTheComparedRangesAreRestored) {
  struct Case {
    const char* name;
    // The order does not matter and touching pieces act as one range, but a gap of a single byte
    // inside a block is enough to refuse it. Zero blocks are checked as well. The boot track at
    // offset 0 lies outside these ranges and is still accepted.
    std::vector<ByteExtent> extents;
    std::string error;
  } cases[] = {
      {"the whole partition, given in pieces", {{(1 << 20) + (512 << 10), 512 << 10}, {1 << 20, 512 << 10}}, "ok"},
      {"block 2 onwards not compared", {{1 << 20, 512 << 10}}, "disk-a-partition-1 external block 2 lies outside the captured partitions"},
      {"block 0 reaches past the range", {{1 << 20, (256 << 10) - 1}, {(1 << 20) + (256 << 10), 768 << 10}},
       "disk-a-partition-1 external block 0 lies outside the captured partitions"},
      {"nothing compared on this disk", {}, "disk-a-partition-1 external block 0 lies outside the captured partitions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    put(dir, "a.mrimgx", test::write_external_member(mostly_zero_member()));
    std::vector<std::string> asked;
    ExternalRestoreOptions options;
    // Called with the disk ids of the image; returns one list of ranges for each id, in the same
    // order.
    options.compared_extents = [&](const std::vector<std::string>& ids)
        -> engine_error::Result<std::vector<std::vector<ByteExtent>>> {
      asked = ids;
      return std::vector<std::vector<ByteExtent>>{c.extents};
    };
    auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt, options);
    EXPECT_EQ(r.ok() ? "ok" : r.error().to_string(), c.error);
    // The callback was asked even when the restore then fails.
    EXPECT_EQ(asked, std::vector<std::string>{"disk-a"});
  }
}

TEST(ExternalChain, DiskWithoutPartitionsMayCarryALargeDiskNumber) {
  test::ScratchDir dir;
  auto spec = full_member(false, std::nullopt);
  spec.disks[0].disk_number = 70000;
  // With a partition, this number fails with the u16 error of the geometry rules; without one, it
  // is used only in the file name.
  spec.disks[0].partitions.clear();
  put(dir, "a.mrimgx", test::write_external_member(spec));
  auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->disks[0].image_path.filename(), "external-image-3F2A9C01DEADBEEF-file-1-disk-70000.img");
}

TEST(ExternalChain, ImageLeftOverFromAnEarlierRunIsNotOverwritten) {
  test::ScratchDir dir;
  put(dir, "a.mrimgx", test::write_external_member(full_member(false, std::nullopt)));
  (void)dir.write("out/external-image-3F2A9C01DEADBEEF-file-1-disk-0.img", "keep");
  auto r = restore_external_image_set(dir / "a.mrimgx", dir / "out", std::nullopt);
  ASSERT_FALSE(r.ok());
  // The image has to be created new, so an existing name fails with the system's own error and the
  // old content stays.
  EXPECT_EQ(platform::os_error(r.error()), EEXIST);
  EXPECT_EQ(test::read_text(dir / "out/external-image-3F2A9C01DEADBEEF-file-1-disk-0.img"), "keep");
}

TEST(ExternalChain, TargetThatIsALinkOrHasNoExtensionIsRefused) {
  test::ScratchDir dir;
  put(dir, "a.mrimgx", test::write_external_member(full_member(false, std::nullopt)));
  put(dir, "noext", test::write_external_member(full_member(false, std::nullopt)));
  auto r = restore_external_image_set(dir / "noext", dir / "out", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "external image path must have an extension");
  (void)dir.symlink("link.mrimgx", dir / "a.mrimgx");
  // The link points to a good member and has a valid extension, so the refusal is for being a
  // link.
  EXPECT_FALSE(restore_external_image_set(dir / "link.mrimgx", dir / "out2", std::nullopt).ok());
  (void)dir.fifo("fifo.mrimgx");
  // Opening a FIFO for reading normally waits for a writer. The test therefore also shows that the
  // restore returns instead of hanging.
  EXPECT_FALSE(restore_external_image_set(dir / "fifo.mrimgx", dir / "out3", std::nullopt).ok());
}

}  // namespace
}  // namespace qs
