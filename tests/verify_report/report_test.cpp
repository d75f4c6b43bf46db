/*
 * These tests pin down three behaviours of the verify report: how findings map to a health value,
 * the exact JSON text it serializes to, and the order its lists are sorted in. Each test builds
 * its own data in memory, so no test depends on another having run. The health test passes reports
 * to decide_health, the document test compares the whole output string, and the sorting test
 * checks vectors that are sorted in place.
 */
#include "verify_report/verify_report.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace qs::verify {
namespace {

using namespace verify_report;

TEST(VerifyReport, HealthRule) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; a
    // lambda with captures would not convert to it.
    void (*change)(VerifyReport&);
    VerifyHealth health;
  };
  const Case cases[] = {
      {"nothing found", [](VerifyReport&) {}, VerifyHealth::healthy},
      {"notes only", [](VerifyReport& r) { r.notes = {"covered everything"}; }, VerifyHealth::healthy},
      {"orphan object", [](VerifyReport& r) { r.orphan_objects = {"x"}; }, VerifyHealth::warning},
      {"orphan pack", [](VerifyReport& r) { r.orphan_packs = {"p"}; }, VerifyHealth::warning},
      {"incomplete", [](VerifyReport& r) { r.verification_incomplete = true; }, VerifyHealth::warning},
      {"missing object", [](VerifyReport& r) { r.missing_objects = {"h"}; }, VerifyHealth::failed},
      {"corrupt object", [](VerifyReport& r) { r.corrupt_objects = {{"h", "g"}}; }, VerifyHealth::failed},
      {"unreadable snapshot", [](VerifyReport& r) { r.unreadable_snapshots = {{"s", "e"}}; }, VerifyHealth::failed},
      {"unreadable object", [](VerifyReport& r) { r.unreadable_objects = {{"h", "e"}}; }, VerifyHealth::failed},
      {"missing blob", [](VerifyReport& r) { r.missing_blobs = {"b"}; }, VerifyHealth::failed},
      {"corrupt blob", [](VerifyReport& r) { r.corrupt_blobs = {{"b", "c"}}; }, VerifyHealth::failed},
      {"unreadable pack", [](VerifyReport& r) { r.unreadable_packs = {{"p", "e"}}; }, VerifyHealth::failed},
      {"image issue while incomplete",
       [](VerifyReport& r) {
         // Two warning-level findings are combined with one failure-level finding, so the row
         // proves that the most severe finding decides the result: incomplete plus an orphan pack
         // gives warning, and the chain issue raises it to failed.
         r.verification_incomplete = true;
         r.orphan_packs = {"p"};
         r.image_chain_issues = {{"b", "s", ImageBackupKind::full, "e", false}};
       },
       VerifyHealth::failed},
  };
  for (const auto& c : cases) {
    // A fresh report for each row keeps one row's findings from leaking into the next; the first
    // row relies on a default report being healthy.
    VerifyReport report;
    c.change(report);
    EXPECT_EQ(decide_health(report), c.health) << c.what;
  }
}

TEST(VerifyReport, DocumentKeysInOrder) {
  VerifyReport report;
  // The status is set by hand and disagrees with the corrupt object below, for which decide_health
  // returns failed. The expected text still says warning, so serializing writes the stored status
  // and does not recompute it.
  report.status = VerifyHealth::warning;
  report.manifest_count = 3;
  report.corrupt_objects = {{"h", "g"}};
  // The quotes inside the error text check escaping: each one must come out as a backslash
  // followed by a quote.
  report.unreadable_snapshots = {{"s1", "bad \"json\""}};
  report.image_chain_issues = {{"b1", "set", ImageBackupKind::incremental, "e", true}};
  report.verification_incomplete = true;
  report.notes = {"n"};
  // The comparison is exact, so key order, two-space indentation and the final newline all count.
  // Fields left at their defaults must still appear, as 0 or [], and adding, renaming or
  // reordering a key means updating this text.
  EXPECT_EQ(json::to_pretty_document(report),
            "{\n"
            "  \"status\": \"warning\",\n"
            "  \"manifest_count\": 3,\n"
            "  \"snapshot_count\": 0,\n"
            "  \"file_count\": 0,\n"
            "  \"object_count\": 0,\n"
            "  \"referenced_object_count\": 0,\n"
            "  \"verified_object_count\": 0,\n"
            "  \"logical_bytes\": 0,\n"
            "  \"object_bytes\": 0,\n"
            "  \"missing_objects\": [],\n"
            "  \"corrupt_objects\": [\n"
            "    {\n"
            "      \"hash\": \"h\",\n"
            "      \"actual_hash\": \"g\"\n"
            "    }\n"
            "  ],\n"
            "  \"unreadable_snapshots\": [\n"
            "    {\n"
            "      \"id\": \"s1\",\n"
            "      \"error\": \"bad \\\"json\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"unreadable_objects\": [],\n"
            "  \"orphan_objects\": [],\n"
            "  \"missing_blobs\": [],\n"
            "  \"corrupt_blobs\": [],\n"
            "  \"orphan_packs\": [],\n"
            "  \"unreadable_packs\": [],\n"
            "  \"verification_incomplete\": true,\n"
            "  \"image_chain_issues\": [\n"
            "    {\n"
            "      \"backup_id\": \"b1\",\n"
            "      \"set_id\": \"set\",\n"
            "      \"kind\": \"incremental\",\n"
            "      \"error\": \"e\",\n"
            "      \"repairable\": true\n"
            "    }\n"
            "  ],\n"
            "  \"verified_image_chain_count\": 0,\n"
            "  \"external_image_artifact_count\": 0,\n"
            "  \"verified_external_image_artifact_count\": 0,\n"
            "  \"external_image_artifact_bytes\": 0,\n"
            "  \"notes\": [\n"
            "    \"n\"\n"
            "  ]\n"
            "}\n");
}

TEST(VerifyReport, ListsSortBytewiseWithPrefixesFirst) {
  // Bytes compare as unsigned values: 0xc3 is above 'Z' (0x5a), so the non-ASCII text goes last,
  // whereas a signed comparison would put it first. "0a" is a prefix of "0a1" and precedes it, and
  // both precede "0b" because 'a' is less than 'b' at the second byte.
  std::vector<std::string> texts = {"0b", "0a1", "\xc3\xa9", "0a", "Z"};
  sort_texts(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"0a", "0a1", "0b", "Z", "\xc3\xa9"}));
  // Two entries share the id "a", so the error text has to break the tie, putting "y" before "z"
  // whatever the input order.
  std::vector<UnreadableSnapshot> snapshots = {{"b", "x"}, {"a", "z"}, {"a", "y"}};
  sort_snapshots(snapshots);
  EXPECT_EQ(snapshots, (std::vector<UnreadableSnapshot>{{"a", "y"}, {"a", "z"}, {"b", "x"}}));
}

}  // namespace
}  // namespace qs::verify
