// Raw-disk restore targets and their partitions, in keyed and positional form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/image_record_cases.h"
#include "records/image/raw_disk_target.h"

namespace qs::records::image_records {
namespace {

// Covers both written forms of the target record. Keyed input comes first, then the array form,
// then a table of refusals, where "ok" marks a document that must be read.
TEST(RawDiskRestoreTargetRecord, KeyedAndPositionalForms) {
  // The raw literal keeps its backslashes, so the reader has to undo the JSON escapes: four
  // backslashes become two, and the later pair becomes one.
  RawDiskRestoreTarget t = test::read_ok<RawDiskRestoreTarget>(R"({"disk_id":"d","target_path":"\\\\.\\PhysicalDrive1"})");
  EXPECT_EQ(t.target_path, "\\\\.\\PhysicalDrive1");
  EXPECT_FALSE(t.expected_size_bytes || t.target_partition_table);
  EXPECT_TRUE(t.target_partitions.empty());
  // An explicit null in an optional field must equal leaving it out, and the unknown key `label`
  // is skipped along with its nested value.
  EXPECT_EQ(test::read_ok<RawDiskRestoreTarget>(R"({"disk_id":"d","target_path":"\\\\.\\PhysicalDrive1",
      "expected_size_bytes":null,"target_partition_table":null,"label":{"x":[1]}})"), t);
  // Array positions follow field order. The table kind is written here as a one-key object with a
  // null value, and the partition inside the array stays keyed, so the two forms can be mixed.
  RawDiskRestoreTarget full = test::read_ok<RawDiskRestoreTarget>(
      R"(["d","p",1000,{"gpt":null},[{"offset_bytes":1,"size_bytes":2,"role":"efi_system"}]])");
  EXPECT_EQ(full.expected_size_bytes, 1000u);
  EXPECT_EQ(full.target_partition_table, PartitionTableKind::gpt);
  ASSERT_EQ(full.target_partitions.size(), 1u);
  EXPECT_EQ(full.target_partitions[0].role, PartitionRole::efi_system);

  const std::string len5 = "struct RawDiskRestoreTarget with 5 elements";
  // A repeated key is refused before its value is read; otherwise the null in the second `disk_id`
  // would give a type error. In array form two elements suffice because the last three have
  // defaults, while a sixth fails where the closing bracket is due.
  test::expect_outcomes<RawDiskRestoreTarget>({
      {R"({"disk_id":"d","target_path":"p","target_partitions":null})", "invalid type: null, expected a sequence"},
      {R"({"target_path":"p"})", "missing field `disk_id`"},
      {"{}", "missing field `disk_id`"},
      {R"({"disk_id":"d"})", "missing field `target_path`"},
      {R"({"disk_id":"d","disk_id":null,"target_path":"p"})", "duplicate field `disk_id`"},
      {R"({"disk_id":"d","target_path":"p","target_partition_table":"apm"})",
       "unknown variant `apm`, expected one of `gpt`, `mbr`, `unknown`"},
      {R"(["d","p"])", "ok"},
      {R"(["d"])", "invalid length 1, expected " + len5},
      {R"(["d","p",null,null,[],1])", "trailing characters"},
      {R"("d")", "invalid type: string \"d\", expected struct RawDiskRestoreTarget"},
  });
}

TEST(RawDiskTargetPartitionRecord, KeyedAndPositionalForms) {
  RawDiskTargetPartition p = test::read_ok<RawDiskTargetPartition>(R"({"offset_bytes":1,"size_bytes":2,"name":[{}]})");
  // Six empty optionals come before the two required numbers, so 1 is the offset and 2 the size.
  EXPECT_EQ(p, (RawDiskTargetPartition{{}, {}, {}, {}, {}, {}, 1, 2}));
  EXPECT_EQ(test::read_ok<RawDiskTargetPartition>("[null,null,null,null,null,null,1,2]"), p);

  const std::string len8 = "struct RawDiskTargetPartition with 8 elements";
  // The reported length is the index of the first required position left unfilled, not the array's
  // own length: `[null,null]` gives 6 because positions 2 to 5 fall back to empty. 4294967296 is
  // 2^32, one past the largest u32.
  test::expect_outcomes<RawDiskTargetPartition>({
      {R"({"offset_bytes":1})", "missing field `size_bytes`"},
      {R"({"size_bytes":1})", "missing field `offset_bytes`"},
      {R"({"offset_bytes":null,"size_bytes":1})", "invalid type: null, expected u64"},
      {R"({"offset_bytes":1,"size_bytes":2,"number":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"offset_bytes":1,"size_bytes":2,"number":0})", "ok"},
      {R"({"offset_bytes":1,"size_bytes":2,"role":"Data"})", "unknown variant `Data`, expected one of "
       "`efi_system`, `microsoft_reserved`, `windows`, `recovery`, `linux_root`, `linux_boot`, `swap`, "
       "`data`, `unknown`"},
      {R"({"offset_bytes":1,"size_bytes":2,"bitlocker":{}})", "missing field `mount_point`"},
      {R"({"offset_bytes":1,"size_bytes":2,"volume":null,"volume":null})", "duplicate field `volume`"},
      {"[null,null,null,null,null,null,1]", "invalid length 7, expected " + len8},
      {"[null,null,null,null,null,null]", "invalid length 6, expected " + len8},
      {"[null,null]", "invalid length 6, expected " + len8},
      {"[null,null,null,null,null,null,1,2,3]", "trailing characters"},
  });

  // The index is zero-based and matches the array position: six optional fields precede
  // `offset_bytes`.
  EXPECT_EQ(visit_raw_disk_target_partition_field("offset_bytes"), 6u);
  EXPECT_FALSE(visit_raw_disk_target_partition_field("name"));
  const std::string doc = R"([{"disk_id":"a","target_path":"p"},["b","q"]])";
  json::Reader r(doc);
  std::vector<RawDiskRestoreTarget> targets;
  ASSERT_TRUE(json::read_list(r, targets, [](json::Reader& rr) { return deserialize_raw_disk_restore_target(rr); }));
  EXPECT_EQ(targets.size(), 2u);
  // The type error at the first element is met before the array's short length can be noticed.
  json::Reader rp("[1,2]");
  EXPECT_EQ(test::outcome(deserialize_raw_disk_target_partition(rp)), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace qs::records::image_records
