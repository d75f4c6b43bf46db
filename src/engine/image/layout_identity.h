// Partition-table read-back: the identity of a disk read from the first sectors of a restored
// disk image: for an MBR disk its disk signature and boot code, for a GPT disk its disk GUID and,
// for every used entry of the partition entry array, the entry's unique GUID, attribute bits and
// name keyed by the entry's first LBA. Everything read is untrusted: a missing or malformed GPT
// header or entry array is no error, only an empty identity; only failed reads fail.
//
// At most three reads (sector 0, sector 1, one entry array of at most 1,024 entries of at most
// 1,024 bytes rounded up to whole sectors). Runs on the calling thread with a reader owned by the
// caller; the functions are otherwise pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "records/image/image_layout.h"

namespace qs::image::layout_identity {

namespace msg {
inline constexpr std::string_view sector_size_too_large = "logical sector size {} is too large to read a partition table";
}  // namespace msg

// Sector sizes above this are refused with an error rather than buffered.
inline constexpr uint64_t k_max_sector_size = 1u << 20;
inline constexpr uint32_t k_max_gpt_entries = 1024;
inline constexpr uint32_t k_min_gpt_entry_size = 128;
inline constexpr uint32_t k_max_gpt_entry_size = 1024;

// The restored image as an array of bytes.
class SectorReader {
 public:
  virtual ~SectorReader() = default;
  // Fills `buffer` with exactly its length starting at byte `offset`; a read that ends early is
  // an `Io` error.
  virtual engine_error::Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> buffer) = 0;
};

struct GptEntryIdentity {
  uint64_t attributes = 0;
  std::string unique_guid;
  std::optional<std::string> name;

  bool operator==(const GptEntryIdentity&) const = default;
};

struct DiskLayoutIdentity {
  std::optional<std::string> disk_guid;
  std::optional<uint32_t> mbr_disk_signature;
  std::optional<std::array<uint8_t, 440>> mbr_bootstrap;
  std::map<uint64_t, GptEntryIdentity> gpt_entries;

  bool operator==(const DiskLayoutIdentity&) const = default;
};

// The fields of the GPT header that locate the entry array.
struct GptHeaderFields {
  bool signature_ok = false;  // the header begins with "EFI PART"
  records::image_records::GuidBytes disk_guid{};
  uint64_t entry_array_lba = 0;
  uint32_t entry_count = 0;
  uint32_t entry_size = 0;
};
// Reads the header fields from sector 1 (88 bytes are needed; a shorter sector has no signature).
GptHeaderFields read_gpt_header(std::span<const uint8_t> sector);

// The byte offset and length of the entry array a header announces for sector size `s`: none when
// the count or size is out of range (0 entries are in range and read nothing) or the offset does
// not fit in 64 bits. The length is rounded up to whole sectors.
struct EntryArrayRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
std::optional<EntryArrayRange> entry_array_range(const GptHeaderFields& header, uint64_t s);

// The canonical text of a GUID held as a 32-bit number, two 16-bit numbers and 8 bytes.
std::string format_guid(uint32_t data1, uint16_t data2, uint16_t data3, const std::array<uint8_t, 8>& data4);

// Reads the identity for sector size `s` and the recorded table kind. A sector size below 512
// gives the empty identity without reading; one above k_max_sector_size is refused.
engine_error::Result<DiskLayoutIdentity> read_disk_layout_identity(
    SectorReader& reader, uint64_t s, records::image_records::PartitionTableKind kind);

}  // namespace qs::image::layout_identity
