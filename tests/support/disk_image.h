// Raw disk images for the tests of partition-table read-back, restored-table checks and block
// verification: builders of MBR, EBR and GPT sectors from plain values, and a writer of sparse
// image files (the file is sized first; only the written ranges hold data).
//
// `write_disk_image` writes a whole test disk from a recorded layout: the partition table the
// record describes (a protective MBR, GPT header and 128-entry array for "gpt"; four primary
// slots for "mbr", the fourth an extended container with its EBR chain for five or more
// partitions), and the blocks of a capture of every partition filled with bytes derived from
// the partition id and block ordinal; the capture records their hashes.
// Test-only code; it calls the system directly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/image/image_capture.h"
#include "records/image/image_layout.h"

namespace qs::test {

struct MbrSlot {
  uint8_t type = 0;
  uint32_t first_lba = 0;
  uint32_t sectors = 0;
  bool active = false;
};

// Sector 0: boot code filled with `boot_code_fill` (0: none), the disk signature at 440, four
// slots at 446, and 0x55 0xAA at 510 when `boot_signature` is set.
std::vector<uint8_t> mbr_sector(uint64_t sector_size, uint32_t disk_signature, const std::array<MbrSlot, 4>& slots,
                                bool boot_signature = true, uint8_t boot_code_fill = 0xFA);

struct GptEntry {
  records::image_records::GuidBytes type{};
  records::image_records::GuidBytes unique{};
  uint64_t first_lba = 0;
  uint64_t last_lba = 0;
  uint64_t attributes = 0;
  std::u16string name;  // at most 36 units; longer names are cut
};

// Sector 1: "EFI PART", the disk GUID at 56, the entry array's LBA, count and entry size.
std::vector<uint8_t> gpt_header_sector(uint64_t sector_size,
                                       const records::image_records::GuidBytes& disk_guid,
                                       uint64_t entry_array_lba, uint32_t entry_count,
                                       uint32_t entry_size = 128);
// The entry array: `entry_count` entries of `entry_size` bytes, the given ones first.
std::vector<uint8_t> gpt_entry_array(const std::vector<GptEntry>& entries, uint32_t entry_count,
                                     uint32_t entry_size = 128);

// A sparse file of `size` bytes with the given byte ranges written.
class SparseImage {
 public:
  // Creates (or empties) the file and gives it `size` bytes of holes.
  SparseImage(std::filesystem::path path, uint64_t size);
  // An image file that exists already, to patch.
  static SparseImage existing(std::filesystem::path path);
  void write_at(uint64_t offset, const std::vector<uint8_t>& bytes) const;
  void flip_byte(uint64_t offset) const;
  std::vector<uint8_t> read_at(uint64_t offset, size_t length) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SparseImage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The bytes of block `ordinal` of a partition: deterministic and different for every partition and
// ordinal, except that every fifth block (ordinals 3, 8, 13, ...) is all zero and is left as a
// hole of the sparse file.
std::vector<uint8_t> block_bytes(const std::string& partition_id, uint64_t ordinal, uint64_t size);

// Writes the table the record describes and the blocks of a capture of every partition (block
// size `block_size`); returns the captures, sorted as the record lists the partitions.
std::vector<records::image_records::ImagePartitionCapture> write_disk_image(
    const std::filesystem::path& path, const records::image_records::DiskInfo& disk,
    uint64_t block_size);

// The table sectors alone (sectors 0 to the end of the GPT entry array, or sector 0 for MBR).
void write_partition_table(const SparseImage& image, const records::image_records::DiskInfo& disk);

}  // namespace qs::test
