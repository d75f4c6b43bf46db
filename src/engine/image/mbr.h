// The rules that decide whether a recorded MBR layout could be rebuilt with its chain of extended
// boot records (EBRs): whole sectors, 32-bit sector addresses, a type byte for every entry, no
// overlaps, and, for five or more partitions, an extended container with room for every EBR
// link. The check returns reason sentences (empty: the table can be rebuilt) and never fails.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/image/image_layout.h"

namespace qs::image::mbr {

namespace msg {
inline constexpr std::string_view too_small = "{} is too small to hold an MBR.";
inline constexpr std::string_view not_aligned =
    "{} is not aligned to the {}-byte logical sector; raw MBR restore cannot recreate it safely.";
inline constexpr std::string_view outside = "{} lies outside the MBR addressable range for {}.";
inline constexpr std::string_view exceeds_32_bit = "{} exceeds the 32-bit LBA fields available in an MBR entry.";
inline constexpr std::string_view no_type_code = "{} has no raw MBR type code and no safe role default.";
inline constexpr std::string_view boot_in_logical_chain =
    "{} boot partition would be placed in the logical MBR chain; Quorrelstone requires the bootable MBR partition in a primary slot.";
inline constexpr std::string_view ebr_at_lba_0 = "{} cannot reserve an EBR sector at LBA 0.";
inline constexpr std::string_view container_exceeds_32_bit =
    "{} extended MBR container exceeds the 32-bit LBA fields available in MBR.";
inline constexpr std::string_view link_exceeds_32_bit = "{} next EBR link exceeds the 32-bit LBA fields available in MBR.";
inline constexpr std::string_view no_ebr_sector = "{} has no free sector before it for an extended MBR boot record.";
}  // namespace msg

// The reasons, in the order of the rules, why an MBR with its EBR chain could not be rebuilt.
std::vector<std::string> check_mbr_layout(const records::image_records::DiskInfo& disk);

// The disk's partitions in layout order: by offset, then number (absent first), then id byte by
// byte; stable. Pointers into `disk`.
std::vector<const records::image_records::PartitionInfo*> order_mbr_partitions(
    const records::image_records::DiskInfo& disk);

}  // namespace qs::image::mbr
