// Captured disk layouts: DiskInfo, PartitionInfo and BitLockerVolumeInfo in keyed and positional
// form, their enumerations, and GUID text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/image/image_layout.h"
#include "records/image_record_cases.h"
#include "util/format.h"

namespace qs::records::image_records {
namespace {

using test::Case;
using test::Members;
using test::object;
using test::with;
using test::without;

// Values are raw JSON text, so strings carry their own quotes. The disk tests override, add or
// drop single keys of this small document.
const Members kDisk = {{"id", "\"disk-0\""}, {"name", "\"Disk 0\""}, {"size_bytes", "1000"},
                       {"partitions", "[]"}};

// This is the tail of the unknown-variant message and is compared literally, so the names must
// keep both their spelling and their order.
const std::string kRoles =
    "one of `efi_system`, `microsoft_reserved`, `windows`, `recovery`, `linux_root`, "
    "`linux_boot`, `swap`, `data`, `unknown`";

TEST(DiskInfoRecord, MinimalObjectTakesTheAbsentValues) {
  DiskInfo d = test::read_ok<DiskInfo>(object(kDisk));
  EXPECT_EQ(d.id, "disk-0");
  EXPECT_EQ(d.name, "Disk 0");
  EXPECT_EQ(d.size_bytes, 1000u);
  EXPECT_FALSE(d.number);
  EXPECT_EQ(d.partition_table, PartitionTableKind::unknown);
  // A disk that does not state its sector size is taken to have 512-byte sectors.
  EXPECT_EQ(d.logical_sector_size, 512u);
  EXPECT_TRUE(d.partitions.empty());
  EXPECT_FALSE(d.disk_guid || d.mbr_disk_signature || d.mbr_bootstrap_base64);

  // The default is for an absent key only. A stored 0 is kept as 0, so code that divides by the
  // sector size cannot rely on the reader to rule out zero.
  EXPECT_EQ(test::read_ok<DiskInfo>(object(with(kDisk, "logical_sector_size", "0"))).logical_sector_size, 0u);
  EXPECT_FALSE(test::read_ok<DiskInfo>(object(with(kDisk, "number", "null"))).number);
  // An enumeration may also be written as an object with the variant as its single key and null as
  // its value; it then equals the plain string.
  EXPECT_EQ(test::read_ok<DiskInfo>(object(with(kDisk, "partition_table", R"({"gpt":null})"))).partition_table,
            PartitionTableKind::gpt);
}

TEST(DiskInfoRecord, KeyedForm) {
  // In positional form the last three of the ten elements may be left off, so seven load. With
  // six, partitions at index 6 is lacking. With only the id, the number at index 1 is skipped and
  // the name fails at index 2, which gives length 2. An eleventh element counts as trailing
  // characters.
  const std::string len10 = "struct DiskInfo with 10 elements";
  // An enumeration object must hold exactly one variant, so gpt together with mbr is refused, as
  // is any payload other than null. The signature is bounded by its 32-bit type: 4294967295 loads
  // and one more does not. ID in capitals is just an unknown key, and unknown keys may repeat or
  // nest freely. A second name is refused even though its value differs from the first.
  test::expect_outcomes<DiskInfo>({
      {object(with(kDisk, "partition_table", "null")), "expected value"},
      {object(with(kDisk, "partition_table", R"({"gpt":null,"mbr":null})")), "expected value"},
      {object(with(kDisk, "partition_table", R"({"gpt":1})")), "invalid type: integer `1`, expected unit"},
      {object(with(kDisk, "partition_table", R"("GPT")")),
       "unknown variant `GPT`, expected one of `gpt`, `mbr`, `unknown`"},
      {object(with(kDisk, "logical_sector_size", "null")), "invalid type: null, expected u64"},
      {object(with(kDisk, "partitions", "null")), "invalid type: null, expected a sequence"},
      {object(with(kDisk, "mbr_disk_signature", "4294967295")), "ok"},
      {object(with(kDisk, "mbr_disk_signature", "4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {object(with(kDisk, "mbr_disk_signature", "-1")), "invalid value: integer `-1`, expected u32"},
      {object(without(kDisk, {"id", "size_bytes"})), "missing field `id`"},
      {object(without(kDisk, {"size_bytes", "partitions"})), "missing field `size_bytes`"},
      {object(with(kDisk, "extra", R"([{"a":[{"b":null}]},[[1]]])")), "ok"},
      {object(with(kDisk, "ID", "1")), "ok"},
      {R"({"extra":1,"extra":2,)" + object(kDisk).substr(1), "ok"},
      {R"({"name":"x",)" + object(kDisk).substr(1), "duplicate field `name`"},
      {"true", "invalid type: boolean `true`, expected struct DiskInfo"},
      {"null", "invalid type: null, expected struct DiskInfo"},
      // positional
      {R"(["d",null,"n","gpt",1000,512,[]])", "ok"},
      {R"(["d",null,"n","gpt",1000,512])", "invalid length 6, expected " + len10},
      {R"(["d"])", "invalid length 2, expected " + len10},
      {R"(["d",7,"n","mbr",1000,4096,[],null,1,null,"extra"])", "trailing characters"},
  });
  // The values differ from the defaults, 3 against no number and 4096 against 512, so a reader
  // that skipped an element would be noticed.
  DiskInfo seven = test::read_ok<DiskInfo>(R"(["d",3,"n","mbr",1000,4096,[]])");
  EXPECT_EQ(seven.number, 3u);
  EXPECT_EQ(seven.logical_sector_size, 4096u);
  EXPECT_FALSE(seven.disk_guid || seven.mbr_disk_signature || seven.mbr_bootstrap_base64);
}

const Members kPartition = {
    {"id", "\"p1\""},         {"disk_id", "\"disk-0\""}, {"name", "\"System\""},
    {"role", "\"windows\""},  {"offset_bytes", "1048576"}, {"size_bytes", "4096"},
    {"required_for_boot", "true"}};

TEST(PartitionInfoRecord, KeyedAndPositionalForms) {
  PartitionInfo p = test::read_ok<PartitionInfo>(object(kPartition));
  EXPECT_EQ(p.role, PartitionRole::windows);
  EXPECT_FALSE(p.volume || p.file_system || p.gpt_type || p.partition_type || p.bitlocker);
  EXPECT_TRUE(p.required_for_boot);

  const std::string len16 = "struct PartitionInfo with 16 elements";
  // The array is left open on purpose: a case closes it after twelve elements or appends more
  // before the bracket.
  const std::string twelve = R"(["p","d",1,"n",null,null,null,"0x07","data",0,10,false)";
  // Role names match exactly, so other capitals or a leading space make an unknown variant. By
  // position, twelve elements suffice and sixteen is the full length. Eleven lack
  // required_for_boot at index 11. Six elements report 8, because indexes 6 and 7 may be absent
  // and role at 8 may not. Four report 4, since the element at index 4 must be present even though
  // it may be null.
  test::expect_outcomes<PartitionInfo>({
      {object(without(kPartition, {"required_for_boot"})), "missing field `required_for_boot`"},
      {object(with(kPartition, "role", R"({"swap":null})")), "ok"},
      {object(with(kPartition, "role", R"({"swap":1})")), "invalid type: integer `1`, expected unit"},
      {object(with(kPartition, "role", R"("Swap")")), "unknown variant `Swap`, expected " + kRoles},
      {object(with(kPartition, "role", R"("EFI_SYSTEM")")), "unknown variant `EFI_SYSTEM`, expected " + kRoles},
      {object(with(kPartition, "role", R"(" data")")), "unknown variant ` data`, expected " + kRoles},
      {object(with(kPartition, "role", R"({})")), "expected value"},
      {object(with(without(kPartition, {"role"}), "Role", R"("data")")), "missing field `role`"},
      {object(with(kPartition, "gpt_attributes", "18446744073709551615")), "ok"},
      {object(with(kPartition, "gpt_attributes", "1.0")),
       "invalid type: floating point `1.0`, expected u64"},
      {object(with(kPartition, "required_for_boot", "1")), "invalid type: integer `1`, expected a boolean"},
      {object(with(kPartition, "comment", R"({"nested":[1,{"x":[]}]})")), "ok"},
      {twelve + "]", "ok"},
      {twelve + R"(,null,"guid",18446744073709551615,"Basic data partition"])", "ok"},
      {R"(["p","d",1,"n",null,null,null,"0x07","data",0,10])", "invalid length 11, expected " + len16},
      {R"(["p","d",1,"n",null,null])", "invalid length 8, expected " + len16},
      {R"(["p","d",1,"n"])", "invalid length 4, expected " + len16},
      {twelve + R"(,null,null,null,null,1])", "trailing characters"},
  });
  // Both spellings of the role must give equal records, so nothing of the object form survives
  // reading.
  PartitionInfo swapped = test::read_ok<PartitionInfo>(object(with(kPartition, "role", R"({"swap":null})")));
  EXPECT_EQ(swapped, test::read_ok<PartitionInfo>(object(with(kPartition, "role", R"("swap")"))));
  PartitionInfo positional = test::read_ok<PartitionInfo>(twelve + "]");
  EXPECT_FALSE(positional.volume || positional.file_system || positional.bitlocker);
  // The type is kept as the text that was stored; it is not turned into a number.
  EXPECT_EQ(positional.partition_type, "0x07");
  EXPECT_EQ(positional.role, PartitionRole::data);

  // The open array needs its own closing bracket, so the first bracket at the end closes the
  // second partition and the last one closes the list.
  DiskInfo disk = test::read_ok<DiskInfo>(object(with(kDisk, "partitions", util::fmt("[{},{}]]", object(kPartition), twelve))));
  ASSERT_EQ(disk.partitions.size(), 2u);
  EXPECT_EQ(disk.partitions[1], positional);
  // Here the braces are an argument, so they enter the text as an empty object. The disk has its
  // id, so the missing id is that of the second partition: a nested error comes out unchanged.
  EXPECT_EQ(test::read_outcome<DiskInfo>(object(with(kDisk, "partitions", util::fmt("[{},{}]", object(kPartition), "{}")))),
            "missing field `id`");
}

// The type and status members are plain strings, not enumerations. The positional cases below load
// with single letters in their place.
const Members kBitLocker = {{"mount_point", "\"C:\""},
                            {"volume_type", "\"OperatingSystem\""},
                            {"volume_status", "\"FullyEncrypted\""},
                            {"lock_status", "\"Unlocked\""},
                            {"protection_status", "\"On\""},
                            {"has_recovery_password_protector", "false"}};

TEST(BitLockerVolumeInfoRecord, KeyedAndPositionalForms) {
  BitLockerVolumeInfo b = test::read_ok<BitLockerVolumeInfo>(object(kBitLocker));
  EXPECT_EQ(b.mount_point, "C:");
  EXPECT_FALSE(b.encryption_percentage || b.encryption_method || b.auto_unlock_enabled);
  EXPECT_TRUE(b.protector_types.empty());
  // An absent availability reads as unknown. It is not derived from the protector flag, which is
  // false here.
  EXPECT_EQ(b.recovery_key_availability, RecoveryKeyAvailability::unknown);

  // The reader does not reconcile the flag with the availability.
  BitLockerVolumeInfo mixed = test::read_ok<BitLockerVolumeInfo>(
      object(with(kBitLocker, "recovery_key_availability", R"("recovery_password_protector_present")")));
  EXPECT_FALSE(mixed.has_recovery_password_protector);
  EXPECT_EQ(mixed.recovery_key_availability, RecoveryKeyAvailability::recovery_password_protector_present);
  EXPECT_EQ(test::read_ok<BitLockerVolumeInfo>(object(with(kBitLocker, "recovery_key_availability",
                                                           R"({"no_recovery_password_protector":null})"))),
            test::read_ok<BitLockerVolumeInfo>(object(with(kBitLocker, "recovery_key_availability",
                                                           R"("no_recovery_password_protector")"))));
  // Only the 8-bit range limits the percentage. 255 loads, so a consumer that needs a value from 0
  // to 100 has to check it.
  EXPECT_EQ(test::read_ok<BitLockerVolumeInfo>(object(with(kBitLocker, "encryption_percentage", "255")))
                .encryption_percentage,
            255);

  const std::string len11 = "struct BitLockerVolumeInfo with 11 elements";
  // Ten elements, again left open so that cases can close or extend the array. The eleventh, the
  // availability, may be left off.
  const std::string ten = R"(["C:","t","s","l","p",50,"XtsAes256",true,["Tpm","RecoveryPassword"],true)";
  // A null percentage is accepted, but a null protector list or availability is not, although both
  // keys may be absent. By position, nine elements lack the protector flag at index 9. Five
  // elements report the same 9, because indexes 5 to 8 may be left out. Two report 2, as the
  // element at index 2 is required.
  test::expect_outcomes<BitLockerVolumeInfo>({
      {object(with(kBitLocker, "encryption_percentage", "100")), "ok"},
      {object(with(kBitLocker, "encryption_percentage", "null")), "ok"},
      {object(with(kBitLocker, "encryption_percentage", "256")), "invalid value: integer `256`, expected u8"},
      {object(with(kBitLocker, "encryption_percentage", "-1")), "invalid value: integer `-1`, expected u8"},
      {object(with(kBitLocker, "encryption_percentage", "50.5")),
       "invalid type: floating point `50.5`, expected u8"},
      {object(with(kBitLocker, "protector_types", "null")), "invalid type: null, expected a sequence"},
      {object(with(kBitLocker, "protector_types", "[]")), "ok"},
      {object(with(kBitLocker, "protector_types", "[1]")), "invalid type: integer `1`, expected a string"},
      {object(with(kBitLocker, "recovery_key_availability", "null")), "expected value"},
      {object(with(kBitLocker, "recovery_key_availability", R"("UNKNOWN")")),
       "unknown variant `UNKNOWN`, expected one of `recovery_password_protector_present`, "
       "`no_recovery_password_protector`, `unknown`"},
      {object(with(kBitLocker, "new_status_field", R"({"a":[1,2]})")), "ok"},
      {object(without(kBitLocker, {"lock_status", "has_recovery_password_protector"})),
       "missing field `lock_status`"},
      {object(without(kBitLocker, {"has_recovery_password_protector"})),
       "missing field `has_recovery_password_protector`"},
      {R"({"mount_point":"D:",)" + object(kBitLocker).substr(1), "duplicate field `mount_point`"},
      {ten + "]", "ok"},
      {ten + R"(,"unknown"])", "ok"},
      {R"(["C:","t","s","l","p",50,"XtsAes256",true,[]])", "invalid length 9, expected " + len11},
      {R"(["C:","t","s","l","p"])", "invalid length 9, expected " + len11},
      {R"(["C:","t"])", "invalid length 2, expected " + len11},
      {ten + R"(,"unknown",1])", "trailing characters"},
  });
  BitLockerVolumeInfo positional = test::read_ok<BitLockerVolumeInfo>(ten + "]");
  EXPECT_EQ(positional.recovery_key_availability, RecoveryKeyAvailability::unknown);
  // The protector names keep their stored order and spelling.
  EXPECT_EQ(positional.protector_types, (std::vector<std::string>{"Tpm", "RecoveryPassword"}));

  // Through a partition: null is no state; a record is read in full.
  EXPECT_FALSE(test::read_ok<PartitionInfo>(object(with(kPartition, "bitlocker", "null"))).bitlocker);
  auto held = test::read_ok<PartitionInfo>(object(with(kPartition, "bitlocker", object(kBitLocker))));
  // The nested record must equal the one read on its own, so a partition adds or loses nothing on
  // the way.
  EXPECT_EQ(held.bitlocker, b);
  // The message names the nested record and not the partition, which shows where the reading
  // stopped.
  EXPECT_EQ(test::read_outcome<PartitionInfo>(object(with(kPartition, "bitlocker", "7"))),
            "invalid type: integer `7`, expected struct BitLockerVolumeInfo");
}

TEST(ImageLayoutReaders, ElementReadersAndOptionalEnumerations) {
  json::Reader list(R"([{"gpt":null}, null, "mbr"])");
  std::vector<std::optional<PartitionTableKind>> kinds;
  // read_list calls the element reader once for each entry. This reader turns null into an empty
  // optional, whereas the partition_table field of a disk refuses null.
  ASSERT_TRUE(json::read_list(list, kinds, [](json::Reader& r) {
    return deserialize_option_partition_table_kind(r);
  }));
  EXPECT_EQ(kinds, (std::vector<std::optional<PartitionTableKind>>{
                       PartitionTableKind::gpt, std::nullopt, PartitionTableKind::mbr}));

  json::Reader role(R"({"linux_boot":null})");
  auto got = deserialize_partition_role(role);
  ASSERT_TRUE(got.ok());
  // Pins the numeric value: linux_boot is sixth in the list of roles, so it is 5. Inserting a role
  // before it would shift the number and fail here.
  EXPECT_EQ(static_cast<int>(*got), 5);
  json::Reader none("null");
  // The star unwraps the result, and the check then applies to the optional inside, which null
  // leaves empty.
  EXPECT_FALSE(*deserialize_option_partition_role(none));
  // The text ends right after null, without the closing brace. A valid variant name is not enough;
  // the object must be complete.
  json::Reader bad(R"({"swap":null)");
  EXPECT_EQ(test::outcome(deserialize_partition_role(bad)), "EOF while parsing an object");

  EXPECT_EQ(*match_partition_role_name("swap"), PartitionRole::swap);
  auto unknown = match_partition_role_name("Windows");
  ASSERT_FALSE(unknown.ok());
  // A direct name lookup gives the same wording as reading the role from a document. Only the
  // description is compared.
  EXPECT_EQ(unknown.error().json_error()->description, "unknown variant `Windows`, expected " + kRoles);
  EXPECT_EQ(partition_role_name(PartitionRole::microsoft_reserved), "microsoft_reserved");
  EXPECT_EQ(partition_table_kind_name(PartitionTableKind::mbr), "mbr");
}

TEST(GuidText, RendersOnDiskBytesAndComparesWithoutCase) {
  // The EFI system partition type as it lies in a GPT entry.
  const std::array<uint8_t, 16> efi = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                       0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
  // The first three groups are stored with the low byte first, so 28 73 2a c1 becomes c12a7328, 1f
  // f8 becomes f81f and d2 11 becomes 11d2. The last eight bytes are written in stored order. Hex
  // digits come out in lower case.
  EXPECT_EQ(format_guid_text(efi), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  EXPECT_EQ(format_guid_text({}), "00000000-0000-0000-0000-000000000000");

  EXPECT_TRUE(guid_text_equals("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", format_guid_text(efi)));
  // One text differs in its last digit and the next is one character short, so a matching prefix
  // is not enough.
  EXPECT_FALSE(guid_text_equals("c12a7328-f81f-11d2-ba4b-00a0c93ec93c", format_guid_text(efi)));
  EXPECT_FALSE(guid_text_equals("c12a7328-f81f-11d2-ba4b-00a0c93ec93", format_guid_text(efi)));

  EXPECT_TRUE(is_guid_text("C12A7328-f81f-11d2-ba4b-00a0c93ec93b"));
  // Each text breaks one rule: hyphens are required, digits must be hexadecimal, no other
  // separator will do, enclosing braces are not accepted, and empty text is no GUID.
  for (const char* bad : {"c12a7328f81f11d2ba4b00a0c93ec93b", "c12a7328-f81f-11d2-ba4b-00a0c93ec93g",
                          "c12a7328-f81f-11d2-ba4b_00a0c93ec93b", "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", ""}) {
    EXPECT_FALSE(is_guid_text(bad)) << bad;
  }
}

TEST(GuidText, ExpectedGptTypeFallsBackToTheRole) {
  // A recorded type that is valid GUID text wins and is returned with its own capitals, even for
  // an unknown role. Otherwise the role decides; windows and data share one type. An unknown role
  // with no usable type has no answer, so the result is empty and callers must handle that.
  struct {
    PartitionRole role;
    std::optional<std::string> gpt_type;
    std::optional<std::string> want;
  } cases[] = {
      {PartitionRole::windows, std::nullopt, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
      {PartitionRole::data, "not a guid", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
      {PartitionRole::recovery, "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
      {PartitionRole::linux_boot, std::nullopt, "0fc63daf-8483-4772-8e79-3d69d8477de4"},
      {PartitionRole::swap, std::nullopt, "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f"},
      {PartitionRole::microsoft_reserved, std::nullopt, "e3c9e316-0b5c-4db8-817d-f92df00215ae"},
      {PartitionRole::efi_system, std::nullopt, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
      {PartitionRole::unknown, "garbage", std::nullopt},
      {PartitionRole::unknown, "0fc63daf-8483-4772-8e79-3d69d8477de4", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
  };
  for (const auto& c : cases) {
    // Only the two fields that vary between cases are set; the rest of the partition keeps its
    // initial state.
    PartitionInfo p;
    p.role = c.role;
    p.gpt_type = c.gpt_type;
    EXPECT_EQ(expected_gpt_type(p), c.want) << partition_role_name(c.role);
  }
}

}  // namespace
}  // namespace qs::records::image_records
