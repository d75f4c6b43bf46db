/*
 * Builds MBR, EBR and GPT sectors in memory and puts them, together with hash-derived partition
 * contents, into a sparse file. The sector builders work on plain values and return byte vectors;
 * file access goes through SparseImage, which keeps just a path and opens the file anew for each
 * read or write. write_disk_image sizes the file, lays the partition table, then walks each
 * partition block by block, storing the non-zero blocks and recording a hash for every block. The
 * same record and block size therefore give the same image and captures on every run.
 */
#include "support/disk_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hashing/blake3.h"
#include "image/mbr.h"
#include "image/raw_layout.h"
#include "image/type_codes.h"

namespace qs::test {

namespace {

using records::image_records::DiskInfo;
using records::image_records::GuidBytes;
using records::image_records::PartitionInfo;

// Low byte first, as both table formats store numbers. The caller keeps `at + 1` inside the
// buffer, since the index is not checked.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Little-endian too: 0x1234ABCD at 440 is stored as CD AB 34 12.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes the descriptor on every way out of the scope, so the throws after a failed system call
// need no cleanup of their own.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// The mode 0600 counts only when `flags` holds O_CREAT. Callers get a usable descriptor or an
// exception, never -1.
int open_or_throw(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

// A GUID derived from a text, for entries the record leaves without one.
GuidBytes derived_guid(const std::string& seed) {
  // The digest is longer than a GUID, so its first bytes are kept. Equal seeds give equal GUIDs.
  hashing::Digest d = hashing::blake3(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  GuidBytes g{};
  std::copy_n(d.begin(), g.size(), g.begin());
  return g;
}

// Offsets are multiples of the logical sector size, so the header lands in LBA 1 and the array
// starts in LBA 2 for 512-byte and 4096-byte sectors alike. With 512-byte sectors the array of 128
// * 128 = 16384 bytes fills LBA 2 to 33.
void write_gpt(const SparseImage& image, const DiskInfo& disk) {
  const uint64_t s = disk.logical_sector_size;
  const uint64_t disk_sectors = disk.size_bytes / s;
  std::array<MbrSlot, 4> protective{};
  // The protective slot covers all sectors after the first: a 64 KiB disk has 128 sectors of 512
  // bytes, so the slot counts 127. The field has 32 bits, hence the cap for larger disks.
  protective[0] = {0xEE, 1, static_cast<uint32_t>(std::min<uint64_t>(disk_sectors - 1, 0xFFFFFFFFu)), false};
  image.write_at(0, mbr_sector(s, 0, protective, true, 0));

  GuidBytes disk_guid = derived_guid(disk.id);
  if (disk.disk_guid) {
    // A recorded GUID that does not parse leaves the derived one in place.
    if (auto parsed = image::raw_layout::parse_guid_text(*disk.disk_guid)) disk_guid = *parsed;
  }
  image.write_at(s, gpt_header_sector(s, disk_guid, 2, 128));

  std::vector<GptEntry> entries;
  for (const PartitionInfo& p : disk.partitions) {
    GptEntry e;
    // The type comes from the record if it parses, else from the partition's role, else from a
    // hash of the id. An all-zero type would mark the entry as unused.
    std::optional<GuidBytes> type =
        p.gpt_type ? image::raw_layout::parse_guid_text(*p.gpt_type) : std::nullopt;
    if (!type) {
      if (auto implied = records::image_records::implied_gpt_type(p.role))
        type = image::raw_layout::parse_guid_text(*implied);
    }
    // The "type:" and "unique:" prefixes give one partition two different seeds.
    e.type = type.value_or(derived_guid("type:" + p.id));
    e.unique = derived_guid("unique:" + p.id);
    if (p.gpt_unique_guid) {
      if (auto parsed = image::raw_layout::parse_guid_text(*p.gpt_unique_guid)) e.unique = *parsed;
    }
    e.first_lba = p.offset_bytes / s;
    // The last LBA is inclusive, hence the - 1: 1 MiB at offset 1 MiB gives LBA 2048 to 4095 with
    // 512-byte sectors.
    e.last_lba = (p.offset_bytes + p.size_bytes - 1) / s;
    e.attributes = p.gpt_attributes.value_or(0);
    if (p.gpt_name) e.name.assign(p.gpt_name->begin(), p.gpt_name->end());
    entries.push_back(e);
  }
  // The position and the count 128 must agree with the 2 and 128 passed to the header above.
  image.write_at(2 * s, gpt_entry_array(entries, 128));
}

// `relative_to` is the sector the start is counted from: 0 for a primary slot, the EBR's own
// sector for a logical partition. Without a resolvable type code the slot gets 0x07.
MbrSlot slot_of(const PartitionInfo& p, uint64_t s, uint64_t relative_to) {
  MbrSlot slot;
  slot.type = image::type_codes::resolve_mbr_type_code(p).value_or(0x07);
  slot.first_lba = static_cast<uint32_t>(p.offset_bytes / s - relative_to);
  slot.sectors = static_cast<uint32_t>(p.size_bytes / s);
  slot.active = p.required_for_boot;
  return slot;
}

void write_mbr(const SparseImage& image, const DiskInfo& disk) {
  const uint64_t s = disk.logical_sector_size;
  const std::vector<const PartitionInfo*> order = image::mbr::order_mbr_partitions(disk);
  std::array<MbrSlot, 4> slots{};
  // Up to four partitions fit into the slots directly. From five on, the fourth slot is needed for
  // the container, so three stay primary and the rest become logical.
  const size_t primaries = order.size() <= 4 ? order.size() : 3;
  for (size_t i = 0; i < primaries; ++i) slots[i] = slot_of(*order[i], s, 0);
  if (order.size() >= 5) {
    // The container runs from the first EBR to the last sector of the last logical partition;
    // each EBR holds its partition (relative to the EBR) and the link to the next EBR (relative
    // to the container).
    const uint64_t container = order[3]->offset_bytes / s - 1;
    uint64_t last = 0;
    // Takes the largest end of all logical partitions, whichever of them comes last in the order.
    for (size_t i = 3; i < order.size(); ++i) last = std::max(last, (order[i]->offset_bytes + order[i]->size_bytes) / s - 1);
    // With logical partitions at sector 64 (10 sectors) and 80 (20 sectors), the container starts
    // at 63, the last sector is 99 and the length is 37.
    slots[3] = {0x0F, static_cast<uint32_t>(container), static_cast<uint32_t>(last - container + 1), false};
    for (size_t i = 3; i < order.size(); ++i) {
      // Each EBR sits in the sector right before its partition, so the layout must leave that
      // sector free.
      const uint64_t ebr = order[i]->offset_bytes / s - 1;
      std::array<MbrSlot, 4> links{};
      links[0] = slot_of(*order[i], s, ebr);
      if (i + 1 < order.size()) {
        const uint64_t next_ebr = order[i + 1]->offset_bytes / s - 1;
        // The link's length counts the next EBR and its partition. In the example above it starts
        // at 79 - 63 = 16 and has 21 sectors. The last EBR keeps this slot empty, which ends the
        // chain.
        links[1] = {0x05, static_cast<uint32_t>(next_ebr - container),
                    static_cast<uint32_t>(order[i + 1]->size_bytes / s + 1), false};
      }
      image.write_at(ebr * s, mbr_sector(s, 0, links, true, 0));
    }
  }
  image.write_at(0, mbr_sector(s, disk.mbr_disk_signature.value_or(0), slots));
}

}  // namespace

std::vector<uint8_t> mbr_sector(uint64_t sector_size, uint32_t disk_signature, const std::array<MbrSlot, 4>& slots,
                                bool boot_signature, uint8_t boot_code_fill) {
  // The fixed offsets below need a sector of at least 512 bytes; in a larger one the rest stays
  // zero.
  std::vector<uint8_t> b(static_cast<size_t>(sector_size), 0);
  std::fill_n(b.begin(), 440, boot_code_fill);
  put32(b, 440, disk_signature);
  for (size_t i = 0; i < 4; ++i) {
    // Slots of 16 bytes start at 446, 462, 478 and 494; the last one ends at 510, where the
    // signature begins.
    const size_t at = 446 + 16 * i;
    b[at] = slots[i].active ? 0x80 : 0x00;
    b[at + 4] = slots[i].type;
    put32(b, at + 8, slots[i].first_lba);
    put32(b, at + 12, slots[i].sectors);
  }
  if (boot_signature) {
    b[510] = 0x55;
    b[511] = 0xAA;
  }
  return b;
}

std::vector<uint8_t> gpt_header_sector(uint64_t sector_size, const GuidBytes& disk_guid, uint64_t entry_array_lba,
                                       uint32_t entry_count, uint32_t entry_size) {
  std::vector<uint8_t> b(static_cast<size_t>(sector_size), 0);
  std::memcpy(b.data(), "EFI PART", 8);
  put32(b, 8, 0x00010000);  // revision 1.0
  put32(b, 12, 92);         // header size
  put64(b, 24, 1);          // this header's LBA
  std::copy(disk_guid.begin(), disk_guid.end(), b.begin() + 56);
  put64(b, 72, entry_array_lba);
  put32(b, 80, entry_count);
  put32(b, 84, entry_size);
  return b;
}

std::vector<uint8_t> gpt_entry_array(const std::vector<GptEntry>& entries, uint32_t entry_count, uint32_t entry_size) {
  std::vector<uint8_t> b(static_cast<size_t>(entry_count) * entry_size, 0);
  // Entries beyond `entry_count` are dropped. Slots without an entry stay zero, which marks them
  // as unused.
  for (size_t i = 0; i < entries.size() && i < entry_count; ++i) {
    const size_t at = i * entry_size;
    const GptEntry& e = entries[i];
    std::copy(e.type.begin(), e.type.end(), b.begin() + at);
    std::copy(e.unique.begin(), e.unique.end(), b.begin() + at + 16);
    put64(b, at + 32, e.first_lba);
    put64(b, at + 40, e.last_lba);
    put64(b, at + 48, e.attributes);
    // The name field holds 36 units of two bytes from 56 to the end of a 128-byte entry; a shorter
    // name is followed by zeros.
    for (size_t u = 0; u < e.name.size() && u < 36; ++u) put16(b, at + 56 + 2 * u, e.name[u]);
  }
  return b;
}

SparseImage::SparseImage(std::filesystem::path path, uint64_t size) : path_(std::move(path)) {
  // O_TRUNC drops old contents before the file is sized, so whatever is not written later reads as
  // zero.
  FileCloser f{open_or_throw(path_, O_RDWR | O_CREAT | O_TRUNC)};
  if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path_.string());
}

// Does not touch the file; a missing one shows up as an exception at the first read or write.
SparseImage SparseImage::existing(std::filesystem::path path) { return SparseImage(std::move(path)); }

void SparseImage::write_at(uint64_t offset, const std::vector<uint8_t>& bytes) const {
  FileCloser f{open_or_throw(path_, O_WRONLY)};
  // A short write counts as a failure and is not resumed.
  if (::pwrite(f.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write " + path_.string());
  }
}

std::vector<uint8_t> SparseImage::read_at(uint64_t offset, size_t length) const {
  FileCloser f{open_or_throw(path_, O_RDONLY)};
  std::vector<uint8_t> bytes(length);
  // A range that runs past the end of the file yields fewer bytes and throws.
  if (::pread(f.fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
    throw std::runtime_error("cannot read " + path_.string());
  }
  return bytes;
}

// Inverting all eight bits changes the byte whatever its value, and a second call restores it.
void SparseImage::flip_byte(uint64_t offset) const {
  std::vector<uint8_t> byte = read_at(offset, 1);
  byte[0] ^= 0xFF;
  write_at(offset, byte);
}

std::vector<uint8_t> block_bytes(const std::string& partition_id, uint64_t ordinal, uint64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  if (ordinal % 5 == 3) return bytes;
  hashing::Blake3Hasher hasher;
  // The "#" keeps id and ordinal apart: "p1" with 11 and "p11" with 1 give different seeds.
  hasher.update(partition_id + "#" + std::to_string(ordinal));
  hashing::Digest seed = hasher.finalize();
  // Repeats the 32-byte seed, adding one more to each byte per repetition, so byte 32 is byte 0
  // plus 1 (modulo 256). The pattern starts over after 256 repetitions, or 8192 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed[i % seed.size()] + i / seed.size());
  return bytes;
}

// Any other table kind writes nothing and leaves the start of the image as a hole.
void write_partition_table(const SparseImage& image, const DiskInfo& disk) {
  if (disk.partition_table == records::image_records::PartitionTableKind::gpt)
    write_gpt(image, disk);
  if (disk.partition_table == records::image_records::PartitionTableKind::mbr)
    write_mbr(image, disk);
}

std::vector<records::image_records::ImagePartitionCapture> write_disk_image(
    const std::filesystem::path& path, const DiskInfo& disk, uint64_t block_size) {
  SparseImage image(path, disk.size_bytes);
  write_partition_table(image, disk);
  std::vector<records::image_records::ImagePartitionCapture> captures;
  for (const PartitionInfo& p : disk.partitions) {
    records::image_records::ImagePartitionCapture capture;
    capture.partition_id = p.id;
    capture.disk_id = disk.id;
    capture.role = p.role;
    capture.size_bytes = p.size_bytes;
    capture.block_size_bytes = block_size;
    // The last block may be short: 16896 bytes in blocks of 4096 give ordinals 0 to 4, the last of
    // 512 bytes.
    for (uint64_t ordinal = 0; ordinal * block_size < p.size_bytes; ++ordinal) {
      const uint64_t offset = ordinal * block_size;
      const uint64_t size = std::min(block_size, p.size_bytes - offset);
      std::vector<uint8_t> bytes = block_bytes(p.id, ordinal, size);
      // Skipping an all-zero block keeps it a hole; its hash is still recorded below.
      if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) {
        image.write_at(p.offset_bytes + offset, bytes);
      }
      // The recorded offset counts from the start of the partition, while the write above adds the
      // partition's place on the disk.
      capture.blocks.push_back({ordinal, offset, size, hashing::blake3_hex(bytes)});
    }
    captures.push_back(std::move(capture));
  }
  return captures;
}

}  // namespace qs::test
