/*
 * Pins the JSON text of the restore records: key order, which absent values are left out and which
 * become null, signed numbers, and the words of enumeration values. The compact text of
 * json::to_json is matched whole or by fragments that span neighbouring keys, so a renamed, moved
 * or inserted key breaks the match. The stored form made by serialize_restore_report is checked at
 * its start, where the indentation already shows.
 */
#include "restore/restore_records.h"

#include <gtest/gtest.h>

namespace qs::restore {
namespace {

TEST(RestoreRecords, ReportKeysInOrderFailureMessageOmittedSummaryAlwaysWritten) {
  RestoreReport report;
  std::string text = json::to_json(report);
  // An unset failure message drops its key altogether, whereas the unset optionals of a preview
  // item below are written as null.
  EXPECT_EQ(text.find("failure_message"), std::string::npos);
  EXPECT_NE(text.find(R"("cloud_placeholder_restore":{"file_count":0,"marker_file_count":0,)"
                      R"("materialized_file_count":0,"bytes":0,"providers":[],"entries":[]})"),
            std::string::npos);
  // Searching backwards from position 0 can match at offset 0 and nowhere else, so this is a
  // starts-with test.
  EXPECT_EQ(text.rfind(R"({"id":"","snapshot_id":"","item_path":"","item_paths":[],"target_kind":"new_location",)", 0), 0u);
  EXPECT_NE(text.find(R"("bytes_written":0,"warnings":[],"entries":[],"report_path":""})"), std::string::npos);

  report.failure_message = "a: b";
  // The neighbours in the fragment fix the place of the key once it is set: after files_failed and
  // before started_at.
  EXPECT_NE(json::to_json(report).find(R"("files_failed":0,"failure_message":"a: b","started_at")"),
            std::string::npos);
}

TEST(RestoreRecords, PreviewItemNullsAbsentOptionalsOmitsPlaceholderAndSignsDeltas) {
  RestorePreviewItem item;
  item.path = "docs/a.txt";
  item.action = RestoreItemAction::overwrite_existing;
  item.size_delta = -3;
  item.mtime_delta_seconds = -1;
  item.diff_status = RestoreDiffStatus::size_and_modified_time_changed;
  // Comparing the whole text also proves that cloud_placeholder is absent, because the object
  // closes right after diff_status.
  EXPECT_EQ(json::to_json(item),
            R"({"source_root_id":null,"source_root_label":null,"source_root_path":null,"path":"docs/a.txt",)"
            R"("target_path":"","action":"overwrite_existing","written":false,"bytes":0,"snapshot_mtime":0,)"
            R"("target_size":null,"target_mtime":null,"size_delta":-3,"mtime_delta_seconds":-1,)"
            R"("snapshot_hash":null,"target_hash":null,"content_matches":null,"content_compare_error":null,)"
            R"("diff_status":"size_and_modified_time_changed"})");
  item.cloud_placeholder = CloudPlaceholderRestoreItem{"p", "t", "iCloud Drive", "r", 7,
                                                       CloudPlaceholderSemantics::materialized_original};
  // The two closing braces show that the placeholder is the last key of the item.
  EXPECT_NE(json::to_json(item).find(R"("cloud_placeholder":{"path":"p","target_path":"t","provider":"iCloud Drive",)"
                                     R"("reason":"r","bytes":7,"semantics":"materialized_original"}})"),
            std::string::npos);
}

TEST(RestoreRecords, EnumerationWords) {
  struct Case {
    std::string json;
    std::string word;
  } cases[] = {
      {json::to_json(RestoreTargetKind::original_location), "original_location"},
      {json::to_json(ReplacementPolicy::only_changed), "only_changed"},
      {json::to_json(ParentFolderMode::selected_item_only), "selected_item_only"},
      {json::to_json(RestoreItemAction::existing_likely_unchanged), "existing_likely_unchanged"},
      {json::to_json(RestoreItemAction::unsafe_path), "unsafe_path"},
      {json::to_json(RestoreDiffStatus::target_missing), "target_missing"},
      {json::to_json(CloudPlaceholderSemantics::provider_marker), "provider_marker"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, "\"" + c.word + "\"");
}

TEST(RestoreRecords, StoredFormIsPrettyWithTwoSpaces) {
  RestoreReport report;
  std::string text = serialize_restore_report(report);
  EXPECT_EQ(text.rfind("{\n  \"id\": \"\",\n", 0), 0u);
}

}  // namespace
}  // namespace qs::restore
