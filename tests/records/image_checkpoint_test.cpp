// Capture checkpoints and block-delta documents, in keyed and positional form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/image/image_checkpoint.h"
#include "records/image_record_cases.h"

namespace qs::records::image_records {
namespace {

using test::array;
using test::Members;
using test::object;
using test::with;
using test::without;

// The eighteen required keys.
const Members kCheckpoint = {
    {"version", "1"},           {"backup_id", "\"b1\""},        {"set_id", "\"s1\""},
    {"sequence", "4"},          {"created_at", "\"c\""},        {"updated_at", "\"u\""},
    {"complete", "false"},      {"source_platform", "\"win\""}, {"block_size_bytes", "4096"},
    {"total_partitions", "3"},  {"partitions", "[]"},           {"total_bytes", "0"},
    {"block_count", "0"},       {"object_count", "0"},          {"stored_objects", "0"},
    {"reused_objects", "0"},    {"write_attempts", "5"},        {"write_retries", "1"},
};

// All 26 fields in declaration order, with null where an optional field may hold it.
const Members kPositional = {
    {"version", "1"}, {"backup_id", "\"b1\""}, {"set_id", "\"s1\""}, {"sequence", "4"},
    {"created_at", "\"c\""}, {"updated_at", "\"u\""}, {"completed_at", "null"}, {"complete", "false"},
    {"source_platform", "\"win\""}, {"kind", "\"incremental\""}, {"block_size_bytes", "4096"},
    {"total_partitions", "3"}, {"partitions", "[]"}, {"total_bytes", "0"}, {"block_count", "0"},
    {"object_count", "0"}, {"stored_objects", "0"}, {"reused_objects", "0"}, {"write_attempts", "5"},
    {"write_retries", "1"}, {"excluded_ranges", "[]"}, {"change_tracking", R"([false,false,"disabled","none",
      null,0,0,0,0,0,0,0,0,0,0,[],[]])"}, {"parent_id", "null"}, {"base_full_id", "null"},
    {"required_base_ids", R"(["b0"])"}, {"error", "null"},
};

// The fixture leaves out eight of the 26 fields. Each must come back with a usable default instead
// of a missing-field error, so that a document without them still loads.
TEST(ImageCaptureCheckpointRecord, RequiredKeysAloneTakeTheDefaults) {
  ImageCaptureCheckpoint c = test::read_ok<ImageCaptureCheckpoint>(object(kCheckpoint));
  EXPECT_EQ(c.kind, ImageBackupKind::full);
  EXPECT_TRUE(c.excluded_ranges.empty() && c.required_base_ids.empty());
  EXPECT_EQ(c.change_tracking, make_default_change_tracking_report());
  EXPECT_FALSE(c.completed_at || c.parent_id || c.base_full_id || c.error);
  EXPECT_EQ(c.total_partitions, 3u);  // read as stored, not compared with the list
  // dependency() gathers the sequence, the parent and base ids and the required base list into one
  // comparable value. Only the sequence, 4, was given here, so both ids are empty optionals and
  // the list is empty.
  EXPECT_EQ(c.dependency(), (ImageDependencyIdentity{4, std::nullopt, std::nullopt, {}}));

  // For these four fields null means the same as an absent key. Comparing the whole record with c
  // also catches a null that disturbs some other field. The other omittable fields refuse null, as
  // the table in the next test shows.
  for (const char* key : {"completed_at", "parent_id", "base_full_id", "error"}) {
    EXPECT_EQ(test::read_ok<ImageCaptureCheckpoint>(object(with(kCheckpoint, key, "null"))), c) << key;
  }
  // The with calls nest, each overriding one key of the result of the call inside it. The
  // partition object has six keys although the record has seven elements, since one of them may be
  // absent.
  ImageCaptureCheckpoint done = test::read_ok<ImageCaptureCheckpoint>(object(with(with(with(
      kCheckpoint, "completed_at", "\"t\""), "parent_id", "\"b0\""), "partitions",
      R"([{"partition_id":"p","disk_id":"d","role":"data","size_bytes":1,"block_size_bytes":1,"blocks":[]}])")));
  EXPECT_EQ(done.completed_at, "t");
  EXPECT_EQ(done.dependency().parent_id, "b0");
  EXPECT_EQ(done.partitions.size(), 1u);
}

TEST(ImageCaptureCheckpointRecord, KeyedFormRefusals) {
  // A case pairs a document with its error text, or with "ok" where it must load. Of two missing
  // keys the first in declaration order is named: backup_id, not complete. Keys match by exact
  // case, so Version is merely unknown and version is missing. An unknown key may repeat, a known
  // one may not. substr(1) drops the opening brace, so an extra key can be put in front and
  // sequence then occurs twice.
  std::vector<test::Case> cases = {
      {object(with(kCheckpoint, "kind", "null")), "expected value"},
      {object(with(kCheckpoint, "excluded_ranges", "null")), "invalid type: null, expected a sequence"},
      {object(with(kCheckpoint, "change_tracking", "null")),
       "invalid type: null, expected struct ImageChangeTrackingReport"},
      {object(with(kCheckpoint, "required_base_ids", "null")), "invalid type: null, expected a sequence"},
      {object(without(kCheckpoint, {"backup_id", "complete"})), "missing field `backup_id`"},
      {object(with(without(kCheckpoint, {"version"}), "Version", "1")), "missing field `version`"},
      {R"({"sequence":4,)" + object(kCheckpoint).substr(1), "duplicate field `sequence`"},
      {R"({"note":1,"note":1,)" + object(kCheckpoint).substr(1), "ok"},
      {object(with(kCheckpoint, "note", R"({"a":[{"b":[]}]})")), "ok"},
      {object(with(kCheckpoint, "version", "4294967295")), "ok"},
      {object(with(kCheckpoint, "version", "4294967296")), "invalid value: integer `4294967296`, expected u32"},
      {object(with(kCheckpoint, "total_bytes", "18446744073709551615")), "ok"},
      {object(with(kCheckpoint, "total_partitions", "-1")), "invalid value: integer `-1`, expected usize"},
      {object(kCheckpoint) + "\n[]", "trailing characters"},
  };
  for (const char* key : {"sequence", "block_size_bytes", "total_partitions", "total_bytes", "block_count",
                          "object_count", "stored_objects", "reused_objects", "write_attempts", "write_retries"}) {
    // These fail for two reasons: -1 is an integer outside the unsigned range, while 1.0 and 1e3
    // are floating point by their spelling, even though both are whole numbers.
    for (const char* bad : {"-1", "1.0", "1e3"}) {
      std::string got = test::read_outcome<ImageCaptureCheckpoint>(object(with(kCheckpoint, key, bad)));
      // Only the shared prefix is checked, because the rest of the message varies with the literal
      // and with the field's integer type.
      EXPECT_TRUE(got.starts_with("invalid ")) << key << " " << bad << ": " << got;
    }
  }
  test::expect_outcomes<ImageCaptureCheckpoint>(cases);
}

TEST(ImageCaptureCheckpointRecord, PositionalForm) {
  ImageCaptureCheckpoint c = test::read_ok<ImageCaptureCheckpoint>(array(kPositional));
  EXPECT_EQ(c.kind, ImageBackupKind::incremental);
  // The tracking report is itself a positional array inside the outer one. The string "none" names
  // a fallback value, whereas the null after it leaves the optional reason empty.
  EXPECT_EQ(c.change_tracking.fallback, ChangeTrackingFallback::none);
  EXPECT_FALSE(c.change_tracking.fallback_reason);
  EXPECT_EQ(c.required_base_ids, (std::vector<std::string>{"b0"}));

  const std::string len26 = "invalid length {}, expected struct ImageCaptureCheckpoint with 26 elements";
  // The reported length is the index of the first absent element that may not be left out, not the
  // number of elements given. Cut to 20, indexes 20 to 24 take defaults and error at 25 fails,
  // hence 25. Cut to 9, kind is skipped and block_size_bytes at 10 fails. Cut to 6, completed_at
  // fails at once: the keyed form may omit it, the positional form may not.
  test::expect_outcomes<ImageCaptureCheckpoint>({
      {array(kPositional, 25), util::fmt(len26, 25)},
      {array(kPositional, 20), util::fmt(len26, 25)},
      {array(kPositional, 9), util::fmt(len26, 10)},
      {array(kPositional, 6), util::fmt(len26, 6)},
      {array(with(kPositional, "extra", "null")), "trailing characters"},
  });
}

// The members stand in declaration order, so the same fixture serves both forms. Its single block
// is positional in either case.
const Members kDelta = {{"partition_id", "\"p1\""}, {"disk_id", "\"d\""}, {"volume", "\"C:\""},
                        {"role", "\"windows\""},    {"size_bytes", "8192"}, {"block_size_bytes", "4096"},
                        {"blocks", R"([[1,4096,4096,"h"]])"}};

TEST(ImageCheckpointBlockDeltaRecord, Documents) {
  // One list mixes a keyed and a positional element, and whitespace around and between them is
  // accepted.
  auto deltas = parse_image_checkpoint_block_deltas(" [" + object(kDelta) + ",\n" + array(kDelta) + "]\n");
  ASSERT_TRUE(deltas.ok()) << deltas.error().to_string();
  ASSERT_EQ(deltas->size(), 2u);
  EXPECT_EQ((*deltas)[0], (*deltas)[1]);
  EXPECT_EQ((*deltas)[0].blocks, (std::vector<ImageBlockRef>{{1, 4096, 4096, "h"}}));
  EXPECT_TRUE(parse_image_checkpoint_deltas("[]")->empty());

  // A bare object is no list, a second document may not follow the first, and empty text is no
  // document. All three must surface as the engine's Json kind of error.
  for (const std::string& doc : {object(kDelta), std::string("[]\n[]"), std::string("")}) {
    auto bad = parse_image_checkpoint_block_deltas(doc);
    ASSERT_FALSE(bad.ok()) << doc;
    EXPECT_EQ(bad.error().kind(), engine_error::EngineError::Kind::Json);
  }

  EXPECT_FALSE(test::read_ok<ImageCheckpointBlockDelta>(object(without(kDelta, {"volume"}))).volume);
  EXPECT_FALSE(test::read_ok<ImageCheckpointBlockDelta>(object(with(kDelta, "volume", "null"))).volume);
  // With two elements given, the absent volume at index 2 is tolerated and role at index 3 fails,
  // so the message says 3. With six, blocks at index 6 is the one lacking.
  test::expect_outcomes<ImageCheckpointBlockDelta>({
      {object(without(kDelta, {"role"})), "missing field `role`"},
      {object(with(kDelta, "comment", "[{}]")), "ok"},
      {array(kDelta, 2), "invalid length 3, expected struct ImageCheckpointBlockDelta with 7 elements"},
      {array(kDelta, 6), "invalid length 6, expected struct ImageCheckpointBlockDelta with 7 elements"},
  });
  // The same two elements fail one place earlier as a partition capture.
  EXPECT_EQ(test::read_outcome<ImagePartitionCapture>(array(kDelta, 2)),
            "invalid length 2, expected struct ImagePartitionCapture with 7 elements");

  // The same records must also load through the entry points that take a json::Reader prepared by
  // the caller, besides the one that takes the text itself.
  const std::string doc = array(kDelta);
  json::Reader r(doc);
  EXPECT_TRUE(deserialize_image_checkpoint_block_delta(r).ok());
  const std::string checkpoint = object(kCheckpoint);
  json::Reader rc(checkpoint);
  EXPECT_TRUE(deserialize_image_capture_checkpoint(rc).ok());
  EXPECT_TRUE(parse_image_capture_checkpoint(checkpoint).ok());
}

}  // namespace
}  // namespace qs::records::image_records
