// Capture manifests and their parts: dependency identities, excluded ranges, change-tracking
// reports, partition captures and block references, in keyed and positional form, with their
// defaults and equalities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/image/image_capture.h"
#include "records/image_record_cases.h"
#include "util/format.h"

namespace qs::records::image_records {
namespace {

using test::array;
using test::Members;
using test::object;
using test::with;
using test::without;

// Any field left out takes its empty value, in an object as in a list. A list may stop early: [7]
// sets the sequence and leaves the two ids and the base list empty.
TEST(ImageDependencyIdentityRecord, EveryFieldMayBeAbsent) {
  const ImageDependencyIdentity none{};
  EXPECT_EQ(test::read_ok<ImageDependencyIdentity>("{}"), none);
  EXPECT_EQ(test::read_ok<ImageDependencyIdentity>("[]"), none);
  // An identity with sequence 0, no ids and no bases counts as not recorded. A single base id is
  // enough to change that, even with sequence 0, as the check on {"x"} shows.
  EXPECT_FALSE(none.is_recorded());
  EXPECT_EQ(test::read_ok<ImageDependencyIdentity>("[7]"), (ImageDependencyIdentity{7, {}, {}, {}}));
  ImageDependencyIdentity four = test::read_ok<ImageDependencyIdentity>(R"([7,"parent",null,["base"]])");
  EXPECT_EQ(four, (ImageDependencyIdentity{7, "parent", std::nullopt, {"base"}}));
  EXPECT_TRUE(four.is_recorded());
  EXPECT_TRUE((ImageDependencyIdentity{0, std::nullopt, std::nullopt, {"x"}}).is_recorded());
  // A null id reads like an absent one, and an unknown key is skipped together with its nested
  // value.
  EXPECT_EQ(test::read_ok<ImageDependencyIdentity>(R"({"parent_id":null,"extra":{"a":[{}]}})"), none);
  // Equality: strings byte for byte, lists by position.
  EXPECT_NE((ImageDependencyIdentity{1, "a", "b", {"x", "y"}}), (ImageDependencyIdentity{1, "a", "b", {"y", "x"}}));
  // An absent id and an empty one are different values.
  EXPECT_NE((ImageDependencyIdentity{1, "a", std::nullopt, {}}), (ImageDependencyIdentity{1, "a", "", {}}));

  // Each pair holds a document and the exact message it must give. Null is accepted for the two
  // optional ids but not for the sequence or the base list, which have to be left out to get their
  // defaults.
  test::expect_outcomes<ImageDependencyIdentity>({
      {R"({"sequence":1,"sequence":1})", "duplicate field `sequence`"},
      {R"({"sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"sequence":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"sequence":null})", "invalid type: null, expected u64"},
      {R"({"required_base_ids":null})", "invalid type: null, expected a sequence"},
      {R"([1,null,null,[],5])", "trailing characters"},
      {"null", "invalid type: null, expected struct ImageDependencyIdentity"},
  });
}

// Unlike the dependency identity, this record has no defaults, so neither an object nor a list may
// leave anything out.
TEST(ImageExcludedRangeRecord, EveryKeyIsRequired) {
  EXPECT_EQ(test::read_ok<ImageExcludedRange>(R"(["p1",0,4096,"pagefile"])"),
            (ImageExcludedRange{"p1", 0, 4096, "pagefile"}));
  // The reader does not judge the numbers: a range of size 0 and one with a huge offset are both
  // accepted. When several keys are missing, the message names the first in the record's order, so
  // an object with only a reason is told about partition_id. A short list is told how many values
  // it had, here 3.
  test::expect_outcomes<ImageExcludedRange>({
      {R"({"partition_id":"p","offset_bytes":0,"size_bytes":0,"reason":"r"})", "ok"},
      {R"({"partition_id":"p","offset_bytes":999999999999,"size_bytes":1,"reason":"past the end"})", "ok"},
      {R"({"partition_id":"p","offset_bytes":0,"size_bytes":0})", "missing field `reason`"},
      {R"({"reason":"r"})", "missing field `partition_id`"},
      {R"(["p",0,4096])", "invalid length 3, expected struct ImageExcludedRange with 4 elements"},
      {R"(["p",0,4096,"r",1])", "trailing characters"},
      {R"({"reason":"r","reason":"r"})", "duplicate field `reason`"},
  });
}

// The entries stand in the record's positional order, because array() writes the same values
// without their keys. The ten counters run from 1 to 10, all different, so two of them swapped in
// one form would make the keyed and positional results unequal.
const Members kReport = {
    {"enabled", "true"},
    {"active", "true"},
    {"source", R"("ntfs_usn_journal_and_extent_hints")"},
    {"fallback", R"("current_block_comparison")"},
    {"fallback_reason", R"("journal wrapped")"},
    {"total_image_blocks", "1"},
    {"total_image_bytes", "2"},
    {"candidate_changed_blocks", "3"},
    {"candidate_changed_bytes", "4"},
    {"blocks_read_for_fallback", "5"},
    {"bytes_read_for_fallback", "6"},
    {"unchanged_blocks_skipped_before_source_reads", "7"},
    {"unchanged_bytes_skipped_before_source_reads", "8"},
    {"changed_blocks_stored", "9"},
    {"reused_unchanged_blocks", "10"},
    {"fallback_partitions", R"(["p1"])"},
    {"warnings", R"(["w1","w2"])"},
};

TEST(ImageChangeTrackingReportRecord, KeyedAndPositionalForms) {
  ImageChangeTrackingReport r = test::read_ok<ImageChangeTrackingReport>(object(kReport));
  EXPECT_EQ(r.source, ChangeTrackingSource::ntfs_usn_journal_and_extent_hints);
  EXPECT_EQ(r.fallback, ChangeTrackingFallback::current_block_comparison);
  EXPECT_EQ(r.fallback_reason, "journal wrapped");
  EXPECT_EQ(r.reused_unchanged_blocks, 10u);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"w1", "w2"}));
  // Compares the whole record, so a value that lands in the wrong field in one of the two forms is
  // caught even if it has no check of its own.
  EXPECT_EQ(test::read_ok<ImageChangeTrackingReport>(array(kReport)), r);

  // An absent reason and a null one both read as no reason.
  EXPECT_FALSE(test::read_ok<ImageChangeTrackingReport>(object(without(kReport, {"fallback_reason"}))).fallback_reason);
  EXPECT_FALSE(test::read_ok<ImageChangeTrackingReport>(object(with(kReport, "fallback_reason", "null"))).fallback_reason);
  // A variant may be written as its name or as an object with that name as the only key and null
  // as the value.
  EXPECT_EQ(test::read_ok<ImageChangeTrackingReport>(object(with(kReport, "fallback", R"({"none":null})"))).fallback,
            ChangeTrackingFallback::none);
  EXPECT_EQ(test::read_ok<ImageChangeTrackingReport>(object(with(kReport, "extra", R"([{"a":[[]]}])"))), r);
  // The largest 64-bit value has to come through exactly; read by way of a double it would be
  // rounded.
  EXPECT_EQ(test::read_ok<ImageChangeTrackingReport>(object(with(kReport, "changed_blocks_stored", "18446744073709551615")))
                .changed_blocks_stored,
            UINT64_MAX);

  // Lists compare by position, so the same two warnings in the other order make a different
  // report.
  Members reordered = with(kReport, "warnings", R"(["w2","w1"])");
  EXPECT_NE(test::read_ok<ImageChangeTrackingReport>(object(reordered)), r);

  const std::string fallbacks = "one of `disabled`, `none`, `current_block_comparison`";
  // Warnings is the last entry, so dropping it leaves a list that is correct up to its end but one
  // value short of 17.
  Members sixteen = without(kReport, {"warnings"});
  // Variant names are matched with their case, so "None" and "DISABLED" are unknown. In the object
  // form the value must be null and there must be exactly one key. The duplicate case cuts the
  // opening brace off the finished object with substr(1) and puts a second fallback_reason in
  // front; its first value is null, which still counts as the field having been seen. With two
  // keys missing, the earlier one in the record's order is named.
  test::expect_outcomes<ImageChangeTrackingReport>({
      {object(with(kReport, "fallback", R"({"none":1})")), "invalid type: integer `1`, expected unit"},
      {object(with(kReport, "fallback", "{}")), "expected value"},
      {object(with(kReport, "fallback", R"({"none":null,"disabled":null})")), "expected value"},
      {object(with(kReport, "fallback", R"("None")")), "unknown variant `None`, expected " + fallbacks},
      {object(with(kReport, "source", R"("DISABLED")")),
       "unknown variant `DISABLED`, expected `disabled` or `ntfs_usn_journal_and_extent_hints`"},
      {object(with(kReport, "source", R"("ntfs")")),
       "unknown variant `ntfs`, expected `disabled` or `ntfs_usn_journal_and_extent_hints`"},
      {object(with(kReport, "source", R"("disabled")")), "ok"},
      {R"({"fallback_reason":null,)" + object(kReport).substr(1), "duplicate field `fallback_reason`"},
      {object(without(kReport, {"enabled", "warnings"})), "missing field `enabled`"},
      {object(without(kReport, {"total_image_bytes", "fallback_partitions"})), "missing field `total_image_bytes`"},
      {object(with(kReport, "total_image_blocks", "-1")), "invalid value: integer `-1`, expected u64"},
      {object(with(kReport, "total_image_blocks", "1.0")), "invalid type: floating point `1.0`, expected u64"},
      {object(with(kReport, "total_image_blocks", R"("1")")), "invalid type: string \"1\", expected u64"},
      {object(with(kReport, "warnings", R"(["a",1])")), "invalid type: integer `1`, expected a string"},
      {object(with(kReport, "warnings", "[]")), "ok"},
      {object(with(kReport, "active", "null")), "invalid type: null, expected a boolean"},
      {array(sixteen), "invalid length 16, expected struct ImageChangeTrackingReport with 17 elements"},
      {array(with(kReport, "extra", "1")), "trailing characters"},
      {"3", "invalid type: integer `3`, expected struct ImageChangeTrackingReport"},
  });
}

TEST(ImageChangeTrackingReportRecord, DefaultReport) {
  // This is the report a manifest gets when it has none. It carries a reason text, while a report
  // read from a document without one has no reason at all.
  ImageChangeTrackingReport d = make_default_change_tracking_report();
  EXPECT_FALSE(d.enabled || d.active);
  EXPECT_EQ(d.source, ChangeTrackingSource::disabled);
  EXPECT_EQ(d.fallback, ChangeTrackingFallback::disabled);
  EXPECT_EQ(d.fallback_reason, "system-image change tracking was not requested");
  // The counters are unsigned, so none can cancel another with a negative value, and one sum
  // stands for ten checks.
  EXPECT_EQ(d.total_image_blocks + d.total_image_bytes + d.candidate_changed_blocks + d.candidate_changed_bytes +
                d.blocks_read_for_fallback + d.bytes_read_for_fallback +
                d.unchanged_blocks_skipped_before_source_reads + d.unchanged_bytes_skipped_before_source_reads +
                d.changed_blocks_stored + d.reused_unchanged_blocks,
            0u);
  EXPECT_TRUE(d.fallback_partitions.empty() && d.warnings.empty());
}

// Objects at this level in one file are initialised in the order they are written. kHash has to
// stay above kBlock, the blocks above kCapture and kCapture above kManifest, since each is built
// from the ones before it.
const std::string kHash(64, 'b');

// The two blocks join without a gap: the first covers bytes 0 to 4095, and the second starts at
// 4096 and adds 100. That makes the 4196 bytes given as the size in kCapture and as the total in
// kManifest.
const Members kBlock = {{"ordinal", "0"}, {"offset_bytes", "0"}, {"size_bytes", "4096"},
                        {"hash", test::quoted(kHash)}};
const Members kBlock1 = {{"ordinal", "1"}, {"offset_bytes", "4096"}, {"size_bytes", "100"},
                         {"hash", test::quoted(std::string(64, 'c'))}};

// One block is written as an object and the other as a list, so every test that uses this capture
// also reads a list with both forms mixed.
const Members kCapture = {{"partition_id", "\"p1\""}, {"disk_id", "\"disk-0\""}, {"volume", "\"C:\""},
                          {"role", "\"windows\""},    {"size_bytes", "4196"},     {"block_size_bytes", "4096"},
                          {"blocks", "[" + object(kBlock) + "," + array(kBlock1) + "]"}};

// Holds the 11 of the 15 members that have no default. The dependency, the excluded ranges, the
// consistency and the change tracking are left out and are added by the tests that need them.
const Members kManifest = {
    {"version", "1"},
    {"backup_id", "\"b1\""},
    {"set_id", "\"s1\""},
    {"kind", "\"full\""},
    {"created_at", "\"2026-06-07T07:50:09Z\""},
    {"source_platform", "\"windows\""},
    {"disks", R"([{"id":"disk-0","name":"Disk 0","size_bytes":8192,"partitions":[]}])"},
    {"partitions", "[" + object(kCapture) + "]"},
    {"total_bytes", "4196"},
    {"block_count", "2"},
    {"object_count", "2"},
};

TEST(ImageCaptureManifestRecord, MinimalDocumentTakesTheDefaults) {
  ImageCaptureManifest m = test::read_ok<ImageCaptureManifest>(object(kManifest));
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.kind, ImageBackupKind::full);
  EXPECT_EQ(m.dependency, ImageDependencyIdentity{});
  EXPECT_TRUE(m.excluded_ranges.empty());
  EXPECT_EQ(m.consistency, CaptureConsistency::crash_consistent);
  EXPECT_EQ(m.change_tracking, make_default_change_tracking_report());
  ASSERT_EQ(m.disks.size(), 1u);
  // The disk in kManifest gives no sector size, so this is the default.
  EXPECT_EQ(m.disks[0].logical_sector_size, 512u);
  ASSERT_EQ(m.partitions.size(), 1u);
  EXPECT_EQ(m.partitions[0].volume, "C:");
  EXPECT_EQ(m.partitions[0].blocks,
            (std::vector<ImageBlockRef>{{0, 0, 4096, kHash}, {1, 4096, 100, std::string(64, 'c')}}));

  // A present report is read from its own absent values, not the holder's default.
  Members with_report = with(kManifest, "change_tracking", object(without(kReport, {"fallback_reason"})));
  // The default report has a reason text. If a present report were read on top of that default,
  // the text would show through here.
  EXPECT_FALSE(test::read_ok<ImageCaptureManifest>(object(with_report)).change_tracking.fallback_reason);

  // Replaces the kind and adds the members that kManifest leaves out, apart from change_tracking.
  // The kind is in its object form and the excluded range is a list inside a keyed manifest, so
  // the forms may be mixed between levels.
  Members full = with(with(with(with(kManifest, "dependency", R"({"sequence":3,"parent_id":"b0",
      "base_full_id":"b0","required_base_ids":["b0"]})"), "kind", R"({"incremental":null})"),
      "consistency", R"("quiesced")"), "excluded_ranges", R"([["p1",0,10,"pagefile"]])");
  ImageCaptureManifest f = test::read_ok<ImageCaptureManifest>(object(full));
  EXPECT_EQ(f.kind, ImageBackupKind::incremental);
  EXPECT_EQ(f.dependency.sequence, 3u);
  EXPECT_EQ(f.consistency, CaptureConsistency::quiesced);
  EXPECT_EQ(f.excluded_ranges, (std::vector<ImageExcludedRange>{{"p1", 0, 10, "pagefile"}}));
}

TEST(ImageCaptureManifestRecord, KeyedFormRefusals) {
  // The four members with defaults may be absent but not null, and the message for null depends on
  // the type: a record or list names what it expected, a variant just says "expected value". The
  // version is 32 bits wide, so 4294967295 is read and 4294967296 is refused. After the closing
  // brace white space is fine, but a further value is not.
  test::expect_outcomes<ImageCaptureManifest>({
      {object(with(kManifest, "dependency", "null")), "invalid type: null, expected struct ImageDependencyIdentity"},
      {object(with(kManifest, "excluded_ranges", "null")), "invalid type: null, expected a sequence"},
      {object(with(kManifest, "consistency", "null")), "expected value"},
      {object(with(kManifest, "change_tracking", "null")),
       "invalid type: null, expected struct ImageChangeTrackingReport"},
      {object(with(kManifest, "consistency", R"("paused")")),
       "unknown variant `paused`, expected `crash_consistent` or `quiesced`"},
      {object(without(kManifest, {"backup_id", "object_count"})), "missing field `backup_id`"},
      {object(with(kManifest, "version", "4294967295")), "ok"},
      {object(with(kManifest, "version", "4294967296")), "invalid value: integer `4294967296`, expected u32"},
      {object(with(kManifest, "version", "-1")), "invalid value: integer `-1`, expected u32"},
      {object(with(kManifest, "kind", R"("Full")")),
       "unknown variant `Full`, expected one of `full`, `differential`, `incremental`"},
      // The reader leaves totals, block sizes and hashes to the later checks.
      {object(with(with(kManifest, "total_bytes", "1"), "partitions",
                   R"([{"partition_id":"p","disk_id":"d","role":"data","size_bytes":1,"block_size_bytes":0,
                        "blocks":[[0,0,1,"not hex"]]}])")),
       "ok"},
      {object(kManifest) + R"( {})", "trailing characters"},
      {object(kManifest) + " \n\t", "ok"},
  });
}

TEST(ImageCaptureManifestRecord, PositionalForm) {
  const std::string len15 = "struct ImageCaptureManifest with 15 elements";
  // Positional order puts the identity after the kind.
  Members ordered = kManifest;
  // Index 4 is the place after version, backup_id, set_id and kind. The insert makes 12 values,
  // which is the shortest list that reads, as object_count comes last among the members without a
  // default.
  ordered.insert(ordered.begin() + 4, {"dependency", "{}"});
  ImageCaptureManifest twelve = test::read_ok<ImageCaptureManifest>(array(ordered));
  // An empty dependency object equals the default, and the three members after object_count take
  // their defaults when the list ends, so the short list matches the minimal keyed document.
  EXPECT_EQ(twelve, test::read_ok<ImageCaptureManifest>(object(kManifest)));
  // The length in the message is the index of the first missing value that has no default. With 4
  // values the dependency at index 4 falls back to its default, and created_at at index 5 is what
  // is missed, hence 5 and not 4. With 11 values it is object_count, at index 11. The last two
  // cases fill the list to 15 and then add a sixteenth value.
  test::expect_outcomes<ImageCaptureManifest>({
      {array(ordered, 4), "invalid length 5, expected " + len15},
      {array(ordered, 11), "invalid length 11, expected " + len15},
      {array(with(with(with(ordered, "excluded_ranges", "[]"), "consistency", "\"quiesced\""),
                  "change_tracking", array(kReport))),
       "ok"},
      {array(with(with(with(with(ordered, "excluded_ranges", "[]"), "consistency", "\"quiesced\""),
                       "change_tracking", array(kReport)), "extra", "1")),
       "trailing characters"},
  });
}

TEST(ImagePartitionCaptureRecord, KeyedAndPositionalForms) {
  ImagePartitionCapture c = test::read_ok<ImagePartitionCapture>(object(kCapture));
  // A volume that is null or absent in an object reads as no volume. In a list its place must be
  // filled: the case below with 2 values stops just before the volume and is refused.
  EXPECT_FALSE(test::read_ok<ImagePartitionCapture>(object(with(kCapture, "volume", "null"))).volume);
  EXPECT_FALSE(test::read_ok<ImagePartitionCapture>(object(without(kCapture, {"volume"}))).volume);
  EXPECT_EQ(test::read_ok<ImagePartitionCapture>(array(kCapture)), c);
  // Unknown keys are skipped inside a block too, not just at the top of a document.
  EXPECT_EQ(test::read_ok<ImageBlockRef>(object(with(kBlock, "extra", R"({"k":[1,{}]})"))),
            (ImageBlockRef{0, 0, 4096, kHash}));

  // Equality follows the order of the blocks.
  Members swapped = with(kCapture, "blocks", util::fmt("[{},{}]", array(kBlock1), object(kBlock)));
  EXPECT_NE(test::read_ok<ImagePartitionCapture>(object(swapped)), c);
  // The swapped blocks have the same contents, so the manifests differ only in block order two
  // levels down, and their comparison has to reach that far.
  EXPECT_NE(test::read_ok<ImageCaptureManifest>(object(with(kManifest, "partitions", util::fmt("[{}]", object(swapped))))),
            test::read_ok<ImageCaptureManifest>(object(kManifest)));

  // Missing keys are named in the record's order, so disk_id comes before blocks. A repeated key
  // is met while the object is still being read, and so a block with two ordinals is refused as a
  // duplicate although its other keys are missing as well.
  test::expect_outcomes<ImagePartitionCapture>({
      {object(without(kCapture, {"role"})), "missing field `role`"},
      {object(without(kCapture, {"blocks", "disk_id"})), "missing field `disk_id`"},
      {array(kCapture, 6), "invalid length 6, expected struct ImagePartitionCapture with 7 elements"},
      {array(kCapture, 2), "invalid length 2, expected struct ImagePartitionCapture with 7 elements"},
      {object(with(kCapture, "blocks", R"([{"ordinal":1,"ordinal":1}])")), "duplicate field `ordinal`"},
      {object(with(kCapture, "blocks", R"([[0,0,1]])")), "invalid length 3, expected struct ImageBlockRef with 4 elements"},
      {object(with(kCapture, "blocks", R"(["x"])")), "invalid type: string \"x\", expected struct ImageBlockRef"},
      {"[]", "invalid length 0, expected struct ImagePartitionCapture with 7 elements"},
  });
}

TEST(ImageCaptureReaders, ElementReadersReadOneValueEach) {
  // The word after the closing bracket is not valid JSON. The list must still be read, since an
  // element or list reader stops at the end of its value and leaves the rest of the input alone.
  json::Reader r(R"([[0,0,1,"h"],{"ordinal":1,"offset_bytes":1,"size_bytes":1,"hash":"i"}] tail)");
  std::vector<ImageBlockRef> blocks;
  // The callback reads one element at a time from the shared reader and has to leave it just after
  // that element, or the next would start in the wrong place. The two blocks use one form each.
  ASSERT_TRUE(json::read_list(r, blocks, [](json::Reader& rr) { return deserialize_image_block_ref(rr); }));
  EXPECT_EQ(blocks.size(), 2u);
  // White space before the value is skipped, and the object form of a variant works outside a
  // record too.
  json::Reader kind(R"( {"differential":null})");
  EXPECT_EQ(*deserialize_image_backup_kind(kind), ImageBackupKind::differential);
  json::Reader consistency(R"("quiesced")");
  EXPECT_EQ(*deserialize_capture_consistency(consistency), CaptureConsistency::quiesced);
  json::Reader src(R"("ntfs_usn_journal_and_extent_hints")");
  EXPECT_EQ(*deserialize_change_tracking_source(src), ChangeTrackingSource::ntfs_usn_journal_and_extent_hints);
  // Input that ends before any value and input with a value of the wrong kind give different
  // messages, so a cut-off document can be told from a wrong one.
  json::Reader fb("");
  EXPECT_EQ(test::outcome(deserialize_change_tracking_fallback(fb)), "EOF while parsing a value");
  json::Reader fb2("7");
  EXPECT_EQ(test::outcome(deserialize_change_tracking_fallback(fb2)), "expected value");
  EXPECT_EQ(image_backup_kind_name(ImageBackupKind::incremental), "incremental");

  auto parsed = parse_image_capture_manifest(object(kManifest));
  ASSERT_TRUE(parsed.ok());
  // The whole-document parser hands a syntax error back as an engine error of kind Json.
  auto bad = parse_image_capture_manifest("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), engine_error::EngineError::Kind::Json);
}

}  // namespace
}  // namespace qs::records::image_records
