/*
 * Turns a partition record into the one-byte type that its MBR entry would carry.
 * resolve_mbr_type_code reads the recorded text first, as a hexadecimal number or as a name from
 * the table, and asks the role only when the text is absent or gives nothing. An empty result
 * means that neither source gave a code, and the caller decides what follows.
 */
#include "image/type_codes.h"

#include <array>
#include <string_view>

#include "util/text.h"

namespace qs::image::type_codes {

namespace {

using records::image_records::PartitionRole;

struct NamedCode {
  std::string_view name;
  uint8_t code;
};

// Names are matched whole, ignoring ASCII case, and several spellings share a code.
constexpr std::array<NamedCode, 12> k_named_codes{{
    {"ifs", 0x07},
    {"ntfs", 0x07},
    {"basic", 0x07},
    {"fat32", 0x0B},
    {"fat32 lba", 0x0C},
    {"fat32_lba", 0x0C},
    {"fat32-lba", 0x0C},
    {"recovery", 0x27},
    {"swap", 0x82},
    {"linux swap", 0x82},
    {"linux", 0x83},
    {"linux native", 0x83},
}};

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// One or more hexadecimal digits whose value fits a byte; leading zeros are allowed.
std::optional<uint8_t> parse_hex_byte(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    std::optional<uint8_t> d = hex_digit(c);
    if (!d) return std::nullopt;
    value = value * 16 + *d;
    // Testing after every digit keeps the value small however long the text is: 007 gives 7, while
    // 100 reaches 256 and is refused.
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// A text that names no code falls back to the role, so every road here ends in "none".
std::optional<uint8_t> code_from_text(std::string_view recorded) {
  std::string_view t = util::text::trim(recorded);
  // The prefix commits to a number, so 0x with no digits or a bad one gives nothing without trying
  // the names.
  if (t.starts_with("0x") || t.starts_with("0X")) return parse_hex_byte(t.substr(2));
  // Short texts are read as hexadecimal even without a prefix, so 83 means 0x83, not decimal 83.
  if (t.size() == 1 || t.size() == 2) {
    if (std::optional<uint8_t> code = parse_hex_byte(t)) return code;
  }
  for (const NamedCode& named : k_named_codes) {
    if (util::text::equals_ascii_ci(t, named.name)) return named.code;
  }
  return std::nullopt;
}

uint8_t windows_code(const records::image_records::PartitionInfo& partition) {
  // Without a recorded file system the answer is 0x07.
  const bool fat32 = partition.file_system && util::text::equals_ascii_ci(*partition.file_system, "fat32");
  return fat32 ? 0x0C : 0x07;
}

std::optional<uint8_t> code_from_role(const records::image_records::PartitionInfo& partition) {
  switch (partition.role) {
    case PartitionRole::efi_system: return 0xEF;
    case PartitionRole::microsoft_reserved: return std::nullopt;
    case PartitionRole::windows: return windows_code(partition);
    case PartitionRole::recovery: return 0x27;
    case PartitionRole::linux_root: return 0x83;
    case PartitionRole::linux_boot: return 0x83;
    case PartitionRole::swap: return 0x82;
    case PartitionRole::data: return windows_code(partition);
    case PartitionRole::unknown: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint8_t> resolve_mbr_type_code(
    const records::image_records::PartitionInfo& partition) {
  if (partition.partition_type) {
    if (std::optional<uint8_t> code = code_from_text(*partition.partition_type)) return code;
  }
  return code_from_role(partition);
}

}  // namespace qs::image::type_codes
