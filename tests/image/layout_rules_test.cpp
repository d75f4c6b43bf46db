// The rules that decide whether a recorded MBR (with its EBR chain) or GPT layout could be
// rebuilt, the MBR type codes, and the GUID text form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "image/layout_identity.h"
#include "image/mbr.h"
#include "image/raw_layout.h"
#include "image/type_codes.h"

namespace qs {
namespace {

using records::image_records::DiskInfo;
using records::image_records::GuidBytes;
using records::image_records::PartitionInfo;
using records::image_records::PartitionRole;
using records::image_records::PartitionTableKind;
using Reasons = std::vector<std::string>;

// One MiB is 2048 sectors of 512 bytes, which is why many partitions below start at multiples of
// 2048.
constexpr uint64_t MiB = 1 << 20;

// Fields not set here, such as number, type and GUIDs, keep their defaults; tests set them
// afterwards where a rule depends on them.
PartitionInfo part(std::string id, uint64_t offset, uint64_t size, PartitionRole role = PartitionRole::data) {
  PartitionInfo p;
  p.id = std::move(id);
  p.disk_id = "disk0";
  p.offset_bytes = offset;
  p.size_bytes = size;
  p.role = role;
  return p;
}

// A sector size of 0 stands for one that was not captured. The disk id matches the one part()
// gives to its partitions.
DiskInfo disk(PartitionTableKind kind, uint64_t size, std::vector<PartitionInfo> partitions, uint64_t s = 512) {
  DiskInfo d;
  d.id = "disk0";
  d.partition_table = kind;
  d.size_bytes = size;
  d.logical_sector_size = s;
  d.partitions = std::move(partitions);
  return d;
}

// ---------------------------------------------------------------- MBR and EBR

struct MbrCase {
  const char* name;
  DiskInfo disk;
  // Compared as a whole list, so the order of the reasons counts as much as their text; an empty
  // list means the layout can be rebuilt.
  Reasons reasons;
};

std::vector<MbrCase> mbr_cases() {
  const uint64_t s = 512;
  const uint64_t sectors = 100000;
  const uint64_t size = sectors * s;
  auto mbr = [&](std::vector<PartitionInfo> ps, uint64_t disk_size = 100000 * 512) {
    return disk(PartitionTableKind::mbr, disk_size, std::move(ps));
  };
  std::vector<MbrCase> cases;
  // The partition also has an unaligned size, yet only one reason is given: without a sector size
  // no other rule can be judged.
  cases.push_back({"sector size not captured", disk(PartitionTableKind::mbr, size, {part("p1", 0, 7)}, 0),
                   {"disk0 has an unproven logical sector size; raw restore refuses to write it until it is captured."}});
  // Here too the check ends early. p1 starts at byte 512 of a 511-byte disk, but that is not
  // reported.
  cases.push_back({"disk smaller than a sector", mbr({part("p1", s, s)}, 511), {"disk0 is too small to hold an MBR."}});
  // p1 ends at sector 4096, just where p2 starts. Touching is no overlap, and up to four
  // partitions need no free sectors between them for boot records.
  cases.push_back({"four sound primaries",
                   mbr({part("p1", 2048 * s, MiB, PartitionRole::efi_system), part("p2", 4096 * s, MiB),
                        part("p3", 8192 * s, MiB, PartitionRole::recovery), part("p4", 12288 * s, MiB, PartitionRole::linux_root)}),
                   {}});
  // A bad offset and a bad size share one message. p1 also ends one byte inside p2, but the
  // misaligned pair gives no overlap reason.
  cases.push_back({"unaligned offset and size",
                   mbr({part("p1", 2048 * s + 1, MiB), part("p2", 4096 * s, MiB + 7)}),
                   {"p1 is not aligned to the 512-byte logical sector; raw MBR restore cannot recreate it safely.",
                    "p2 is not aligned to the 512-byte logical sector; raw MBR restore cannot recreate it safely."}});
  cases.push_back({"zero size", mbr({part("p1", 2048 * s, 0)}), {"p1 has zero size."}});
  // Sector 0 holds the MBR itself, so a partition may start at LBA 1 at the earliest.
  cases.push_back({"partition at LBA 0", mbr({part("p1", 0, MiB)}), {"p1 lies outside the MBR addressable range for disk0."}});
  // Sectors 99990 to 99999 are used, so the end equals the disk size exactly. The next case takes
  // one more sector and fails.
  cases.push_back({"last sector of the disk is inside", mbr({part("p1", (sectors - 10) * s, 10 * s)}), {}});
  cases.push_back({"one sector past the disk", mbr({part("p1", (sectors - 10) * s, 11 * s)}),
                   {"p1 lies outside the MBR addressable range for disk0."}});
  {
    // The disk has 2^32 + 4096 sectors, and the larger partition ends at 2^32 + 2048. It lies
    // inside the disk, so only the width of the field can refuse it.
    const uint64_t big = (uint64_t{1} << 32) + 4096;
    // 0xFFFFFFFF is the largest count a 32-bit field can hold; one more sector, in the next case,
    // does not fit.
    cases.push_back({"2^32 - 1 sectors fit", mbr({part("p1", 2048 * s, (0xFFFFFFFFull) * s)}, big * s), {}});
    cases.push_back({"2^32 sectors do not", mbr({part("p1", 2048 * s, (uint64_t{1} << 32) * s)}, big * s),
                     {"p1 exceeds the 32-bit LBA fields available in an MBR entry."}});
  }
  // This role has no default type code, so the partition would need a recorded one.
  cases.push_back({"microsoft reserved without a type", mbr({part("msr", 2048 * s, MiB, PartitionRole::microsoft_reserved)}),
                   {"msr has no raw MBR type code and no safe role default."}});
  // p1 covers 8192 sectors from 2048 and so ends at 10240, well past the start of p2 at 4096.
  cases.push_back({"overlap", mbr({part("p1", 2048 * s, 4 * MiB), part("p2", 4096 * s, MiB)}), {"p1 overlaps p2 in disk0."}});
  // With more than four partitions the first three take primary slots and the rest become logical,
  // each with a boot record in front. p3 ends at 8192, where p4 starts, so no sector is free. p5
  // has the same problem, but only the first failure is reported.
  cases.push_back({"five packed partitions leave no EBR sector",
                   mbr({part("p1", 2048 * s, MiB), part("p2", 4096 * s, MiB), part("p3", 6144 * s, MiB),
                        part("p4", 8192 * s, MiB), part("p5", 10240 * s, MiB)}),
                   {"p4 has no free sector before it for an extended MBR boot record."}});
  // The same layout with gaps: sectors 8192 to 8199 are free before p4, 10248 to 10299 before p5,
  // and 12348 to 12399 before p6.
  cases.push_back({"five partitions with gaps build a chain",
                   mbr({part("p1", 2048 * s, MiB), part("p2", 4096 * s, MiB), part("p3", 6144 * s, MiB),
                        part("p4", 8200 * s, MiB), part("p5", 10300 * s, MiB), part("p6", 12400 * s, MiB)}),
                   {}});
  {
    std::vector<PartitionInfo> ps{part("p1", 2048 * s, MiB), part("p2", 4096 * s, MiB), part("p3", 6144 * s, MiB),
                                  part("p4", 8200 * s, MiB), part("win", 10300 * s, MiB, PartitionRole::windows)};
    // Index 4 is the fifth partition, beyond the three primary slots. The gaps are wide enough for
    // boot records, so its place in the chain is the only reason left.
    ps[4].required_for_boot = true;
    ps[2].role = PartitionRole::recovery;
    ps[2].required_for_boot = true;  // passed over: another bootable partition exists
    cases.push_back({"bootable partition in the logical chain", mbr(ps),
                     {"win boot partition would be placed in the logical MBR chain; Quorrelstone requires the bootable MBR partition in a primary slot."}});
  }
  // Equal offsets without numbers are ordered by id, so d is the first logical partition. Overlaps
  // are reported for neighbours only, hence a-b, b-c and c-d but not a-c. A boot record for d
  // would have to lie before LBA 0.
  cases.push_back({"first logical partition at LBA 0",
                   mbr({part("a", 0, s), part("b", 0, s), part("c", 0, s), part("d", 0, s), part("e", 100 * s, s)}),
                   {"a lies outside the MBR addressable range for disk0.", "b lies outside the MBR addressable range for disk0.",
                    "c lies outside the MBR addressable range for disk0.", "d lies outside the MBR addressable range for disk0.",
                    "a overlaps b in disk0.", "b overlaps c in disk0.", "c overlaps d in disk0.",
                    "d cannot reserve an EBR sector at LBA 0."}});
  {
    const uint64_t first = 8200;
    // p5 starts exactly 2^32 sectors after p4, one more than a 32-bit field can count. This breaks
    // three things at once: its own LBA, the length of the container and the link to it. The disk
    // is made 10000 sectors longer, so its end plays no part.
    const uint64_t far = first + (uint64_t{1} << 32);
    cases.push_back({"container and link beyond 32 bits",
                     mbr({part("p1", 2048 * s, MiB), part("p2", 4096 * s, MiB), part("p3", 6144 * s, MiB),
                          part("p4", first * s, MiB), part("p5", far * s, MiB)},
                         (far + 10000) * s),
                     {"p5 exceeds the 32-bit LBA fields available in an MBR entry.",
                      "disk0 extended MBR container exceeds the 32-bit LBA fields available in MBR.",
                      "p5 next EBR link exceeds the 32-bit LBA fields available in MBR."}});
  }
  return cases;
}

TEST(MbrLayoutRules, EveryRuleGivesItsReason) {
  for (const MbrCase& c : mbr_cases()) {
    EXPECT_EQ(image::mbr::check_mbr_layout(c.disk), c.reasons) << c.name;
    // The general check picks the rules by table kind and must give the MBR reasons unchanged,
    // with nothing added or reordered.
    EXPECT_EQ(image::raw_layout::check_partition_table_metadata(c.disk), c.reasons) << c.name;
  }
}

TEST(MbrLayoutRules, SectorSizeZeroGivesOneReasonWhateverThePartitions) {
  // a has zero size and b is unaligned, which would each give a reason of their own. The sector
  // size has to be tested before anything is divided by it.
  DiskInfo d = disk(PartitionTableKind::mbr, 1000, {part("a", 0, 0), part("b", 3, 5)}, 0);
  EXPECT_EQ(image::mbr::check_mbr_layout(d).size(), 1u);
}

TEST(MbrLayoutRules, LayoutOrderIsOffsetThenNumberThenId) {
  // All but z share an offset. a and b have no number and come before the numbered ones, sorted by
  // id. The order matters because it decides which partitions get primary slots.
  std::vector<PartitionInfo> ps{part("b", 10, 1), part("a", 10, 1), part("n2", 10, 1), part("n1", 10, 1), part("z", 5, 1)};
  ps[2].number = 2;
  ps[3].number = 1;
  DiskInfo d = disk(PartitionTableKind::mbr, 1000, ps);
  std::vector<std::string> ids;
  for (const PartitionInfo* p : image::mbr::order_mbr_partitions(d)) ids.push_back(p->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "n1", "n2"}));
}

TEST(ExtentOverlaps, OnlyNeighboursAreCompared) {
  // Sorted by start, the order is A, B, C. A and B overlap, while B ends at 200, before C starts
  // at 250. A also covers C, but the two are not neighbours, so that pair is not reported.
  std::vector<image::raw_layout::Extent> extents{{250, 260, "C"}, {100, 300, "A"}, {150, 200, "B"}};
  EXPECT_EQ(image::raw_layout::report_extent_overlaps("disk0", extents),
            (Reasons{"A overlaps B in disk0."}));
  // Ends are inclusive: 9 and 10 only touch, while the next check shares unit 10 and so overlaps.
  // The message names the extent with the lower start first, not the first by name.
  EXPECT_TRUE(
      image::raw_layout::report_extent_overlaps("disk0", {{0, 9, "x"}, {10, 19, "y"}}).empty());
  EXPECT_EQ(image::raw_layout::report_extent_overlaps("d", {{0, 10, "y"}, {10, 19, "x"}}),
            (Reasons{"y overlaps x in d."}));
}

TEST(MbrTypeCodes, TextThenRoleDefault) {
  struct Case {
    std::optional<std::string> text;
    PartitionRole role;
    std::optional<std::string> file_system;
    // No value means that neither the text nor the role gives a code, which the layout check turns
    // into a reason.
    std::optional<uint8_t> code;
  };
  // Bare digits are hexadecimal, so "83" is 0x83 and not decimal 83. Leading zeros are accepted,
  // but 0x100 exceeds one byte and falls back to the role. "0x00" is a valid code and beats the
  // Windows default. A FAT32 file system turns the data role into 0x0C but leaves the Windows role
  // at 0x07.
  const std::vector<Case> cases{
      {" 0x1c ", PartitionRole::unknown, {}, 0x1C},
      {"0X0000ff", PartitionRole::unknown, {}, 0xFF},
      {"0x00", PartitionRole::windows, {}, 0x00},
      {"0x100", PartitionRole::linux_root, {}, 0x83},
      {"0x", PartitionRole::swap, {}, 0x82},
      {"0xzz", PartitionRole::unknown, {}, std::nullopt},
      {"EF", PartitionRole::unknown, {}, 0xEF},
      {"7", PartitionRole::unknown, {}, 0x07},
      {"83", PartitionRole::unknown, {}, 0x83},
      {"LINUX NATIVE", PartitionRole::unknown, {}, 0x83},
      {"Fat32-LBA", PartitionRole::unknown, {}, 0x0C},
      {"fat32", PartitionRole::unknown, {}, 0x0B},
      {"ntfs", PartitionRole::unknown, {}, 0x07},
      {"linux swap", PartitionRole::unknown, {}, 0x82},
      {"Recovery", PartitionRole::unknown, {}, 0x27},
      {"exfat", PartitionRole::data, "FAT32", 0x0C},
      {std::nullopt, PartitionRole::windows, " fat32", 0x07},
      {std::nullopt, PartitionRole::windows, std::nullopt, 0x07},
      {std::nullopt, PartitionRole::efi_system, {}, 0xEF},
      {std::nullopt, PartitionRole::recovery, {}, 0x27},
      {std::nullopt, PartitionRole::linux_boot, {}, 0x83},
      {std::nullopt, PartitionRole::microsoft_reserved, {}, std::nullopt},
      {"not a code", PartitionRole::unknown, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    PartitionInfo p = part("p", 0, 0, c.role);
    p.partition_type = c.text;
    p.file_system = c.file_system;
    EXPECT_EQ(image::type_codes::resolve_mbr_type_code(p), c.code) << c.text.value_or("(none)");
  }
}

// ---------------------------------------------------------------- GPT

struct GptCase {
  const char* name;
  DiskInfo disk;
  Reasons reasons;
};

std::vector<GptCase> gpt_cases() {
  const uint64_t s = 512;
  const uint64_t sectors = 100000;
  // The disk size is given in sectors, so the limits below can be read as sector counts whatever
  // the sector size.
  auto gpt = [&](std::vector<PartitionInfo> ps, uint64_t disk_sectors = 100000, uint64_t sector = 512) {
    return disk(PartitionTableKind::gpt, disk_sectors * sector, std::move(ps), sector);
  };
  std::vector<GptCase> cases;
  cases.push_back({"sector size not captured", disk(PartitionTableKind::gpt, sectors * s, {}, 0),
                   {"disk0 has an unproven logical sector size; raw restore refuses to write it until it is captured."}});
  // The tables alone fill 67 sectors: MBR, header and 32 entry sectors in front, 32 entry sectors
  // and a header at the back. The 68th is the first usable one.
  cases.push_back({"67 sectors are too few", gpt({}, 67),
                   {"disk0 is too small to hold a GPT header, entries, and backup header."}});
  cases.push_back({"68 sectors suffice", gpt({}, 68), {}});
  // The 16384 bytes of entries take 4 sectors here, so the tables need 1 + 1 + 4 + 4 + 1 = 11
  // sectors and one more must be usable.
  cases.push_back({"4096-byte sectors need 12", gpt({}, 11, 4096),
                   {"disk0 is too small to hold a GPT header, entries, and backup header."}});
  // On a disk of 12 sectors the first and last usable LBA are both 6, so this partition fills the
  // whole usable range.
  cases.push_back({"first usable LBA with 4096-byte sectors is 6", gpt({part("p1", 6 * 4096, 4096)}, 12, 4096), {}});
  cases.push_back({"LBA 5 with 4096-byte sectors is outside", gpt({part("p1", 5 * 4096, 4096)}, 12, 4096),
                   {"p1 lies outside the GPT usable range for disk0."}});
  // The entries fill only half a sector but still occupy a whole one, so the first usable LBA is
  // 3.
  cases.push_back({"32768-byte sectors use one entry sector", gpt({part("p1", 3 * 32768, 32768)}, 6, 32768), {}});
  // The last usable LBA is 100000 - 34 = 99966. Both ends count, hence the + 1 in the size.
  cases.push_back({"LBA 34 to the last usable LBA", gpt({part("p1", 34 * s, (sectors - 34 - 34 + 1) * s)}), {}});
  // The entry array covers LBA 2 to 33, so this partition would overwrite its last sector.
  cases.push_back({"LBA 33 is outside", gpt({part("p1", 33 * s, MiB)}), {"p1 lies outside the GPT usable range for disk0."}});
  cases.push_back({"one sector past the last usable LBA", gpt({part("p1", 34 * s, (sectors - 34 - 34 + 2) * s)}),
                   {"p1 lies outside the GPT usable range for disk0."}});
  // The offset is 2^64 - 512, which is aligned. Adding 1024 wraps to 512, so an end computed
  // without an overflow check would look small and valid.
  cases.push_back({"end beyond 2^64 bytes", gpt({part("p1", UINT64_MAX - 511, 1024)}),
                   {"p1 lies outside the GPT usable range for disk0."}});
  cases.push_back({"unaligned", gpt({part("p1", 2048 * s + 3, MiB)}),
                   {"p1 is not aligned to the 512-byte logical sector; raw GPT restore cannot recreate it safely."}});
  cases.push_back({"zero size", gpt({part("p1", 2048 * s, 0)}), {"p1 has zero size."}});
  {
    PartitionInfo recovery = part("rec", 2048 * s, MiB, PartitionRole::recovery);
    // A type that cannot be parsed falls back to the role default, so this gives no reason; the
    // unknown role has no default to fall back on.
    recovery.gpt_type = "garbage";
    PartitionInfo unknown = part("u", 4096 * s, MiB, PartitionRole::unknown);
    PartitionInfo typed_unknown = part("t", 6144 * s, MiB, PartitionRole::unknown);
    typed_unknown.gpt_type = "{0FC63DAF-8483-4772-8E79-3D69D8477DE4}";
    cases.push_back({"types", gpt({recovery, unknown, typed_unknown}), {"u has no GPT type metadata and no safe role default."}});
  }
  {
    PartitionInfo p = part("p1", 2048 * s, MiB);
    // Unlike a type, a unique GUID has no default: a recorded one that cannot be parsed stops the
    // restore. The partition's reason comes before the disk's.
    p.gpt_unique_guid = "not-a-guid";
    DiskInfo d = gpt({p});
    d.disk_guid = "0123";
    cases.push_back({"unparseable GUIDs", d,
                     {"p1 recorded a GPT unique GUID that is not parseable; raw restore refuses to invent a replacement.",
                      "disk0 recorded a GPT disk GUID that is not parseable; raw restore refuses to invent a replacement."}});
  }
  cases.push_back({"overlap after the per-partition reasons",
                   gpt({part("p1", 2048 * s, 4 * MiB), part("p2", 4096 * s, MiB, PartitionRole::unknown)}),
                   {"p2 has no GPT type metadata and no safe role default.", "p1 overlaps p2 in disk0."}});
  // The sector size of 0 and the empty partition are not mentioned, because no rule applies until
  // the table kind is known.
  cases.push_back({"unknown table", disk(PartitionTableKind::unknown, 0, {part("p1", 0, 0)}, 0),
                   {"disk0 has unknown partition-table metadata; raw restore refuses to write it."}});
  return cases;
}

TEST(GptLayoutRules, EveryRuleGivesItsReason) {
  for (const GptCase& c : gpt_cases()) {
    EXPECT_EQ(image::raw_layout::check_partition_table_metadata(c.disk), c.reasons) << c.name;
  }
}

TEST(GptLayoutRules, GeometryOfTheSectorSize) {
  EXPECT_EQ(image::raw_layout::gpt_geometry(512, 1000).entry_array_sectors, 32u);
  EXPECT_EQ(image::raw_layout::gpt_geometry(512, 1000).first_usable_lba, 34u);
  // The last usable LBA is counted back from the end of the disk: 34 sectors off 1000 gives 966.
  EXPECT_EQ(image::raw_layout::gpt_geometry(512, 1000).last_usable_lba, 1000u - 34);
  EXPECT_EQ(image::raw_layout::gpt_geometry(512, 1000).minimum_sectors, 68u);
  EXPECT_EQ(image::raw_layout::gpt_geometry(4096, 1000).first_usable_lba, 6u);
  EXPECT_EQ(image::raw_layout::gpt_geometry(4096, 1000).minimum_sectors, 12u);
  EXPECT_EQ(image::raw_layout::gpt_geometry(32768, 1000).entry_array_sectors, 1u);
  // Rounding up by adding the sector size minus one would overflow here; the result must still be
  // one sector.
  EXPECT_EQ(image::raw_layout::gpt_geometry(UINT64_MAX, 1).entry_array_sectors, 1u);
}

// ---------------------------------------------------------------- GUID text

TEST(GuidText, ParsesTheLenientFormIntoOnDiskOrder) {
  // The first three fields are stored with their bytes reversed, c12a7328 as 28 73 2A C1; the last
  // eight bytes keep the order of the text.
  const GuidBytes esp{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  // Hyphens may stand anywhere, outer whitespace is ignored and braces may be doubled; only the 32
  // hex digits have to be right.
  for (const char* text : {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
                           "c12a7328f81f11d2ba4b00a0c93ec93b", "  c12a-7328-f81f11d2ba4b00a0c93ec93b-\t",
                           "{{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}}"}) {
    EXPECT_EQ(image::raw_layout::parse_guid_text(text), esp) << text;
  }
  // These fail for 31 digits, 33 digits, a space inside, a character outside ASCII, empty text and
  // braces the wrong way round.
  for (const char* text : {"c12a7328-f81f-11d2-ba4b-00a0c93ec93", "c12a7328-f81f-11d2-ba4b-00a0c93ec93bb",
                           "c12a7328-f81f-11d2-ba4b 00a0c93ec93b", "c12a7328-f81f-11d2-ba4b-00a0c93ec93\xc3\xa9", "",
                           "}c12a7328-f81f-11d2-ba4b-00a0c93ec93b{"}) {
    EXPECT_EQ(image::raw_layout::parse_guid_text(text), std::nullopt) << text;
  }
}

TEST(GuidText, FormatsOnDiskBytesAndFields) {
  const GuidBytes esp{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(records::image_records::format_guid_text(esp), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  // Takes the fields as numbers rather than as stored bytes, so nothing is reversed, yet the text
  // must match the one above.
  EXPECT_EQ(image::layout_identity::format_guid(0xC12A7328, 0xF81F, 0x11D2,
                                                {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}),
            "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  // Small values are padded with zeros to the full width of each field.
  EXPECT_EQ(image::layout_identity::format_guid(1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 4}),
            "00000001-0002-0003-0000-000000000004");
}

}  // namespace
}  // namespace qs
