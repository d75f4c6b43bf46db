// Image set documents: the set, its chain policy, backup records, shadow-copy entries and the
// external image export report, in keyed and positional form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/image_record_cases.h"
#include "records/image/image_set.h"
#include "util/format.h"

namespace qs::records::image_records {
namespace {

using test::array;
using test::Members;
using test::object;
using test::with;
using test::without;

// Values are JSON text, so strings carry their own quotes and escapes. The order matters: array()
// drops the keys, so each member must sit at its element position, with compression at 10 and
// warnings at 15.
const Members kExport = {
    {"backup_id", "\"b1\""},
    {"output_path", R"("D:\\exports\\b1.mrimgx")"},
    {"repo_managed", "true"},
    {"repo_relative_path", R"("images/external/s1/b1.mrimgx")"},
    {"bytes_written", "1000"},
    {"disk_count", "1"},
    {"partition_count", "2"},
    {"data_block_count", "3"},
    {"exported_data_bytes", "900"},
    {"portable_artifact_plaintext", "true"},
    {"compression", "\"zstd\""},
    {"backup_type", "\"full\""},
    {"delta_index", "false"},
    {"file_number", "70000"},
    {"increment_number", "0"},
    {"warnings", "[]"},
};

TEST(ExternalImageExportReportRecord, KeyedAndPositionalForms) {
  ExternalImageExportReport r = test::read_ok<ExternalImageExportReport>(object(kExport));
  EXPECT_EQ(r.output_path, "D:\\exports\\b1.mrimgx");
  EXPECT_TRUE(r.repo_managed);
  EXPECT_EQ(r.repo_relative_path, "images/external/s1/b1.mrimgx");
  EXPECT_EQ(r.file_number, 70000u);  // not limited to 16 bits
  // The same members without keys must give an equal record, which ties the positional order to
  // the keyed names.
  EXPECT_EQ(test::read_ok<ExternalImageExportReport>(array(kExport)), r);

  // These two members may be missing: the flag then reads as false and the path as absent. A null
  // path also reads as absent, but a null flag is refused in the cases below.
  ExternalImageExportReport bare =
      test::read_ok<ExternalImageExportReport>(object(without(kExport, {"repo_managed", "repo_relative_path"})));
  EXPECT_FALSE(bare.repo_managed);
  EXPECT_FALSE(bare.repo_relative_path);
  EXPECT_FALSE(test::read_ok<ExternalImageExportReport>(object(with(kExport, "repo_relative_path", "null")))
                   .repo_relative_path);

  const std::string len16 = "struct ExternalImageExportReport with 16 elements";
  // With two elements the reported length is 4, not 2: elements 2 and 3 fall back to their
  // defaults, so bytes_written at index 4 is the first one that cannot be filled. When several
  // keys are missing, the earliest in member order is named, hence compression before
  // increment_number. The value 18446744073709551615 is 2^64 - 1, the largest that fits. Dropping
  // the opening brace with substr(1) lets a second backup_id be spliced in front.
  test::expect_outcomes<ExternalImageExportReport>({
      {object(with(kExport, "output_path", "null")), "invalid type: null, expected a string"},
      {object(without(kExport, {"warnings"})), "missing field `warnings`"},
      {object(without(kExport, {"increment_number", "compression"})), "missing field `compression`"},
      {object(with(kExport, "bytes_written", "18446744073709551615")), "ok"},
      {object(with(kExport, "bytes_written", "-1")), "invalid value: integer `-1`, expected u64"},
      {object(with(kExport, "bytes_written", "1.5")), "invalid type: floating point `1.5`, expected u64"},
      {object(with(kExport, "bytes_written", R"("1000")")), "invalid type: string \"1000\", expected u64"},
      {object(with(kExport, "repo_managed", "null")), "invalid type: null, expected a boolean"},
      {object(with(kExport, "extra", R"({"a":[1,{"b":[]}]})")), "ok"},
      {R"({"backup_id":"b1",)" + object(kExport).substr(1), "duplicate field `backup_id`"},
      {R"(["b1","out"])", "invalid length 4, expected " + len16},
      {array(kExport, 15), "invalid length 15, expected " + len16},
      {array(with(kExport, "extra", "1")), "trailing characters"},
      {"{}", "missing field `backup_id`"},
      {"1", "invalid type: integer `1`, expected struct ExternalImageExportReport"},
  });

  // The lookup gives a member's zero-based position and matches case exactly, so a capital letter
  // means no match.
  EXPECT_EQ(visit_external_image_export_report_field("compression"), 10u);
  EXPECT_EQ(visit_external_image_export_report_field("warnings"), 15u);
  EXPECT_FALSE(visit_external_image_export_report_field("Warnings"));
}

// Raw strings keep the JSON escapes visible: each doubled backslash here is a single one in the
// value that is read. The order is again the positional one.
const Members kShadow = {{"volume", R"("C:\\")"},  {"normalized_volume", R"("\\\\?\\Volume{1}\\")"},
                         {"return_value", "0"},    {"shadow_id", R"("{abc}")"},
                         {"device_object", "null"}, {"success", "true"},
                         {"message", "\"ok\""}};

// Holds just the members a backup record cannot do without. The dependency element, which sits
// between sequence and complete in the positional form, is left out, so the array cases below are
// written by hand instead of being built with array().
const Members kRecord = {{"id", "\"b1\""}, {"set_id", "\"s1\""}, {"kind", "\"full\""},
                         {"sequence", "1"}, {"complete", "true"}};

TEST(ImageBackupRecordRecord, KeyedAndPositionalForms) {
  ImageBackupRecord r = test::read_ok<ImageBackupRecord>(object(kRecord));
  EXPECT_EQ(r.dependency, ImageDependencyIdentity{});
  EXPECT_TRUE(r.source_shadows.empty());
  EXPECT_FALSE(r.capture_manifest_id);
  // One sum covers three counters that must start at zero when their keys are missing.
  EXPECT_EQ(r.total_bytes + r.block_count + r.object_count, 0u);
  EXPECT_FALSE(r.external_image_artifact);
  EXPECT_EQ(test::read_ok<ImageBackupRecord>(object(with(kRecord, "external_image_artifact", "null"))), r);
  // The fifth element is the dependency, given as an empty object. Everything after complete may
  // be left off and takes its default, so six elements equal the keyed minimum.
  EXPECT_EQ(test::read_ok<ImageBackupRecord>(R"(["b1","s1","full",1,{},true])"), r);

  // Nests a full export report and a list of one shadow entry, so the inner readers are exercised
  // through the outer record.
  ImageBackupRecord exported = test::read_ok<ImageBackupRecord>(
      object(with(with(kRecord, "external_image_artifact", object(kExport)), "source_shadows",
                  util::fmt("[{}]", object(kShadow)))));
  ASSERT_TRUE(exported.external_image_artifact);
  EXPECT_TRUE(exported.external_image_artifact->portable_artifact_plaintext);
  ASSERT_EQ(exported.source_shadows.size(), 1u);
  EXPECT_FALSE(exported.source_shadows[0].device_object);

  const std::string len12 = "struct ImageBackupRecord with 12 elements";
  // Four and five elements both report length 5: a missing dependency at index 4 is filled by
  // default, and complete at index 5 is the first that cannot be. A key that differs in case
  // counts as unknown, so Set_id is skipped and set_id is reported missing. An export report may
  // be null, but once an object is given its own required members apply. The twelfth element is
  // the last one allowed.
  test::expect_outcomes<ImageBackupRecord>({
      {object(without(kRecord, {"complete"})), "missing field `complete`"},
      {object(with(kRecord, "dependency", "null")), "invalid type: null, expected struct ImageDependencyIdentity"},
      {object(with(kRecord, "source_shadows", "null")), "invalid type: null, expected a sequence"},
      {object(with(kRecord, "external_image_artifact", "{}")), "missing field `backup_id`"},
      {object(with(kRecord, "unknown", R"([1,{"x":[2]}])")), "ok"},
      {object(with(without(kRecord, {"set_id"}), "Set_id", "\"s1\"")), "missing field `set_id`"},
      {R"({"sequence":1,)" + object(kRecord).substr(1), "duplicate field `sequence`"},
      {R"(["b1","s1","full",1])", "invalid length 5, expected " + len12},
      {R"(["b1","s1","full",1,{}])", "invalid length 5, expected " + len12},
      {R"(["b1","s1","full",1,{},true,[],"b1",1,2,3,null])", "ok"},
      {R"(["b1","s1","full",1,{},true,[],"b1",1,2,3,null,0])", "trailing characters"},
  });
  EXPECT_EQ(visit_image_backup_record_field("external_image_artifact"), 11u);
  EXPECT_FALSE(visit_image_backup_record_field("label"));
}

TEST(VssShadowInfoRecord, KeyedAndPositionalForms) {
  VssShadowInfo bare = test::read_ok<VssShadowInfo>(object(without(kShadow, {"shadow_id", "device_object"})));
  // Either optional being set would make the expression true, so this checks that both are absent.
  EXPECT_FALSE(bare.shadow_id || bare.device_object);
  EXPECT_EQ(bare.normalized_volume, "\\\\?\\Volume{1}\\");
  // 4294967295 is the largest 32-bit value and must survive unchanged. Nulls hold the places of
  // the two optional strings.
  VssShadowInfo nulls = test::read_ok<VssShadowInfo>(R"(["C:","n",4294967295,null,null,false,"m"])");
  EXPECT_FALSE(nulls.shadow_id || nulls.device_object);
  EXPECT_EQ(nulls.return_value, 4294967295u);
  // Five elements stop just before success at index 5, the first one without a fallback. In the
  // second array the shadow id is missing, so false lands in a string's place and the type error
  // comes before any length error.
  test::expect_outcomes<VssShadowInfo>({
      {R"(["C:","n",0,null,null])", "invalid length 5, expected struct VssShadowInfo with 7 elements"},
      {R"(["C:","n",0,false,"m"])", "invalid type: boolean `false`, expected a string"},
      {object(with(kShadow, "return_value", "-1")), "invalid value: integer `-1`, expected u32"},
      {object(without(kShadow, {"success", "message"})), "missing field `success`"},
  });
  EXPECT_EQ(visit_vss_shadow_info_field("device_object"), 4u);
  EXPECT_FALSE(visit_vss_shadow_info_field("Device_object"));
}

// The nested policy and backup list are stored as finished JSON text, so a case can swap either
// one for another form without touching the rest.
const Members kSet = {{"version", "1"},
                      {"set_id", "\"s1\""},
                      {"created_at", "\"2026-06-07T07:50:09Z\""},
                      {"updated_at", "\"2026-06-08T07:50:09Z\""},
                      {"policy", R"({"incrementals_before_differential":6,"differentials_before_full":2})"},
                      {"backups", "[" + object(kRecord) + "]"}};

TEST(ImageSetManifestRecord, Documents) {
  ImageSetManifest s = test::read_ok<ImageSetManifest>(object(kSet));
  EXPECT_EQ(s.policy, (ImageChainPolicy{6, 2}));
  ASSERT_EQ(s.backups.size(), 1u);
  // A positional policy inside a positional set must equal the fully keyed document, since the two
  // forms may be mixed at each level.
  EXPECT_EQ(test::read_ok<ImageSetManifest>(array(with(kSet, "policy", "[6,2]"))), s);
  // Time stamps are kept as plain text; the reader does not check that they hold a date.
  EXPECT_EQ(test::read_ok<ImageSetManifest>(object(with(kSet, "created_at", "\"not a time\""))).created_at,
            "not a time");

  // Whitespace and line breaks may follow the document, but a second value may not, even on its
  // own line. Version 0 is accepted, so the reader limits the number to 32 bits and leaves its
  // meaning to callers. An empty backup list is fine, while a null or missing one is refused.
  test::expect_outcomes<ImageSetManifest>({
      {object(with(kSet, "backups", "[]")), "ok"},
      {object(with(kSet, "backups", "null")), "invalid type: null, expected a sequence"},
      {object(without(kSet, {"backups"})), "missing field `backups`"},
      {object(with(kSet, "policy", "null")), "invalid type: null, expected struct ImageChainPolicy"},
      {object(with(kSet, "policy", R"({"incrementals_before_differential":6})")),
       "missing field `differentials_before_full`"},
      {object(with(kSet, "version", "4294967296")), "invalid value: integer `4294967296`, expected u32"},
      {object(with(kSet, "version", "0")), "ok"},
      {object(kSet) + "\n  \r\n", "ok"},
      {object(kSet) + " x", "trailing characters"},
      {object(kSet) + "\n" + object(kSet), "trailing characters"},
      {array(kSet, 5), "invalid length 5, expected struct ImageSetManifest with 6 elements"},
      {object(with(kSet, "policy", "[6]")), "invalid length 1, expected struct ImageChainPolicy with 2 elements"},
      {object(with(kSet, "backups", R"([{"id":"b"}])")), "missing field `set_id`"},
  });

  // An unknown value is skipped whatever its depth; typed levels are what the limit counts.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(test::read_outcome<ImageSetManifest>(object(with(kSet, "deep", deep))), "ok");

  // The extra closing brace comes after a complete object, so the failure is found by the
  // end-of-document check and not while the members are read.
  auto parsed = parse_image_set_manifest(object(kSet) + "}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind(), engine_error::EngineError::Kind::Json);
  EXPECT_EQ(parsed.error().json_error()->description, "trailing characters");
  const std::string doc = object(kSet);
  // Reads through a caller-supplied reader, the entry point for a set that is part of a larger
  // stream.
  json::Reader r(doc);
  EXPECT_TRUE(deserialize_image_set_manifest(r).ok());
}

}  // namespace
}  // namespace qs::records::image_records
