// The checks of restored raw disk images: blocks first, then the partition table read back and
// compared with the recorded layout, over generated sparse images.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/layout_identity.h"
#include "image/raw_layout.h"
#include "platform/platform.h"
#include "restore_reader/restore_reader.h"
#include "support/disk_image.h"
#include "support/scratch_dir.h"
#include "verify_image/partition_table.h"
#include "verify_image/restored_outputs.h"

namespace qs {
namespace {

using records::image_records::DiskInfo;
using records::image_records::GuidBytes;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImagePartitionCapture;
using records::image_records::PartitionInfo;
using records::image_records::PartitionRole;
using records::image_records::PartitionTableKind;
using verify_image::DiskImageOutput;

// Writes one GPT and one MBR disk image, changes chosen bytes in them or chosen fields in their
// records, and compares the resulting error text in full. Fixture creates both images and gathers
// the captured partitions into a manifest; its run() sends these through the check of whole
// outputs, blocks and table together. check_table goes straight to the table comparison, with a
// disk record that a case may have altered. As the images match the untouched manifest, each
// expected error comes from the change made in that case.
constexpr uint64_t MiB = 1 << 20;
// A partition of 1 MiB therefore has 16 blocks.
constexpr uint64_t k_block = 64 * 1024;
// Written in capitals although GUIDs read back from an image are printed in small letters; the
// sound cases pass, so letter case does not count in the comparison.
constexpr const char* k_disk_guid = "5B3F2C1A-9D8E-4F70-A1B2-C3D4E5F60718";
constexpr const char* k_win_guid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Sets only the fields every partition here needs; the GUID, type, attribute and name fields keep
// their defaults unless a caller fills them.
PartitionInfo part(std::string id, std::string disk_id, uint64_t offset, uint64_t size, PartitionRole role) {
  PartitionInfo p;
  p.id = std::move(id);
  p.disk_id = std::move(disk_id);
  p.offset_bytes = offset;
  p.size_bytes = size;
  p.role = role;
  return p;
}

DiskInfo gpt_disk() {
  DiskInfo d;
  d.id = "gpt0";
  d.partition_table = PartitionTableKind::gpt;
  d.size_bytes = 64 * MiB;
  d.logical_sector_size = 512;
  d.disk_guid = k_disk_guid;
  d.partitions.push_back(part("efi", "gpt0", 1 * MiB, 1 * MiB, PartitionRole::efi_system));
  // The 12 KiB beyond 8 MiB make the last block a partial one: 128 full blocks plus one of 12288
  // bytes. In sectors of 512 bytes the partition starts at LBA 4096, is 16408 sectors long and
  // ends at LBA 20503, the numbers the table errors quote.
  PartitionInfo win = part("win", "gpt0", 2 * MiB, 8 * MiB + 3 * 4096, PartitionRole::windows);
  win.gpt_unique_guid = k_win_guid;
  // Sets the highest and the lowest bit of the field, so losing either 32-bit half would change
  // the value.
  win.gpt_attributes = 0x8000000000000001ull;
  win.gpt_name = "Basic data partition";
  d.partitions.push_back(win);
  d.partitions.push_back(part("rec", "gpt0", 12 * MiB, 1 * MiB, PartitionRole::recovery));  // not captured
  return d;
}

// Five partitions and more: three primaries, then logical partitions behind their EBRs.
DiskInfo mbr_disk() {
  DiskInfo d;
  d.id = "mbr0";
  d.partition_table = PartitionTableKind::mbr;
  d.size_bytes = 8 * MiB;
  // With 4096-byte sectors, LBA numbers on this disk are offsets divided by 4096: the partition at
  // 1 MiB starts at LBA 256.
  d.logical_sector_size = 4096;
  d.mbr_disk_signature = 0xDEADBEEF;
  PartitionInfo boot = part("p1", "mbr0", 1 * MiB, 1 * MiB, PartitionRole::windows);
  boot.required_for_boot = true;
  d.partitions.push_back(boot);
  d.partitions.push_back(part("p2", "mbr0", 2 * MiB, 1 * MiB, PartitionRole::data));
  d.partitions.push_back(part("p3", "mbr0", 3 * MiB, 1 * MiB, PartitionRole::linux_root));
  // From here on each partition starts one sector after a MiB boundary, which leaves that sector
  // free in front of it.
  d.partitions.push_back(part("p4", "mbr0", 4 * MiB + 4096, MiB / 2, PartitionRole::data));
  d.partitions.push_back(part("p5", "mbr0", 5 * MiB + 4096, MiB / 2, PartitionRole::swap));
  d.partitions.push_back(part("p6", "mbr0", 6 * MiB + 4096, MiB / 2, PartitionRole::linux_boot));
  return d;
}

struct Fixture {
  // The paths are built from the folder and the outputs from the paths, so the order of these
  // members matters.
  test::ScratchDir dir;
  std::filesystem::path gpt_path = dir / "gpt0.img";
  std::filesystem::path mbr_path = dir / "mbr0.img";
  ImageCaptureManifest manifest;
  // The outputs stand in the same order as the manifest's disks; the matching test below changes
  // this order on purpose.
  std::vector<DiskImageOutput> outputs{{"gpt0", gpt_path}, {"mbr0", mbr_path}};
  uint64_t blocks = 0;

  Fixture() {
    // The disks must be in place before the loop, which takes pointers to them.
    manifest.disks = {gpt_disk(), mbr_disk()};
    for (const auto& [disk, path] : {std::pair{&manifest.disks[0], gpt_path}, std::pair{&manifest.disks[1], mbr_path}}) {
      for (ImagePartitionCapture& capture : test::write_disk_image(path, *disk, k_block)) {
        // This partition is written to the image and its table but left out of the manifest, as a
        // partition that was not captured.
        if (capture.partition_id == "rec") continue;
        // Has to come before the move below, which may leave the capture without its blocks.
        blocks += capture.blocks.size();
        manifest.partitions.push_back(std::move(capture));
      }
    }
  }
  // Turns success and failure into one string, so a case can state its outcome in a single
  // comparison: "ok" with the number of verified blocks, or the error text.
  std::string run() const {
    auto r = verify_image::verify_resolved_image_outputs(manifest, outputs, std::nullopt);
    return r.ok() ? "ok " + std::to_string(*r) : r.error().to_string();
  }
  // Opens the image file again on each call. The method can be const because writing through it
  // changes the file and not the fixture.
  test::SparseImage gpt() const { return test::SparseImage::existing(gpt_path); }
  test::SparseImage mbr() const { return test::SparseImage::existing(mbr_path); }
};

// Lowest byte first, the order both partition tables use on disk: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b = le32(static_cast<uint32_t>(v)), hi = le32(static_cast<uint32_t>(v >> 32));
  b.insert(b.end(), hi.begin(), hi.end());
  return b;
}
// These are the bytes as they lie on disk. The expected messages get their text from
// format_guid_text, because a GUID's first three groups are stored lowest byte first and so read
// differently from the raw bytes.
GuidBytes other_guid() { return {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}; }
std::vector<uint8_t> bytes_of(const GuidBytes& g) { return {g.begin(), g.end()}; }

// GPT entry `i` of the 512-byte-sector disk lies at LBA 2 + i * 128 bytes.
constexpr uint64_t gpt_entry(uint64_t i) { return 2 * 512 + i * 128; }

TEST(RestoredImageOutputs, SoundSparseImagesPass) {
  Fixture f;
  EXPECT_EQ(f.run(), "ok " + std::to_string(f.blocks));
  // Checks the fixture itself: 16 blocks for efi, 129 for win, 16 for each of p1 to p3 and 8 for
  // each of p4 to p6, 217 in all.
  EXPECT_EQ(f.blocks, 16u + 129u + 3 * 16u + 3 * 8u);
}

TEST(RestoredImageOutputs, EachDamageGivesItsExactFailure) {
  const std::string other_text = records::image_records::format_guid_text(other_guid());
  struct Case {
    const char* name;
    std::function<void(const Fixture&)> damage;
    std::string error;
  };
  // The writes go to fixed places of the formats: the MBR disk signature at byte 440, the disk
  // GUID 56 bytes into the GPT header, and a partition's own GUID 16 bytes into its entry. No
  // checksum is recalculated after these writes, yet the expected errors name the changed field.
  // Cutting the MBR image to 6 MiB removes p6, which starts 4096 bytes later, so reading its
  // blocks runs past the end.
  const std::vector<Case> cases{
      {"flipped block byte", [](const Fixture& f) { f.gpt().flip_byte(2 * MiB + 7 * k_block + 100); },
       "restored block 7 of partition win does not match the captured hash"},
      {"flipped byte in a logical partition", [](const Fixture& f) { f.mbr().flip_byte(5 * MiB + 4096 + 2 * k_block); },
       "restored block 2 of partition p5 does not match the captured hash"},
      {"changed MBR disk signature", [](const Fixture& f) { f.mbr().write_at(440, le32(0x01020304)); },
       "restored partition table of disk mbr0 does not match the manifest: MBR disk signature is 0x01020304, "
       "expected 0xdeadbeef"},
      {"changed GPT disk GUID", [](const Fixture& f) { f.gpt().write_at(512 + 56, bytes_of(other_guid())); },
       "restored partition table of disk gpt0 does not match the manifest: disk GUID is " + other_text +
           ", expected " + k_disk_guid},
      {"changed partition GUID", [](const Fixture& f) { f.gpt().write_at(gpt_entry(1) + 16, bytes_of(other_guid())); },
       "restored partition table of disk gpt0 does not match the manifest: win unique GPT GUID is " + other_text +
           ", expected " + k_win_guid},
      {"shifted partition",
       [](const Fixture& f) {
         // First and last LBA move together by 8 sectors, to 4104 and 20511, so the length stays
         // the same. The data is not moved, which lets the block check pass and leaves the fault
         // to the table check.
         f.gpt().write_at(gpt_entry(1) + 32, le64(4096 + 8));
         f.gpt().write_at(gpt_entry(1) + 40, le64(4096 + 8 + 16407));
       },
       "restored partition table of disk gpt0 does not match the manifest: win has no GPT entry at start LBA 4096"},
      {"a block fails before the table",
       [](const Fixture& f) {
         // Both the signature and block 0 of p1 are now wrong, but only the block is reported,
         // since the table is not compared after a block has failed.
         f.mbr().write_at(440, le32(1));
         f.mbr().flip_byte(1 * MiB);
       },
       "restored block 0 of partition p1 does not match the captured hash"},
      {"image shorter than its blocks",
       [](const Fixture& f) { std::filesystem::resize_file(f.mbr_path, 6 * MiB); },
       "io error: unexpected end of file"},
      {"image missing", [](const Fixture& f) { std::filesystem::remove(f.gpt_path); },
       "io error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Damage is written to real files, so each case needs its own pair of images.
    Fixture f;
    c.damage(f);
    EXPECT_EQ(f.run(), c.error) << c.name;
  }
}

TEST(RestoredImageOutputs, OutputsAreMatchedByPositionThenId) {
  {
    Fixture f;
    // Neither output is now at its disk's position, and both are still found by their ids.
    std::swap(f.outputs[0], f.outputs[1]);
    EXPECT_EQ(f.run(), "ok " + std::to_string(f.blocks)) << "reversed";
  }
  {
    Fixture f;
    f.outputs[0].disk_id = "renamed";  // the right position, another id, and no output carries "gpt0"
    // This file is never created, and the run still succeeds, so an output that matches no disk is
    // not opened.
    f.outputs.push_back({"elsewhere", f.dir / "unused.img"});
    EXPECT_EQ(f.run(), "ok " + std::to_string(f.blocks)) << "positional";
  }
  {
    Fixture f;
    // Position 1 is now empty and the remaining output has another id, so neither way of matching
    // finds mbr0.
    f.outputs.pop_back();
    EXPECT_EQ(f.run(), "restore report is missing disk image output for mbr0");
  }
  {
    Fixture f;
    // The captured partitions stay in the manifest, but with no disks listed there is nothing to
    // check and the count is 0.
    f.manifest.disks.clear();
    f.outputs.clear();
    EXPECT_EQ(f.run(), "ok 0");
  }
}

TEST(RestoredImageOutputs, ManifestFaults) {
  {
    Fixture f;
    // The id already belongs to a partition of the other disk: ids must be unique across the whole
    // manifest, not just within one disk.
    f.manifest.disks[1].partitions[2].id = "efi";
    EXPECT_EQ(f.run(), "duplicate partition id in image manifest: efi");
  }
  {
    Fixture f;
    // Offsets come from the disk records, looked up by partition id. No disk lists this id, so the
    // capture cannot be placed in the image.
    f.manifest.partitions[0].partition_id = "whole-disk";
    EXPECT_EQ(f.run(), "restored partition whole-disk has no offset");
  }
  {
    // A disk without captured partitions needs only an image that opens.
    Fixture f;
    std::erase_if(f.manifest.partitions, [](const ImagePartitionCapture& c) { return c.disk_id == "mbr0"; });
    // The changed signature goes unnoticed, because the table of a disk without captured
    // partitions is not compared.
    f.mbr().write_at(440, le32(7));
    EXPECT_EQ(f.run(), "ok " + std::to_string(16 + 129));
    std::filesystem::remove(f.mbr_path);
    EXPECT_EQ(f.run(), "io error: No such file or directory (os error 2)");
  }
}

TEST(RestoredImageOutputs, ResolverDecidesTheManifest) {
  Fixture f;
  restore_reader::RestoreReader reader;
  // Stands in for the lookup of a manifest by backup id. It ignores the reader, so an empty one is
  // enough for this test.
  auto resolved = [&](const restore_reader::RestoreReader&,
                      std::string_view id) -> engine_error::Result<ImageCaptureManifest> {
    if (id != "b1")
      return engine_error::EngineError::message("image capture manifest " + std::string(id) +
                                                " diverges");
    return f.manifest;
  };
  auto ok = verify_image::verify_restored_image_outputs(reader, "b1", f.outputs, resolved, std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, f.blocks);
  auto failed = verify_image::verify_restored_image_outputs(reader, "b2", f.outputs, resolved, std::nullopt);
  ASSERT_FALSE(failed.ok());
  // The resolver's error comes back unchanged, without added text.
  EXPECT_EQ(failed.error().to_string(), "image capture manifest b2 diverges");
}

// ---------------------------------------------------------------- the table check alone

std::string check_table(const std::filesystem::path& path, const DiskInfo& disk, const ImageCaptureManifest& manifest) {
  // Holds pointers into the manifest, which must outlive the call. The disk is a separate argument
  // so that a case can alter its record while the captures stay as written.
  std::vector<const ImagePartitionCapture*> captured;
  for (const ImagePartitionCapture& c : manifest.partitions) {
    if (c.disk_id == disk.id) captured.push_back(&c);
  }
  auto r = verify_image::partition_table::verify_restored_partition_table(path, disk, captured);
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(RestoredPartitionTable, GptCases) {
  const std::string prefix = "restored partition table of disk gpt0 does not match the manifest: ";
  const std::string other_text = records::image_records::format_guid_text(other_guid());
  struct Case {
    const char* name;
    std::function<void(DiskInfo&)> record;
    std::function<void(const Fixture&)> image;
    std::string result;
  };
  // Writes a new header at LBA 1 with the right disk GUID but a chosen start, entry count and
  // entry size for the entry array, so only the geometry can be at fault.
  auto header = [](uint64_t lba, uint32_t count, uint32_t size) {
    // Copies the arguments, since the returned function runs after this call has ended.
    return [=](const Fixture& f) {
      f.gpt().write_at(
          512, test::gpt_header_sector(512, *image::raw_layout::parse_guid_text(k_disk_guid), lba,
                                       count, size));
    };
  };
  auto same = [](const Fixture&) {};
  // Where a case removes the image and still expects "ok", the check must have returned before
  // opening it.
  auto remove = [](const Fixture& f) { std::filesystem::remove(f.gpt_path); };
  // An entry array at LBA 2^60 would start at byte 2^69, beyond 64 bits. One that starts in the
  // last sector, LBA 131071, has valid geometry but needs 16384 bytes, so the read fails instead.
  // Taking 4096 bytes off the recorded size moves the expected end by 8 sectors, from 20503 to
  // 20495.
  const std::vector<Case> cases{
      {"sector size not captured", [](DiskInfo& d) { d.logical_sector_size = 0; }, remove, "ok"},
      {"unknown table", [](DiskInfo& d) { d.partition_table = PartitionTableKind::unknown; }, remove, "ok"},
      {"layout the raw restore refuses", [](DiskInfo& d) { d.disk_guid = "not a guid"; }, remove, "ok"},
      {"recorded disk GUID in capitals", [](DiskInfo&) {}, same, "ok"},
      {"image missing", [](DiskInfo&) {}, remove, "io error: No such file or directory (os error 2)"},
      {"no header", [](DiskInfo&) {}, [](const Fixture& f) { f.gpt().write_at(512, std::vector<uint8_t>(512, 0)); },
       prefix + "no GPT header was written at LBA 1"},
      {"no entries", [](DiskInfo&) {}, header(2, 0, 128), prefix + "GPT entry array geometry is out of range"},
      {"1025 entries", [](DiskInfo&) {}, header(2, 1025, 128),
       prefix + "disk GUID " + k_disk_guid + " was not written; GPT entry array geometry is out of range"},
      {"127-byte entries", [](DiskInfo&) {}, header(2, 128, 127),
       prefix + "disk GUID " + k_disk_guid + " was not written; GPT entry array geometry is out of range"},
      {"2048-byte entries", [](DiskInfo&) {}, header(2, 128, 2048),
       prefix + "disk GUID " + k_disk_guid + " was not written; GPT entry array geometry is out of range"},
      {"entry array beyond 2^64 bytes", [](DiskInfo&) {}, header(uint64_t{1} << 60, 128, 128),
       prefix + "disk GUID " + k_disk_guid + " was not written; GPT entry array geometry is out of range"},
      {"entry array past the image's end", [](DiskInfo&) {}, header(64 * MiB / 512 - 1, 128, 128),
       "io error: unexpected end of file"},
      {"attributes", [](DiskInfo& d) { d.partitions[1].gpt_attributes = 0; }, same,
       prefix + "win GPT attributes are 0x8000000000000001, expected 0x0"},
      {"type", [](DiskInfo& d) { d.partitions[1].gpt_type = "0fc63daf-8483-4772-8e79-3d69d8477de4"; }, same,
       prefix + "win GPT type GUID mismatch"},
      {"end", [](DiskInfo& d) { d.partitions[1].size_bytes -= 4096; }, same,
       prefix + "win ends at LBA 20503, expected 20495"},
      {"unique GUID with braces never matches",
       [](DiskInfo& d) { d.partitions[1].gpt_unique_guid = std::string("{") + k_win_guid + "}"; }, same,
       prefix + "win unique GPT GUID is 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9, expected {" + k_win_guid + "}"},
      {"uncaptured partitions are not compared",
       [](DiskInfo& d) { d.partitions[2].gpt_type = "0fc63daf-8483-4772-8e79-3d69d8477de4"; }, same, "ok"},
      {"several mismatches in one error",
       [](DiskInfo& d) {
         // Start and size change by the same 512 bytes, so the end stays and only the start is
         // wrong: 1 MiB + 512 is LBA 2049. With no entry at that start, nothing further is
         // compared for efi.
         d.partitions[0].offset_bytes += 512;
         d.partitions[0].size_bytes -= 512;
         d.partitions[1].gpt_attributes = 1;
       },
       [](const Fixture& f) { f.gpt().write_at(512 + 56, bytes_of(other_guid())); },
       prefix + "disk GUID is " + other_text + ", expected " + k_disk_guid +
           "; efi has no GPT entry at start LBA 2049; win GPT attributes are 0x8000000000000001, expected 0x1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A copy, so a changed record does not alter the fixture's manifest.
    DiskInfo disk = f.manifest.disks[0];
    c.record(disk);
    c.image(f);
    EXPECT_EQ(check_table(f.gpt_path, disk, f.manifest), c.result) << c.name;
  }
}

TEST(RestoredPartitionTable, UnknownRoleHasNoExpectedType) {
  Fixture f;
  DiskInfo disk = f.manifest.disks[0];
  // The expected type GUID is derived from the role when none is recorded, and this role gives
  // none.
  disk.partitions[1].role = PartitionRole::unknown;
  auto image = platform::open_regular_file(f.gpt_path, platform::FollowLinks::yes);
  ASSERT_TRUE(image.ok());
  verify_image::partition_table::ImageRangeReader reader(*image);
  auto identity =
      image::layout_identity::read_disk_layout_identity(reader, 512, PartitionTableKind::gpt);
  ASSERT_TRUE(identity.ok());
  std::vector<std::string> mismatches;
  // The call succeeds although it finds a mismatch: mismatches are added to the list, and the
  // result is left for other failures.
  ASSERT_TRUE(verify_image::partition_table::check_restored_gpt(*image, disk, {&disk.partitions[1]},
                                                                *identity, mismatches)
                  .ok());
  EXPECT_EQ(mismatches, std::vector<std::string>{"win has no expected GPT type GUID to compare against"});
}

TEST(RestoredPartitionTable, MbrCases) {
  const std::string prefix = "restored partition table of disk mbr0 does not match the manifest: ";
  struct Case {
    const char* name;
    std::function<void(DiskInfo&)> record;
    std::function<void(const Fixture&)> image;
    std::string result;
  };
  // A partition slot takes 16 bytes from byte 446 on, with the type code at offset 4 and the start
  // LBA at offset 8. Slot 1 thus has its type at byte 466 and its start at byte 470.
  auto slot = [](size_t i, uint8_t type, uint32_t lba) {
    return [=](const Fixture& f) {
      f.mbr().write_at(446 + 16 * i + 4, {type});
      f.mbr().write_at(446 + 16 * i + 8, le32(lba));
    };
  };
  auto same = [](const Fixture&) {};
  // LBA 63 belongs to no captured partition, as the first of them starts at LBA 256. The same
  // start passes with type 0x05, which marks an extended partition. A signature of 0 is reported
  // as not written, not as a wrong value.
  const std::vector<Case> cases{
      {"sound, with its EBR chain", [](DiskInfo&) {}, same, "ok"},
      {"signature not written", [](DiskInfo&) {}, [](const Fixture& f) { f.mbr().write_at(440, le32(0)); },
       prefix + "MBR disk signature 0xdeadbeef was not written"},
      {"no signature recorded", [](DiskInfo& d) { d.mbr_disk_signature.reset(); },
       [](const Fixture& f) { f.mbr().write_at(440, le32(5)); }, "ok"},
      {"no boot signature, after the disk signature",
       [](DiskInfo&) {},
       [](const Fixture& f) {
         f.mbr().write_at(440, le32(0x1234));
         // The boot signature is the byte pair 55 AA, so clearing the second byte is enough to
         // make it absent.
         f.mbr().write_at(510, {0x55, 0x00});
         // This slot would be reported as unclaimed in a valid table. The expected error does not
         // mention it, so slots are not compared without a boot signature.
         f.mbr().write_at(446 + 4, {0x07});
         f.mbr().write_at(446 + 8, le32(63));
       },
       prefix + "MBR disk signature is 0x00001234, expected 0xdeadbeef; no MBR boot signature was written at LBA 0"},
      {"slot that no partition claims", [](DiskInfo&) {}, slot(1, 0x07, 63),
       prefix + "MBR slot 1 starts at LBA 63, which no captured partition claims"},
      {"extended slots are passed over", [](DiskInfo&) {}, slot(1, 0x05, 63), "ok"},
      {"type code", [](DiskInfo& d) { d.partitions[1].partition_type = "0x83"; }, same,
       prefix + "p2 MBR type code is 0x07, expected 0x83"},
  };
  for (const Case& c : cases) {
    Fixture f;
    DiskInfo disk = f.manifest.disks[1];
    c.record(disk);
    c.image(f);
    EXPECT_EQ(check_table(f.mbr_path, disk, f.manifest), c.result) << c.name;
  }
}

}  // namespace
}  // namespace qs
