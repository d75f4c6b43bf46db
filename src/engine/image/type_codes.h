// MBR type codes: the one-byte partition type that a partition's MBR slot carries, taken from the
// recorded `partition_type` text (a hexadecimal byte or a well-known name) or, where that gives
// nothing, from the partition's role. A text that does not parse is no failure: the role decides.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "records/image/image_layout.h"

namespace qs::image::type_codes {

// The partition's MBR type byte, or none when neither its text nor its role gives one.
std::optional<uint8_t> resolve_mbr_type_code(
    const records::image_records::PartitionInfo& partition);

}  // namespace qs::image::type_codes
