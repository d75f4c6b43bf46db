// The backup-plan export: the document's reading rules and pretty writer, the export form of
// destinations, patterns and plans, and the build that normalises the scrubbed plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_history/plan_export.h"
#include "time/rfc3339.h"

namespace qs::file_history {
namespace {

using destination_kind::Destination;
using file_history::plan_records::FileHistoryDefinition;
using file_history::plan_records::FileHistoryDefinitionFile;

// A plan with nothing but `id` and `name` is enough for the reader. The last row of the table
// drops `name` and gets an error, so both strings must stay here or the rows marked `ok` fail.
constexpr const char* kPlan = R"({"id":"p","name":"n"})";

// Folds success and failure into one string, so a single table can hold accepted and refused
// documents. It presumes that a failed parse carries a JSON error.
std::string msg(const std::string& doc) {
  auto r = file_history::plan_records::parse_file_history_definition_file(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

TEST(PlanExportFile, ReadingRules) {
  const std::string plan = kPlan;
  struct Case {
    std::string doc;
    const char* expected;
  };
  // Keys may come in another order, unknown keys are skipped, and the text of `format` is not
  // checked. 4294967295 is the top of the u32 range and one more is refused. Values are judged as
  // they are read: the row with version -1 also lacks two fields, yet the report is about the
  // version. The array form takes its four elements by position, so three give a length error and
  // a fifth gives trailing characters.
  const Case cases[] = {
      {R"({"definition":)" + plan + R"(,"exported_at":"t","version":1,"format":"f"})", "ok"},
      {R"({"format":"something-else","version":1,"exported_at":"t","definition":)" + plan +
           R"(,"comment":[1]})", "ok"},
      {R"({"format":"f","version":1,"definition":)" + plan + "}", "missing field `exported_at`"},
      {R"({"format":"f","format":"f"})", "duplicate field `format`"},
      {R"({"format":"f","version":4294967295,"exported_at":"t","definition":)" + plan + "}", "ok"},
      {R"({"format":"f","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"f","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"f","version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"format":"f","version":null})", "invalid type: null, expected u32"},
      {R"(["f",1,"t",)" + plan + "]", "ok"},
      {R"(["f",1,"t"])", "invalid length 3, expected struct FileHistoryDefinitionFile with 4 elements"},
      {R"(["f",1,"t",)" + plan + ",1]", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct FileHistoryDefinitionFile"},
      {R"({"format":"f","version":1,"exported_at":"t","definition":{"id":"p"}})",
       "missing field `name`"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(c.doc), c.expected) << c.doc;
}

TEST(PlanExportFile, PrettyWriterAndClock) {
  // The time in the result comes from the clock, so the text checks below stop at the opening
  // quote of `exported_at`.
  auto file = build_definition_export(FileHistoryDefinition{});
  std::string out;
  file_history::plan_records::serialize_file_history_definition_file(out, file);
  // The 62 characters are 2 for the brace and newline, 54 for the format member, 2 for the comma
  // and newline, and 4 for the start of the next key. They pin the member order, the indent of two
  // spaces and the single space after a colon.
  EXPECT_EQ(out.substr(0, 62),
            "{\n  \"format\": \"com.quorrelstone.file-history-definition\",\n  \"v");
  EXPECT_NE(out.find("\n  \"version\": 1,\n  \"exported_at\": \""), std::string::npos);
  EXPECT_NE(out.find("\n  \"definition\": {\n    \"id\": \"file-history-default\",\n"),
            std::string::npos);
  // The text ends at the outer brace, with no newline after it.
  EXPECT_EQ(out.substr(out.size() - 3), "}\n}");
  auto back = file_history::plan_records::parse_file_history_definition_file(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, file);
  // The moment of export differs from run to run, so its form is tested: it must parse, and the
  // last six characters must be a numeric offset instead of `Z`.
  EXPECT_TRUE(time::rfc3339::parse(file.exported_at).ok());
  EXPECT_EQ(file.exported_at.substr(file.exported_at.size() - 6), "+00:00");
  // The second member of the instant counts nanoseconds: zero prints no fraction, while 123000000
  // prints `.123`.
  EXPECT_EQ(time::rfc3339::format_utc(time::rfc3339::Instant{1741064767, 0}),
            "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(time::rfc3339::format_utc(time::rfc3339::Instant{1741064767, 123000000}),
            "2025-03-04T05:06:07.123+00:00");
}

TEST(PlanExportForm, DestinationsAndPatterns) {
  // A local path and a disk image have no export form, so the result is empty and the caller must
  // leave the destination out.
  EXPECT_FALSE(export_destination(destination_kind::local_destination("D:\\x")));
  using namespace destination_kind;
  auto exported = [](auto record) { return export_destination(Destination{std::move(record)}); };
  EXPECT_FALSE(exported(DiskImageDestination{.image_path = "a"}));
  // A remote destination survives, but its reference to stored credentials is blanked while the
  // bucket stays.
  CloudDestination cloud{.bucket = "b", .credentials_ref = "vault:item-7"};
  EXPECT_EQ(exported(cloud), Destination{CloudDestination{.bucket = "b"}});
  EXPECT_EQ(exported(ConsumerCloudDestination{.credentials_ref = "vault:1"}),
            Destination{ConsumerCloudDestination{}});
  NetworkShareDestination share{.url = "smb://h/s",
                                .display_name = "x",
                                .mount_path = "M:",
                                .resolved_path = "r",
                                .credentials_ref = "c",
                                .behavior_profile = NetworkShareBehaviorProfile{}};
  // Of the six fields set on the share, the address and the display name remain. The mount, the
  // resolved path, the credentials and the behaviour profile are cleared.
  NetworkShareDestination bare_share{.url = "smb://h/s", .display_name = "x"};
  EXPECT_EQ(exported(share), Destination{bare_share});
  RemoteSshDestination ssh{.endpoint = "h", .key_path = "k"};
  EXPECT_EQ(exported(ssh), Destination{RemoteSshDestination{.endpoint = "h"}});

  std::vector<std::string> patterns{"*.tmp", "C:\\Temp\\*", "/var/log", "~/cache", "\\\\srv\\s",
                                    "  D:x", "build/*.o", ":x", ""};
  drop_absolute_patterns(patterns);
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.tmp", "build/*.o", ":x", ""}));
}

TEST(PlanExportForm, ScrubbedAndBuiltPlan) {
  // Nearly every section holds something tied to one machine or to another plan, next to values
  // that must survive, so one document shows both what is removed and what is kept.
  auto read = file_history::plan_records::parse_file_history_definition_json(
      R"({"id":" ","name":"n","source":"C:\\x","dest":"D:\\y",)"
      R"("source_set":{"id":" ","roots":[["a","A","C:\\a"],["b","B","C:\\b"]],"capture_ntfs_permissions":true},)"
      R"("primary_destination":{"kind":"local","path":"D:\\y"},)"
      R"("replica_destinations":[{"kind":"disk_image","image_path":"i"},{"kind":"cloud","provider":"s3","endpoint":"e","region":"r","bucket":"b","credentials_ref":"vault:item-7"},)"
      R"({"kind":"network_share","protocol":"smb","url":"smb://h/s","mount_path":"M:"}],)"
      R"("backup_hooks":{"pre_backup":{"enabled":true,"command":"x"}},)"
      R"("task_chain":{"run_after_definition_ids":["q"]},)"
      R"("exclusion_policy":{"enabled":true,"presets":[],"custom_patterns":["C:\\a","*.x"],"include_patterns":["/b"]},)"
      R"("setup_profile":{"status":"usable","proof_report_path":"p","last_verified_at":"t","recovery_kit_status":"current"},)"
      R"("updated_at":"2026-01-01T00:00:00+00:00"})");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  auto scrubbed = scrub_definition_for_export(*read);
  // Scrubbing twice must equal scrubbing once, since a plan may reach the export already scrubbed.
  EXPECT_EQ(scrub_definition_for_export(scrubbed), scrubbed);
  auto file = build_definition_export(scrubbed);
  const FileHistoryDefinition& d = file.definition;
  // The blank plan id is settled first, and the blank source-set id is then built from it.
  EXPECT_EQ(d.id, "file-history-default");
  EXPECT_EQ(d.source_set.id, "source-set-file-history-default");
  EXPECT_TRUE(d.source_set.roots.empty());
  EXPECT_TRUE(d.source_set.capture_ntfs_permissions);
  // The old destination text and the local primary destination must go together, because
  // normalisation rebuilds a local primary from a remaining `dest`.
  EXPECT_FALSE(d.source || d.dest || d.primary_destination || d.updated_at);
  ASSERT_EQ(d.replica_destinations.size(), 2u);
  // The disk image was first of the three replicas, so the cloud one moves up to index 0. Its
  // credentials are written as an empty string; the key is not left out.
  EXPECT_EQ(destination_kind::to_json(d.replica_destinations[0]),
            R"({"kind":"cloud","provider":"s3","endpoint":"e","region":"r","bucket":"b",)"
            R"("prefix":"","credentials_ref":""})");
  destination_kind::NetworkShareDestination bare_share{.url = "smb://h/s"};
  EXPECT_EQ(d.replica_destinations[1], destination_kind::Destination{bare_share});
  // Hook commands, the ids of other plans and the setup state return to their defaults as whole
  // records.
  EXPECT_EQ(d.backup_hooks, records::plan_records::BackupHooksConfig{});
  EXPECT_EQ(d.task_chain, records::plan_records::FileHistoryTaskChainConfig{});
  EXPECT_EQ(d.setup_profile, file_history::plan_records::DestinationSetupProfile{});
  EXPECT_EQ(d.exclusion_policy.custom_patterns, std::vector<std::string>{"*.x"});
  EXPECT_TRUE(d.exclusion_policy.include_patterns.empty());
  EXPECT_EQ(file.format, "com.quorrelstone.file-history-definition");
  EXPECT_EQ(file.version, 1u);
}

}  // namespace
}  // namespace qs::file_history
