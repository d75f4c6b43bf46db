// Partition-table read-back from the first sectors of a disk image.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "image/layout_identity.h"
#include "support/disk_image.h"

namespace qs {
namespace {

using records::image_records::GuidBytes;
using records::image_records::PartitionTableKind;
using image::layout_identity::DiskLayoutIdentity;
using test::GptEntry;

// The image as bytes in memory; remembers every read.
class MemoryReader final : public image::layout_identity::SectorReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  engine_error::Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> buffer) override {
    // The read is logged before the bounds check, so a refused read counts too; an empty log
    // therefore shows that no read was even tried.
    reads.emplace_back(offset, buffer.size());
    // The offset is compared first because the subtraction would wrap around for an offset past
    // the end. For a 612-byte image, 512 bytes at offset 512 pass the first test and fail the
    // second, since only 100 bytes remain.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
      return engine_error::EngineError::io(
          engine_error::IoError::from_kind(engine_error::IoErrorKind::unexpected_eof));
    }
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return engine_error::success();
  }
  std::vector<std::pair<uint64_t, size_t>> reads;

 private:
  std::vector<uint8_t> bytes_;
};

// Overwrites in place and grows the image with zeros when needed. It does not shrink the image, so
// a later call can replace one sector, such as the GPT header, and keep the rest.
void put(std::vector<uint8_t>& image, uint64_t at, const std::vector<uint8_t>& bytes) {
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
}

// Bytes count up from the seed and wrap at 256: guid(0x10) is 10 11 ... 1f. Even guid(0) has
// fifteen nonzero bytes, so it cannot pass for an all-zero GUID.
GuidBytes guid(uint8_t seed) {
  GuidBytes g{};
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(seed + i);
  return g;
}

// A GPT image with sector size `s`: protective MBR, header at LBA 1 announcing `count` entries of
// `size` bytes at LBA `array_lba`, and the entries.
std::vector<uint8_t> gpt_image(uint64_t s, const std::vector<GptEntry>& entries, uint32_t count = 128,
                               uint32_t size = 128, uint64_t array_lba = 2) {
  std::vector<uint8_t> image;
  put(image, 0, test::mbr_sector(s, 0, {test::MbrSlot{0xEE, 1, 0xFFFFFFFF, false}}, true, 0));
  put(image, s, test::gpt_header_sector(s, guid(0x10), array_lba, count, size));
  // At most 1024 entries are built, while the header above still announces the full `count`.
  std::vector<uint8_t> array = test::gpt_entry_array(entries, std::min<uint32_t>(count, 1024), size);
  put(image, array_lba * s, array);
  // Leaves at least 64 sectors from the start of the array, so with 512-byte sectors all 16384
  // bytes of a default array can be read. The max keeps a longer image from being cut.
  image.resize(std::max<size_t>(image.size(), (array_lba + 64) * s));
  return image;
}

engine_error::Result<DiskLayoutIdentity> read(MemoryReader& reader, uint64_t s,
                                              PartitionTableKind kind) {
  return image::layout_identity::read_disk_layout_identity(reader, s, kind);
}

TEST(LayoutIdentity, SmallSectorSizeReadsNothing) {
  MemoryReader reader(std::vector<uint8_t>(4096, 0xFF));
  auto identity = read(reader, 256, PartitionTableKind::mbr);
  ASSERT_TRUE(identity.ok());
  // Too small a sector gives success with an empty identity, not an error: an MBR needs 512 bytes.
  EXPECT_EQ(*identity, DiskLayoutIdentity{});
  EXPECT_TRUE(reader.reads.empty());
}

TEST(LayoutIdentity, HugeSectorSizeIsRefusedWithoutReading) {
  // The image is empty, so a read would fail with an end-of-file error; the size message below
  // shows that the sector size is checked first.
  MemoryReader reader({});
  auto identity = read(reader, uint64_t{1} << 40, PartitionTableKind::gpt);
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error().to_string(), "logical sector size 1099511627776 is too large to read a partition table");
  EXPECT_TRUE(reader.reads.empty());
}

TEST(LayoutIdentity, MbrSignatureAndBootCode) {
  for (uint64_t s : {512u, 4096u}) {
    MemoryReader reader(test::mbr_sector(s, 0xA1B2C3D4, {}, true, 0x33));
    auto identity = read(reader, s, PartitionTableKind::mbr);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity->mbr_disk_signature, 0xA1B2C3D4u);
    ASSERT_TRUE(identity->mbr_bootstrap.has_value());
    EXPECT_EQ((*identity->mbr_bootstrap)[0], 0x33);
    // Index 439 is the last byte of the boot code; the disk signature follows it at offset 440.
    EXPECT_EQ((*identity->mbr_bootstrap)[439], 0x33);
    EXPECT_FALSE(identity->disk_guid.has_value());
    EXPECT_EQ(reader.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, s}}));
  }
  // A zero signature and all-zero boot code count as absent, so the result equals a default
  // identity rather than one holding zeros.
  MemoryReader zero(test::mbr_sector(512, 0, {}, true, 0));
  auto identity = read(zero, 512, PartitionTableKind::mbr);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, DiskLayoutIdentity{});
}

TEST(LayoutIdentity, UnknownTableReadsOnlySectorZero) {
  // The image carries a GPT header, but the kind passed by the caller decides what is read, so the
  // header at LBA 1 is left alone.
  MemoryReader reader(gpt_image(512, {}));
  auto identity = read(reader, 512, PartitionTableKind::unknown);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, DiskLayoutIdentity{});
  EXPECT_EQ(reader.reads.size(), 1u);
}

TEST(LayoutIdentity, GptWith128EntriesOn512And4096ByteSectors) {
  for (uint64_t s : {512u, 4096u}) {
    std::vector<GptEntry> entries;
    for (uint64_t i = 0; i < 128; ++i) {
      // The shift keeps only the low four bits of i, so entry 127 has attributes 0xF << 60; the
      // expected value below wraps in the same way.
      entries.push_back({guid(0x40), guid(static_cast<uint8_t>(i)), 100 + 10 * i, 109 + 10 * i, i << 60, u"part"});
    }
    // Entry 5 starts at LBA 150. Its zero type drops it, which leaves 127 entries and no key 150.
    entries[5].type = GuidBytes{};  // an empty entry
    MemoryReader reader(gpt_image(s, entries));
    auto identity = read(reader, s, PartitionTableKind::gpt);
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();
    EXPECT_EQ(identity->disk_guid, records::image_records::format_guid_text(guid(0x10)));
    EXPECT_EQ(identity->gpt_entries.size(), 127u);
    EXPECT_FALSE(identity->gpt_entries.contains(150));
    const image::layout_identity::GptEntryIdentity& last = identity->gpt_entries.at(100 + 10 * 127);
    EXPECT_EQ(last.unique_guid, records::image_records::format_guid_text(guid(127)));
    EXPECT_EQ(last.attributes, uint64_t{127} << 60);
    EXPECT_EQ(last.name, "part");
    // The array is fetched in one read of 128 * 128 = 16384 bytes, whatever the sector size: 32
    // sectors of 512 bytes or 4 of 4096.
    EXPECT_EQ(reader.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, s}, {s, s}, {2 * s, 16384}}));
  }
}

TEST(LayoutIdentity, MalformedGptGivesTheEmptyIdentity) {
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t size;
    uint64_t array_lba;
  };
  for (const Case& c : {Case{"1025 entries", 1025, 128, 2}, Case{"64-byte entries", 128, 64, 2},
                        Case{"2048-byte entries", 128, 2048, 2}, Case{"array offset overflows", 4, 128, uint64_t{1} << 60}}) {
    // The image itself is sound; only the header is then replaced. In the overflow case the byte
    // offset would be 2^60 * 512 = 2^69, which does not fit in 64 bits.
    std::vector<uint8_t> image = gpt_image(512, {}, 4, 128, 2);
    put(image, 512, test::gpt_header_sector(512, guid(0x10), c.array_lba, c.count, c.size));
    MemoryReader announced(image);
    auto identity = read(announced, 512, PartitionTableKind::gpt);
    ASSERT_TRUE(identity.ok()) << c.name;
    EXPECT_EQ(*identity, DiskLayoutIdentity{}) << c.name;
    // Two reads are sector 0 and the header: the announced numbers are judged before the array is
    // touched.
    EXPECT_EQ(announced.reads.size(), 2u) << c.name;
  }
  std::vector<uint8_t> no_header = gpt_image(512, {{guid(1), guid(2), 40, 50, 0, u"x"}});
  // Clears the 8-byte signature at the start of the header. The entry in the array stays intact,
  // so the empty result comes from the header alone.
  std::fill_n(no_header.begin() + 512, 8, 0);
  MemoryReader reader(no_header);
  auto identity = read(reader, 512, PartitionTableKind::gpt);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, DiskLayoutIdentity{});
}

TEST(LayoutIdentity, ZeroEntriesGiveTheDiskGuidAlone) {
  MemoryReader reader(gpt_image(512, {}, 0));
  auto identity = read(reader, 512, PartitionTableKind::gpt);
  ASSERT_TRUE(identity.ok());
  EXPECT_TRUE(identity->disk_guid.has_value());
  EXPECT_TRUE(identity->gpt_entries.empty());
  // With a count of zero there is no array to fetch, so no third read is made.
  EXPECT_EQ(reader.reads.size(), 2u);
}

TEST(LayoutIdentity, EntryKeysAndNames) {
  std::u16string full(36, u'a');
  std::vector<GptEntry> entries{
      {guid(1), guid(2), 40, 49, 0, u"first"},
      {guid(1), guid(3), 40, 59, 7, u"second"},  // same first LBA: the later one counts
      {guid(1), guid(4), 60, 69, 0, std::u16string(u"x\xD800y")},
      {guid(1), guid(5), 70, 79, 0, full},
      {guid(1), guid(6), 80, 89, 0, u"   "},
      {guid(1), guid(7), 90, 99, 0, u" \xD83D\xDE00 disk "},
  };
  MemoryReader reader(gpt_image(512, entries, 8));
  auto identity = read(reader, 512, PartitionTableKind::gpt);
  ASSERT_TRUE(identity.ok());
  const auto& e = identity->gpt_entries;
  // Six entries give five keys, because the map is keyed by first LBA and two entries start at 40.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e.at(40).unique_guid, records::image_records::format_guid_text(guid(3)));
  EXPECT_EQ(e.at(40).attributes, 7u);
  EXPECT_EQ(e.at(40).name, "second");
  // 0xD800 is a high surrogate with no low one after it, so the name cannot be converted. Only the
  // name is lost; the entry stays.
  EXPECT_EQ(e.at(60).name, std::nullopt);
  // 36 code units fill the whole name field, leaving no terminator to stop at.
  EXPECT_EQ(e.at(70).name, std::string(36, 'a'));
  EXPECT_EQ(e.at(80).name, std::nullopt);
  // Spaces are trimmed at both ends but kept inside, and the surrogate pair becomes one four-byte
  // UTF-8 character.
  EXPECT_EQ(e.at(90).name, "\xF0\x9F\x98\x80 disk");
}

TEST(LayoutIdentity, ShortImageFailsWithTheReadersError) {
  std::vector<uint8_t> image = gpt_image(512, {});
  // Sector 0 is complete, but only 100 bytes of the header sector remain, so the second read fails
  // and its error is passed on unchanged.
  image.resize(512 + 100);
  MemoryReader reader(image);
  auto identity = read(reader, 512, PartitionTableKind::gpt);
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error().to_string(), "io error: unexpected end of file");
}

}  // namespace
}  // namespace qs
