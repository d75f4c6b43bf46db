/*
 * Reads from a disk the identifying data of its partition table. Sector 0 is read first for either
 * kind of table; an MBR disk is answered from it alone, while a GPT disk goes on to the header in
 * the next sector and then to the entry array that header locates. Header fields are bounded by
 * entry_array_range before they size or place a read. A table that fails these checks gives an
 * empty identity, whereas a failed read is an error.
 */
#include "image/layout_identity.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image::layout_identity {

namespace {

using records::image_records::PartitionTableKind;

constexpr uint64_t k_min_sector_size = 512;
constexpr size_t k_boot_code_size = 440;
constexpr size_t k_gpt_header_fields_end = 88;
constexpr size_t k_entry_name_offset = 56;
constexpr size_t k_entry_name_units = 36;

records::image_records::GuidBytes guid_at(std::span<const uint8_t> b, size_t at) {
  records::image_records::GuidBytes g{};
  std::memcpy(g.data(), b.data() + at, g.size());
  return g;
}

// The name of an entry: UTF-16LE units up to the first 0; an unpaired surrogate makes it absent,
// and so does a name of white space only.
std::optional<std::string> entry_name(std::span<const uint8_t> entry) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i < k_entry_name_units; ++i) {
    uint16_t unit = util::bytes::load_le16(entry, k_entry_name_offset + 2 * i);
    if (unit == 0) break;
    units.push_back(unit);
  }
  std::string utf8;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half of a pair carries 10 bits above the 0x10000 base: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600. The extra increment then skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    util::text::append_utf8(utf8, c);
  }
  std::string_view trimmed = util::text::trim(utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Needs at least 444 bytes, which the caller's 512-byte minimum ensures. A zero signature or
// all-zero boot code is left unset, so absent and zero are not told apart.
DiskLayoutIdentity read_mbr_identity(std::span<const uint8_t> sector0) {
  DiskLayoutIdentity identity;
  const uint32_t signature = util::bytes::load_le32(sector0, k_boot_code_size);
  if (signature != 0) identity.mbr_disk_signature = signature;
  const auto code = sector0.first(k_boot_code_size);
  if (std::any_of(code.begin(), code.end(), [](uint8_t b) { return b != 0; })) {
    std::array<uint8_t, k_boot_code_size> copy{};
    std::copy(code.begin(), code.end(), copy.begin());
    identity.mbr_bootstrap = copy;
  }
  return identity;
}

}  // namespace

// The first three fields are laid out low byte first, as GUIDs are stored on disk, so 0x12345678
// becomes 78 56 34 12; data4 keeps its order. Both sources of a GUID can then share one text
// formatter.
std::string format_guid(uint32_t data1, uint16_t data2, uint16_t data3, const std::array<uint8_t, 8>& data4) {
  records::image_records::GuidBytes bytes{
      static_cast<uint8_t>(data1),       static_cast<uint8_t>(data1 >> 8),
      static_cast<uint8_t>(data1 >> 16), static_cast<uint8_t>(data1 >> 24),
      static_cast<uint8_t>(data2),       static_cast<uint8_t>(data2 >> 8),
      static_cast<uint8_t>(data3),       static_cast<uint8_t>(data3 >> 8)};
  std::copy(data4.begin(), data4.end(), bytes.begin() + 8);
  return records::image_records::format_guid_text(bytes);
}

GptHeaderFields read_gpt_header(std::span<const uint8_t> sector) {
  GptHeaderFields header;
  if (sector.size() < k_gpt_header_fields_end) return header;
  header.signature_ok = std::memcmp(sector.data(), "EFI PART", 8) == 0;
  header.disk_guid = guid_at(sector, 56);
  header.entry_array_lba = util::bytes::load_le64(sector, 72);
  header.entry_count = util::bytes::load_le32(sector, 80);
  header.entry_size = util::bytes::load_le32(sector, 84);
  return header;
}

// The count and size limits come first because they bound the product below. The start is a byte
// offset, refused if it overflows 64 bits.
std::optional<EntryArrayRange> entry_array_range(const GptHeaderFields& header, uint64_t s) {
  if (s == 0 || header.entry_count > k_max_gpt_entries || header.entry_size < k_min_gpt_entry_size ||
      header.entry_size > k_max_gpt_entry_size) {
    return std::nullopt;
  }
  EntryArrayRange range;
  if (__builtin_mul_overflow(header.entry_array_lba, s, &range.offset)) return std::nullopt;
  const uint64_t bytes = static_cast<uint64_t>(header.entry_count) * header.entry_size;  // at most 1 MiB
  // Rounded up to whole sectors: 100 entries of 128 bytes are 12800 bytes, which at 4096 bytes a
  // sector become 4 sectors, or 16384 bytes.
  range.length = (bytes / s + (bytes % s != 0 ? 1 : 0)) * s;
  return range;
}

engine_error::Result<DiskLayoutIdentity> read_disk_layout_identity(SectorReader& reader, uint64_t s,
                                                                   PartitionTableKind kind) {
  if (s < k_min_sector_size) return DiskLayoutIdentity{};
  if (s > k_max_sector_size)
    return engine_error::EngineError::message(util::fmt(msg::sector_size_too_large, s));

  std::vector<uint8_t> sector(static_cast<size_t>(s));
  QS_CHECK(reader.read_exact_at(0, sector));
  if (kind == PartitionTableKind::mbr) return read_mbr_identity(sector);
  if (kind != PartitionTableKind::gpt) return DiskLayoutIdentity{};

  // The GPT header is at LBA 1, so its byte offset equals the sector size. The read overwrites
  // sector 0 in the shared buffer, which is no longer needed.
  QS_CHECK(reader.read_exact_at(s, sector));
  const GptHeaderFields header = read_gpt_header(sector);
  if (!header.signature_ok) return DiskLayoutIdentity{};
  const std::optional<EntryArrayRange> range = entry_array_range(header, s);
  if (!range) return DiskLayoutIdentity{};

  DiskLayoutIdentity identity;
  identity.disk_guid = records::image_records::format_guid_text(header.disk_guid);
  // An empty table still has a disk GUID worth returning, and there is no array to read.
  if (header.entry_count == 0) return identity;

  std::vector<uint8_t> array(static_cast<size_t>(range->length));
  QS_CHECK(reader.read_exact_at(range->offset, array));
  const std::span<const uint8_t> bytes(array);
  for (uint64_t i = 0; i < header.entry_count; ++i) {
    const uint64_t at = i * header.entry_size;
    if (at + header.entry_size > bytes.size()) break;
    const std::span<const uint8_t> entry = bytes.subspan(static_cast<size_t>(at), header.entry_size);
    const auto type = entry.first(16);
    // An all-zero type GUID marks an unused slot. Used entries may follow it, so the scan goes on.
    if (std::all_of(type.begin(), type.end(), [](uint8_t b) { return b == 0; })) continue;
    GptEntryIdentity found;
    found.unique_guid = records::image_records::format_guid_text(guid_at(entry, 16));
    found.attributes = util::bytes::load_le64(entry, 48);
    found.name = entry_name(entry);
    // Entries are keyed by their first LBA, not by slot number; if two share a start, the later
    // slot replaces the earlier.
    identity.gpt_entries.insert_or_assign(util::bytes::load_le64(entry, 32), std::move(found));
  }
  return identity;
}

}  // namespace qs::image::layout_identity
