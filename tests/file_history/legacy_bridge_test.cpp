// The legacy settings bridge, on a document record with the settings document's member names:
// the default plan made from the legacy fields and the copy of the active plan back into them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_history/legacy_bridge.h"

namespace qs::settings {
namespace {

// The members of the settings document that the bridge reads and writes.
struct Document {
  std::optional<std::string> source;
  std::optional<std::string> dest;
  records::plan_records::BackupExclusionPolicy exclusion_policy =
      records::plan_records::default_backup_exclusion_policy();
  records::plan_records::SourceConsistencyPreference source_consistency_preference =
      records::plan_records::SourceConsistencyPreference::auto_;
  records::plan_records::RetentionPolicyConfig retention_policy =
      records::plan_records::default_retention_policy();
  records::schedule_records::SchedulePolicyConfig schedule_policy =
      records::schedule_records::default_schedule_policy();
  std::vector<file_history::plan_records::FileHistoryDefinition> file_history_definitions;
  std::optional<std::string> active_definition_id;
  std::optional<std::string> configuration_updated_at;
  std::optional<std::string> updated_at;
};

TEST(LegacyBridge, DefaultPlanFromTheLegacyFields) {
  Document doc;
  doc.source = "C:\\Users\\Ann\\Documents";  // already trimmed by the settings normaliser
  doc.dest = "E:\\Backups";
  doc.exclusion_policy.enabled = true;
  doc.source_consistency_preference = records::plan_records::SourceConsistencyPreference::live;
  doc.retention_policy.full_keep_count = 9;
  doc.schedule_policy.interval_minutes = 120;
  doc.configuration_updated_at = "2026-01-02T03:04:05+00:00";
  doc.updated_at = "ignored";
  auto d = file_history::definition_from_legacy_settings(doc);
  EXPECT_EQ(d.id, "file-history-default");
  EXPECT_EQ(d.name, "File History");
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.source, doc.source);
  EXPECT_EQ(d.source_set.id, "source-set-default");
  ASSERT_EQ(d.source_set.roots.size(), 1u);
  EXPECT_EQ(d.source_set.roots[0].id, "source-root-default");
  EXPECT_EQ(d.source_set.roots[0].display_label, "Documents");
  EXPECT_EQ(d.dest, "E:\\Backups");
  EXPECT_EQ(d.primary_destination, destination_kind::local_destination("E:\\Backups"));
  EXPECT_TRUE(d.replica_destinations.empty());
  EXPECT_EQ(d.exclusion_policy, doc.exclusion_policy);
  EXPECT_EQ(d.source_consistency_preference, doc.source_consistency_preference);
  EXPECT_EQ(d.retention_policy, doc.retention_policy);
  EXPECT_EQ(d.schedule_policy, doc.schedule_policy);
  EXPECT_EQ(d.network_policy, records::plan_records::default_network_policy());
  EXPECT_EQ(d.updated_at, doc.configuration_updated_at);

  auto bare = file_history::definition_from_legacy_settings(Document{});
  EXPECT_FALSE(bare.source || bare.dest || bare.primary_destination);
  EXPECT_TRUE(bare.source_set.roots.empty());
  EXPECT_EQ(bare, file_history::default_file_history_definition());
}

TEST(LegacyBridge, SyncFromTheActivePlan) {
  Document doc;
  doc.source = "old";
  doc.dest = "old";
  file_history::plan_records::FileHistoryDefinition first;
  first.id = "first";
  file_history::plan_records::FileHistoryDefinition photos;
  photos.id = "photos";
  photos.source_set.roots.push_back(file_history::source_root_from_path("D:\\Photos"));
  photos.retention_policy.daily_within_days = 7;
  photos.source_consistency_preference = records::plan_records::SourceConsistencyPreference::live;
  doc.file_history_definitions = {first, photos};

  file_history::sync_from_active_definition(doc);  // no active id: nothing changes
  EXPECT_EQ(doc.source, "old");
  doc.active_definition_id = "missing";
  file_history::sync_from_active_definition(doc);
  EXPECT_EQ(doc.dest, "old");

  doc.active_definition_id = "photos";
  file_history::sync_from_active_definition(doc);
  EXPECT_EQ(doc.source, "D:\\Photos");
  EXPECT_FALSE(doc.dest);
  EXPECT_EQ(doc.retention_policy.daily_within_days, 7u);
  EXPECT_EQ(doc.source_consistency_preference,
            records::plan_records::SourceConsistencyPreference::live);

  doc.active_definition_id = "first";
  file_history::sync_from_active_definition(doc);
  EXPECT_FALSE(doc.source);
}

}  // namespace
}  // namespace qs::settings
