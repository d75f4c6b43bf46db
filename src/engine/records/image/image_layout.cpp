/*
 * Ties the disk layout records and their enumerations to JSON, and converts and compares GUID
 * text. The static tables come first; the readers and the name functions all work from them, so a
 * spelling is kept in one place for each enumeration. The GUID half goes both ways between on-disk
 * bytes and text: parsing is lenient, while is_guid_text accepts just the plain 36-character form.
 * expected_gpt_type joins the halves by trusting a recorded type only if it passes that strict
 * check, and otherwise falling back to the partition's role.
 */
#include "records/image/image_layout.h"

#include <cstdio>

#include "util/bytes.h"
#include "util/text.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

// An enumeration is declared in two lists: the first turns words into values for reading, the
// second turns values into words for writing. A new enumerator needs an entry in both, or it can
// be read but not written, or the reverse.
const json::EnumDef<PartitionTableKind>& json_enum_def(const PartitionTableKind*) {
  using K = PartitionTableKind;
  static const json::EnumDef<K> def{
      "PartitionTableKind",
      {{"gpt", K::gpt}, {"mbr", K::mbr}, {"unknown", K::unknown}},
      {{K::gpt, "gpt"}, {K::mbr, "mbr"}, {K::unknown, "unknown"}}};
  return def;
}

const json::EnumDef<PartitionRole>& json_enum_def(const PartitionRole*) {
  using R = PartitionRole;
  // These words are stored in documents, so changing one stops older layouts from being read. They
  // also supply the list of known words in the error from match_partition_role_name.
  static const json::EnumDef<R> def{
      "PartitionRole",
      {{"efi_system", R::efi_system},
       {"microsoft_reserved", R::microsoft_reserved},
       {"windows", R::windows},
       {"recovery", R::recovery},
       {"linux_root", R::linux_root},
       {"linux_boot", R::linux_boot},
       {"swap", R::swap},
       {"data", R::data},
       {"unknown", R::unknown}},
      {{R::efi_system, "efi_system"},
       {R::microsoft_reserved, "microsoft_reserved"},
       {R::windows, "windows"},
       {R::recovery, "recovery"},
       {R::linux_root, "linux_root"},
       {R::linux_boot, "linux_boot"},
       {R::swap, "swap"},
       {R::data, "data"},
       {R::unknown, "unknown"}}};
  return def;
}

const json::EnumDef<RecoveryKeyAvailability>& json_enum_def(const RecoveryKeyAvailability*) {
  using A = RecoveryKeyAvailability;
  static const json::EnumDef<A> def{
      "RecoveryKeyAvailability",
      {{"recovery_password_protector_present", A::recovery_password_protector_present},
       {"no_recovery_password_protector", A::no_recovery_password_protector},
       {"unknown", A::unknown}},
      {{A::recovery_password_protector_present, "recovery_password_protector_present"},
       {A::no_recovery_password_protector, "no_recovery_password_protector"},
       {A::unknown, "unknown"}}};
  return def;
}

// The three "none" fields in the middle may end a positional array early; the status texts and
// the protector flag may not.
const json::RecordDef<BitLockerVolumeInfo>& json_record_def(const BitLockerVolumeInfo*) {
  using B = BitLockerVolumeInfo;
  // The tenth entry, `has_recovery_password_protector`, is the last required one, so an accepted
  // positional array has at least ten of the eleven elements; only `recovery_key_availability` can
  // be absent from its end.
  static const json::RecordDef<B> def{"BitLockerVolumeInfo", Strictness::lenient, {
      field<&B::mount_point>("mount_point", Presence::required),
      field<&B::volume_type>("volume_type", Presence::required),
      field<&B::volume_status>("volume_status", Presence::required),
      field<&B::lock_status>("lock_status", Presence::required),
      field<&B::protection_status>("protection_status", Presence::required),
      field<&B::encryption_percentage>("encryption_percentage", Presence::defaulted_optional),
      field<&B::encryption_method>("encryption_method", Presence::defaulted_optional),
      field<&B::auto_unlock_enabled>("auto_unlock_enabled", Presence::defaulted_optional),
      field<&B::protector_types>("protector_types", Presence::defaulted),
      field<&B::has_recovery_password_protector>("has_recovery_password_protector",
                                                 Presence::required),
      field<&B::recovery_key_availability>("recovery_key_availability", Presence::defaulted),
  }};
  return def;
}

// `volume` and `file_system` may be left out as keys but must stand as elements (null for
// none); the other optional fields may also end a positional array early.
const json::RecordDef<PartitionInfo>& json_record_def(const PartitionInfo*) {
  using P = PartitionInfo;
  // `required_for_boot` is the twelfth entry and the last that must stand, so a positional
  // partition has 12 to 16 elements. Fields added later belong at the end with a defaulted
  // presence, so that shorter arrays stay readable.
  static const json::RecordDef<P> def{"PartitionInfo", Strictness::lenient, {
      field<&P::id>("id", Presence::required),
      field<&P::disk_id>("disk_id", Presence::required),
      field<&P::number>("number", Presence::defaulted_optional),
      field<&P::name>("name", Presence::required),
      field<&P::volume>("volume", Presence::optional),
      field<&P::file_system>("file_system", Presence::optional),
      field<&P::gpt_type>("gpt_type", Presence::defaulted_optional),
      field<&P::partition_type>("partition_type", Presence::defaulted_optional),
      field<&P::role>("role", Presence::required),
      field<&P::offset_bytes>("offset_bytes", Presence::required),
      field<&P::size_bytes>("size_bytes", Presence::required),
      field<&P::required_for_boot>("required_for_boot", Presence::required),
      field<&P::bitlocker>("bitlocker", Presence::defaulted_optional),
      field<&P::gpt_unique_guid>("gpt_unique_guid", Presence::defaulted_optional),
      field<&P::gpt_attributes>("gpt_attributes", Presence::defaulted_optional),
      field<&P::gpt_name>("gpt_name", Presence::defaulted_optional),
  }};
  return def;
}

const json::RecordDef<DiskInfo>& json_record_def(const DiskInfo*) {
  using D = DiskInfo;
  // `partitions` is the seventh entry and the last required one, so a positional disk has at least
  // seven elements and may omit just the three identity fields after it. Each partition is read
  // through the PartitionInfo declaration above.
  static const json::RecordDef<D> def{"DiskInfo", Strictness::lenient, {
      field<&D::id>("id", Presence::required),
      field<&D::number>("number", Presence::defaulted_optional),
      field<&D::name>("name", Presence::required),
      field<&D::partition_table>("partition_table", Presence::defaulted),
      field<&D::size_bytes>("size_bytes", Presence::required),
      field<&D::logical_sector_size>("logical_sector_size", Presence::defaulted),
      field<&D::partitions>("partitions", Presence::required),
      field<&D::disk_guid>("disk_guid", Presence::defaulted_optional),
      field<&D::mbr_disk_signature>("mbr_disk_signature", Presence::defaulted_optional),
      field<&D::mbr_bootstrap_base64>("mbr_bootstrap_base64", Presence::defaulted_optional),
  }};
  return def;
}

// The typed null pointer only picks the overload of json_enum_def and is never dereferenced. The
// view returned refers to text outside this function, so nothing is allocated here.
std::string_view partition_table_kind_name(PartitionTableKind kind) {
  return json_enum_def(static_cast<const PartitionTableKind*>(nullptr)).word(kind);
}

std::string_view partition_role_name(PartitionRole role) {
  return json_enum_def(static_cast<const PartitionRole*>(nullptr)).word(role);
}

// Uses the same table as the JSON reader, so both accept the same words. The match is by exact
// case: "swap" gives PartitionRole::swap, while "Swap" gives the error.
engine_error::Result<PartitionRole> match_partition_role_name(std::string_view text) {
  const auto& def = json_enum_def(static_cast<const PartitionRole*>(nullptr));
  // find returns a null pointer for an unknown word; a hit points into the static table and is
  // copied out.
  if (const PartitionRole* role = def.find(text)) return *role;
  return engine_error::EngineError::json(
      engine_error::JsonError{json::unknown_variant_message(text, def.spellings), 0, 0});
}

engine_error::Result<DiskInfo> deserialize_disk_info(json::Reader& r) {
  return json::read_one<DiskInfo>(r);
}
engine_error::Result<PartitionInfo> deserialize_partition_info(json::Reader& r) {
  return json::read_one<PartitionInfo>(r);
}
engine_error::Result<BitLockerVolumeInfo> deserialize_bitlocker_volume_info(json::Reader& r) {
  return json::read_one<BitLockerVolumeInfo>(r);
}
engine_error::Result<PartitionTableKind> deserialize_partition_table_kind(json::Reader& r) {
  return json::read_one<PartitionTableKind>(r);
}
engine_error::Result<PartitionRole> deserialize_partition_role(json::Reader& r) {
  return json::read_one<PartitionRole>(r);
}
engine_error::Result<RecoveryKeyAvailability> deserialize_recovery_key_availability(
    json::Reader& r) {
  return json::read_one<RecoveryKeyAvailability>(r);
}
// Wrapping the type in std::optional is what lets the reader take `null`; the plain reader above
// has no such case.
engine_error::Result<std::optional<PartitionTableKind>> deserialize_option_partition_table_kind(
    json::Reader& r) {
  return json::read_one<std::optional<PartitionTableKind>>(r);
}
engine_error::Result<std::optional<PartitionRole>> deserialize_option_partition_role(
    json::Reader& r) {
  return json::read_one<std::optional<PartitionRole>>(r);
}
engine_error::Result<std::optional<BitLockerVolumeInfo>> deserialize_option_bitlocker_volume_info(
    json::Reader& r) {
  return json::read_one<std::optional<BitLockerVolumeInfo>>(r);
}

// ---------------------------------------------------------------- GUID text

namespace {

// 32 digits and 4 hyphens.
constexpr size_t k_guid_text_length = 36;

// Zero-based places of the hyphens in 8-4-4-4-12 text: 8, then 8+1+4 = 13, 18 and 23. The last
// group fills 24 to 35.
bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Plain comparisons keep the test independent of the locale and well defined for negative char
// values, unlike the C library's isxdigit.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The inverse of parse_guid_text. For example, bytes 28 73 2a c1 1f f8 d2 11 ba 4b begin the text
// "c12a7328-f81f-11d2-ba4b-": the first three fields turn round, and the rest keep their order.
std::string format_guid_text(const GuidBytes& b) {
  const uint32_t data1 = util::bytes::load_le32(b.data());
  const unsigned data2 = util::bytes::load_le16(b.data() + 4);
  const unsigned data3 = util::bytes::load_le16(b.data() + 6);
  // One byte more than the text, for the terminating null that snprintf writes; the returned
  // string leaves it out.
  char out[k_guid_text_length + 1];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(data1), data2, data3, b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return std::string(out, k_guid_text_length);
}

// Braces need not balance, since each end is stripped on its own. White space is trimmed only
// outside the braces, so a space inside them makes the text invalid.
std::optional<GuidBytes> parse_guid_text(std::string_view text) {
  std::string_view rest = util::text::trim(text);
  while (rest.starts_with('{')) rest.remove_prefix(1);
  while (rest.ends_with('}')) rest.remove_suffix(1);
  // Collects the bytes as the text spells them; the move to disk order waits until all digits are
  // in. It must start zeroed because each digit is merged into what its byte already holds.
  std::array<uint8_t, 16> in_text_order{};
  size_t digits = 0;
  for (char c : rest) {
    if (c == '-') continue;
    // A 33rd digit is refused before it is stored, which keeps digits / 2 at 15 or below and the
    // write inside the array.
    if (!is_hex_digit(c) || digits == 32) return std::nullopt;
    // The character is known to be a hexadecimal digit here, and in ASCII the decimal digits sort
    // before the letters, so one comparison tells the two kinds apart.
    uint8_t value = static_cast<uint8_t>(c <= '9' ? c - '0' : (util::text::ascii_lower(c) - 'a' + 10));
    // Two digits share a byte, high half first: 'c' leaves 0x0c, then '1' shifts that up and gives
    // 0xc1.
    in_text_order[digits / 2] = static_cast<uint8_t>(in_text_order[digits / 2] << 4 | value);
    ++digits;
  }
  // Too few digits, which includes empty text and text of hyphens or braces alone.
  if (digits != 32) return std::nullopt;
  const auto& b = in_text_order;
  // Reverses the 4-, 2- and 2-byte fields: text bytes c1 2a 73 28 are stored as 28 73 2a c1. Bytes
  // 8 to 15 stay put.
  return GuidBytes{b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
                   b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

// Stricter than parse_guid_text: braces, surrounding white space or missing hyphens fail here
// though they parse there. The length test comes first, so the loop needs to check only what
// stands at each place.
bool is_guid_text(std::string_view text) {
  if (text.size() != k_guid_text_length) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i) ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Compares characters, not GUID values, and checks neither side's form. A braced text therefore
// differs from the same GUID without braces, and two empty texts are equal.
bool guid_text_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (util::text::ascii_lower(a[i]) != util::text::ascii_lower(b[i])) return false;
  }
  return true;
}

// The mapping cannot be run backwards: windows and data share one type, as do linux_root and
// linux_boot. The views point to string literals, so they stay valid for the whole run.
std::optional<std::string_view> implied_gpt_type(PartitionRole role) {
  switch (role) {
    case PartitionRole::efi_system: return "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
    case PartitionRole::microsoft_reserved: return "e3c9e316-0b5c-4db8-817d-f92df00215ae";
    case PartitionRole::windows: return "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
    case PartitionRole::recovery: return "de94bba4-06d1-4d40-a16a-bfd50179d6ac";
    case PartitionRole::linux_root: return "0fc63daf-8483-4772-8e79-3d69d8477de4";
    case PartitionRole::linux_boot: return "0fc63daf-8483-4772-8e79-3d69d8477de4";
    case PartitionRole::swap: return "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f";
    case PartitionRole::data: return "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
    case PartitionRole::unknown: return std::nullopt;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new role lacks a case.
  return std::nullopt;
}

// A recorded type keeps its letter case, while an implied one is lowercase, so compare the result
// with guid_text_equals rather than ==. The string is a copy and may outlive the partition.
std::optional<std::string> expected_gpt_type(const PartitionInfo& partition) {
  // Text such as "{ebd0a0a2-...}" is not plain GUID text, so the role decides in that case, just
  // as when the field is absent.
  if (partition.gpt_type && is_guid_text(*partition.gpt_type)) return *partition.gpt_type;
  if (auto implied = implied_gpt_type(partition.role)) return std::string(*implied);
  return std::nullopt;
}

}  // namespace qs::records::image_records
