/*
 * Reads the partition table back out of a restored raw disk image and holds it against the
 * recorded layout. The entry point at the end first drops disks whose table cannot be compared,
 * then opens the image once and has the layout reader fetch the disk's identity through that
 * handle. The GPT or MBR check follows on the same handle. Both append to one list of mismatches
 * and still return success, so differences pile up while a failed read ends the run at once; the
 * entry point turns a non-empty list into the error.
 */
#include "verify_image/partition_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "image/raw_layout.h"
#include "image/type_codes.h"
#include "util/bytes.h"
#include "util/text.h"
#include "util/format.h"
#include "verify_image_blocks/verify_image_blocks.h"

namespace qs::verify_image::partition_table {

namespace {

using records::image_records::DiskInfo;
using records::image_records::GuidBytes;
using records::image_records::PartitionInfo;
using records::image_records::PartitionTableKind;

// Below this a sector cannot hold the MBR boot signature (bytes 510 and 511); the layout reader
// reads nothing from such a disk either, so its table is not checked.
constexpr uint64_t k_min_sector_size = 512;
// Four slots of 16 bytes from 446 end at 446 + 64 = 510, exactly where the boot signature starts.
constexpr size_t k_mbr_slots_offset = 446;
constexpr size_t k_mbr_slot_size = 16;

// Copies the bytes in stored order without a bounds check, so the caller must pass a span that
// reaches past `at` by a whole GUID.
GuidBytes guid_at(std::span<const uint8_t> b, size_t at) {
  GuidBytes g{};
  std::memcpy(g.data(), b.data() + at, g.size());
  return g;
}

// "0x" and the lowercase digits without leading zeros.
std::string hex_short(uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char out[24];
  std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(v));
  return out;
}
// "0x" and exactly `digits` lowercase digits.
std::string hex_padded(uint64_t v, int digits) {
  // The width pads with zeros on the left: type 0x7 with 2 digits prints as 0x07.
  char out[24];
  std::snprintf(out, sizeof out, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return out;
}

// Divides by the sector size, so `s` must not be 0; the entry point returns before any call with
// such a disk. Offset 1048576 with 512-byte sectors gives LBA 2048.
uint64_t first_lba(const PartitionInfo& p, uint64_t s) { return p.offset_bytes / s; }
// The sector holding the partition's last byte, inclusive as in a GPT entry: offset 1048576 and
// size 1048576 end at byte 2097151, which is LBA 4095 with 512-byte sectors.
uint64_t last_lba(const PartitionInfo& p, uint64_t s) {
  uint64_t last_byte = 0;
  // With size 0 the subtraction below would wrap to the largest 64-bit value, so an empty
  // partition ends where it starts.
  if (p.size_bytes == 0) return p.offset_bytes / s;
  if (__builtin_add_overflow(p.offset_bytes, p.size_bytes - 1, &last_byte)) last_byte = UINT64_MAX;
  return last_byte / s;
}

engine_error::Result<std::vector<uint8_t>> read_sector(const platform::Fd& image, uint64_t s,
                                                       uint64_t lba) {
  // The size comes from the disk record, so it is capped before it decides an allocation. The cap
  // also keeps `lba * s` from overflowing for the LBAs 0 and 1 that are asked for.
  if (s > image::layout_identity::k_max_sector_size) {
    return engine_error::EngineError::message(
        util::fmt(image::layout_identity::msg::sector_size_too_large, s));
  }
  std::vector<uint8_t> sector(static_cast<size_t>(s));
  QS_CHECK(read_image_range(image, lba * s, sector));
  return sector;
}

// One used GPT entry as found in the image. Its start LBA is missing here because it is the key of
// the map that holds it.
struct RestoredEntry {
  GuidBytes type{};
  GuidBytes unique{};
  uint64_t last_lba = 0;
  uint64_t attributes = 0;
};

// The type GUID a partition must carry: its recorded `gpt_type` when that converts, else the one
// its role implies; none for an unknown role without a usable `gpt_type`.
std::optional<GuidBytes> expected_type(const PartitionInfo& p) {
  if (p.gpt_type) {
    if (std::optional<GuidBytes> recorded = image::raw_layout::parse_guid_text(*p.gpt_type))
      return recorded;
  }
  if (std::optional<std::string_view> implied = records::image_records::implied_gpt_type(p.role)) {
    return image::raw_layout::parse_guid_text(*implied);
  }
  return std::nullopt;
}

}  // namespace

// Sector reads, the entry array read and the layout reader's adapter all come through here, so a
// short image gives the same error on each path.
engine_error::Result<void> read_image_range(const platform::Fd& fd, uint64_t offset,
                                            std::span<uint8_t> buffer) {
  return verify_image_blocks::read_exact_at(fd, buffer, offset);
}

engine_error::Result<void> ImageRangeReader::read_exact_at(uint64_t offset,
                                                           std::span<uint8_t> buffer) {
  return read_image_range(fd_, offset, buffer);
}

// Goes from the captured partitions to the table. An unusable header or array ends the comparison
// early with success, because the mismatch already recorded is what makes the caller fail.
engine_error::Result<void> check_restored_gpt(
    const platform::Fd& image, const DiskInfo& disk,
    const std::vector<const PartitionInfo*>& selected,
    const image::layout_identity::DiskLayoutIdentity& identity,
    std::vector<std::string>& mismatches) {
  const uint64_t s = disk.logical_sector_size;
  const std::vector<uint8_t> header_sector = QS_TRY(read_sector(image, s, 1));
  const image::layout_identity::GptHeaderFields header =
      image::layout_identity::read_gpt_header(header_sector);
  if (!header.signature_ok) {
    mismatches.emplace_back(msg::no_gpt_header);
    return engine_error::success();
  }
  // Compared only when the capture recorded a GUID, and without regard to letter case, since both
  // sides are text.
  if (disk.disk_guid) {
    if (!identity.disk_guid) {
      mismatches.push_back(util::fmt(msg::disk_guid_not_written, *disk.disk_guid));
    } else if (!util::text::equals_ascii_ci(*identity.disk_guid, *disk.disk_guid)) {
      mismatches.push_back(util::fmt(msg::disk_guid_differs, *identity.disk_guid, *disk.disk_guid));
    }
  }
  // An array whose position does not fit in 64 bits is out of range like a bad count or size.
  const std::optional<image::layout_identity::EntryArrayRange> range =
      image::layout_identity::entry_array_range(header, s);
  if (header.entry_count == 0 || !range) {
    mismatches.emplace_back(msg::entry_geometry);
    return engine_error::success();
  }
  std::vector<uint8_t> array(static_cast<size_t>(range->length));
  QS_CHECK(read_image_range(image, range->offset, array));

  // Keyed by start LBA, so a partition is matched by where it lies and its slot number in the
  // array does not matter.
  std::map<uint64_t, RestoredEntry> entries;
  const std::span<const uint8_t> bytes(array);
  for (uint64_t i = 0; i < header.entry_count; ++i) {
    // The stride is the header's own entry size: with 128-byte entries, entry 3 starts at byte
    // 384.
    const std::span<const uint8_t> entry = bytes.subspan(static_cast<size_t>(i * header.entry_size), header.entry_size);
    RestoredEntry restored;
    restored.type = guid_at(entry, 0);
    // An all-zero type GUID marks an unused entry; kept, it would enter the map under whatever
    // start its bytes hold.
    if (restored.type == GuidBytes{}) continue;
    restored.unique = guid_at(entry, 16);
    restored.last_lba = util::bytes::load_le64(entry, 40);
    restored.attributes = util::bytes::load_le64(entry, 48);
    // When two used entries share a start LBA, the later one in the array replaces the earlier.
    entries.insert_or_assign(util::bytes::load_le64(entry, 32), restored);
  }

  for (const PartitionInfo* p : selected) {
    const uint64_t start = first_lba(*p, s);
    auto found = entries.find(start);
    // Without an entry there is nothing to compare the end, type, GUID or attributes with, so one
    // mismatch stands for them all.
    if (found == entries.end()) {
      mismatches.push_back(util::fmt(msg::no_gpt_entry, p->id, start));
      continue;
    }
    const RestoredEntry& entry = found->second;
    const uint64_t end = last_lba(*p, s);
    if (entry.last_lba != end)
      mismatches.push_back(util::fmt(msg::gpt_end_differs, p->id, entry.last_lba, end));
    // A partition with no type to expect is itself a mismatch, so it cannot pass unchecked.
    if (std::optional<GuidBytes> type = expected_type(*p)) {
      if (entry.type != *type) mismatches.push_back(util::fmt(msg::type_differs, p->id));
    } else {
      mismatches.push_back(util::fmt(msg::no_expected_type, p->id));
    }
    if (p->gpt_unique_guid) {
      const std::string restored_guid = records::image_records::format_guid_text(entry.unique);
      if (!util::text::equals_ascii_ci(restored_guid, *p->gpt_unique_guid)) {
        mismatches.push_back(
            util::fmt(msg::unique_guid_differs, p->id, restored_guid, *p->gpt_unique_guid));
      }
    }
    if (p->gpt_attributes && *p->gpt_attributes != entry.attributes) {
      mismatches.push_back(util::fmt(msg::attributes_differ, p->id, hex_short(entry.attributes),
                                     hex_short(*p->gpt_attributes)));
    }
  }
  return engine_error::success();
}

// Goes the other way from the GPT check, from the slots in the image to the recorded partitions.
// The disk signature is compared before the boot signature is tested, so one run can report both.
engine_error::Result<void> check_restored_mbr(
    const platform::Fd& image, const DiskInfo& disk,
    const image::layout_identity::DiskLayoutIdentity& identity,
    std::vector<std::string>& mismatches) {
  const uint64_t s = disk.logical_sector_size;
  if (disk.mbr_disk_signature) {
    if (!identity.mbr_disk_signature) {
      mismatches.push_back(
          util::fmt(msg::signature_not_written, hex_padded(*disk.mbr_disk_signature, 8)));
    } else if (*identity.mbr_disk_signature != *disk.mbr_disk_signature) {
      mismatches.push_back(util::fmt(msg::signature_differs,
                                     hex_padded(*identity.mbr_disk_signature, 8),
                                     hex_padded(*disk.mbr_disk_signature, 8)));
    }
  }
  const std::vector<uint8_t> sector = QS_TRY(read_sector(image, s, 0));
  // The size test must stay first, as it guarantees that bytes 510 and 511 exist.
  if (sector.size() < k_min_sector_size || sector[510] != 0x55 || sector[511] != 0xAA) {
    mismatches.emplace_back(msg::no_boot_signature);
    return engine_error::success();
  }

  // Built from every recorded partition of the disk, captured or not, so a slot counts as claimed
  // as soon as the record has a partition at its start.
  std::map<uint64_t, const PartitionInfo*> by_start;
  for (const PartitionInfo& p : disk.partitions) by_start.insert_or_assign(first_lba(p, s), &p);

  for (size_t slot = 0; slot < 4; ++slot) {
    const size_t at = k_mbr_slots_offset + slot * k_mbr_slot_size;
    const uint8_t type = sector[at + 4];
    // The chain inside an extended partition is not followed, so logical partitions are not
    // compared.
    if (type == 0x00 || type == 0x05 || type == 0x0F || type == 0x85) continue;  // empty or extended
    const uint32_t start = util::bytes::load_le32(sector, at + 8);
    auto found = by_start.find(start);
    if (found == by_start.end()) {
      mismatches.push_back(util::fmt(msg::slot_unclaimed, slot, start));
      continue;
    }
    // With no code resolved for the partition the type is left uncompared, unlike the GPT check,
    // which reports a missing expectation.
    const std::optional<uint8_t> expected =
        image::type_codes::resolve_mbr_type_code(*found->second);
    if (expected && *expected != type) {
      mismatches.push_back(util::fmt(msg::type_code_differs, found->second->id, hex_padded(type, 2),
                                     hex_padded(*expected, 2)));
    }
  }
  return engine_error::success();
}

engine_error::Result<void> verify_restored_partition_table(
    const std::filesystem::path& image_path, const DiskInfo& disk,
    const std::vector<const records::image_records::ImagePartitionCapture*>& captured) {
  const uint64_t s = disk.logical_sector_size;
  // Must come before anything that divides by the sector size.
  if (s == 0 || disk.partition_table == PartitionTableKind::unknown) return engine_error::success();
  if (!image::raw_layout::check_partition_table_metadata(disk).empty())
    return engine_error::success();
  if (s < k_min_sector_size) return engine_error::success();

  // Holds views into the capture records, which the caller keeps alive during the call.
  std::set<std::string_view> captured_ids;
  for (const records::image_records::ImagePartitionCapture* capture : captured)
    captured_ids.insert(capture->partition_id);
  // Follows the order of the disk record, which therefore sets the order of the GPT mismatches.
  std::vector<const PartitionInfo*> selected;
  for (const PartitionInfo& p : disk.partitions) {
    if (captured_ids.contains(p.id)) selected.push_back(&p);
  }

  // The reader below keeps a reference to this handle, so the handle has to outlive it.
  const platform::Fd image = QS_TRY(platform::open_regular_file(image_path, platform::FollowLinks::yes));
  ImageRangeReader reader(image);
  const image::layout_identity::DiskLayoutIdentity identity =
      QS_TRY(image::layout_identity::read_disk_layout_identity(reader, s, disk.partition_table));

  std::vector<std::string> mismatches;
  // Unknown tables have already returned, so whatever is not GPT takes the MBR path.
  if (disk.partition_table == PartitionTableKind::gpt) {
    QS_CHECK(check_restored_gpt(image, disk, selected, identity, mismatches));
  } else {
    QS_CHECK(check_restored_mbr(image, disk, identity, mismatches));
  }
  if (mismatches.empty()) return engine_error::success();
  std::string joined;
  for (size_t i = 0; i < mismatches.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += mismatches[i];
  }
  return engine_error::EngineError::message(util::fmt(msg::table_mismatch, disk.id, joined));
}

}  // namespace qs::verify_image::partition_table
