/*
 * Holds the tables that tie the restore enumerations and records to their JSON texts and keys, and
 * turns a finished report into text. Each table is a function-local static, built on the first
 * call and returned by reference from then on. The report's table leads to the others through its
 * field types: its entries are preview items, and its placeholder summary holds placeholder items.
 * The tables are written by hand, so a change to a struct or an enumeration needs a matching
 * change here.
 */
#include "restore/restore_records.h"

namespace qs::restore {

using json::field;
using json::Presence;
using json::Strictness;
using json::WhenAbsent;

// The parameter is unnamed and never read: its type alone selects the overload. The returned
// reference stays valid until the program ends, and the language makes the first initialization
// happen once even when threads race for it.
const json::EnumDef<RestoreTargetKind>& json_enum_def(const RestoreTargetKind*) {
  using E = RestoreTargetKind;
  // The texts are spelled out separately from the enumerators, so renaming an enumerator leaves
  // the written value as it was. A new enumerator needs its own pair here.
  static const auto def = json::one_word_enum<E>("RestoreTargetKind", {{E::original_location, "original_location"},
                                                                       {E::new_location, "new_location"}});
  return def;
}

const json::EnumDef<ReplacementPolicy>& json_enum_def(const ReplacementPolicy*) {
  using E = ReplacementPolicy;
  // A report carries one of these texts under replacement_policy; E::only_changed, for instance,
  // is paired with "only_changed".
  static const auto def = json::one_word_enum<E>("ReplacementPolicy", {{E::overwrite_all, "overwrite_all"},
                                                                       {E::only_changed, "only_changed"},
                                                                       {E::skip_existing, "skip_existing"}});
  return def;
}

const json::EnumDef<ParentFolderMode>& json_enum_def(const ParentFolderMode*) {
  using E = ParentFolderMode;
  // Used for parent_folder_mode in a report. Changing a text changes what is written for reports
  // with that mode, even if no enumerator changes.
  static const auto def = json::one_word_enum<E>("ParentFolderMode", {{E::full_hierarchy, "full_hierarchy"},
                                                                      {E::selected_item_only, "selected_item_only"}});
  return def;
}

const json::EnumDef<RestoreDiffStatus>& json_enum_def(const RestoreDiffStatus*) {
  using E = RestoreDiffStatus;
  // A change of both size and time has a text of its own, because a preview item holds one status
  // and not a set of flags.
  static const auto def = json::one_word_enum<E>("RestoreDiffStatus", {
      {E::not_compared, "not_compared"},
      {E::target_missing, "target_missing"},
      {E::matches_snapshot, "matches_snapshot"},
      {E::size_changed, "size_changed"},
      {E::modified_time_changed, "modified_time_changed"},
      {E::size_and_modified_time_changed, "size_and_modified_time_changed"},
  });
  return def;
}

const json::EnumDef<CloudPlaceholderSemantics>& json_enum_def(const CloudPlaceholderSemantics*) {
  using E = CloudPlaceholderSemantics;
  // Reached through the `semantics` field of a placeholder item; the summary has no such field and
  // counts the two kinds in separate numbers instead.
  static const auto def = json::one_word_enum<E>(
      "CloudPlaceholderSemantics",
      {{E::provider_marker, "provider_marker"}, {E::materialized_original, "materialized_original"}});
  return def;
}

const json::RecordDef<CloudPlaceholderRestoreItem>& json_record_def(const CloudPlaceholderRestoreItem*) {
  using R = CloudPlaceholderRestoreItem;
  // Each row binds a member pointer to a key text, so the compiler catches a renamed member but
  // not a misspelled key. Every row is required because the struct has no optional members.
  static const json::RecordDef<R> def{"CloudPlaceholderRestoreItem", Strictness::strict, {
      field<&R::path>("path", Presence::required),
      field<&R::target_path>("target_path", Presence::required),
      field<&R::provider>("provider", Presence::required),
      field<&R::reason>("reason", Presence::required),
      field<&R::bytes>("bytes", Presence::required),
      field<&R::semantics>("semantics", Presence::required),
  }};
  return def;
}

const json::RecordDef<CloudPlaceholderRestoreSummary>& json_record_def(const CloudPlaceholderRestoreSummary*) {
  using R = CloudPlaceholderRestoreSummary;
  // `entries` nests the placeholder item's table, and `providers` is a plain list of strings. Both
  // rows are required, so they belong to the record even when the lists are empty.
  static const json::RecordDef<R> def{"CloudPlaceholderRestoreSummary", Strictness::strict, {
      field<&R::file_count>("file_count", Presence::required),
      field<&R::marker_file_count>("marker_file_count", Presence::required),
      field<&R::materialized_file_count>("materialized_file_count", Presence::required),
      field<&R::bytes>("bytes", Presence::required),
      field<&R::providers>("providers", Presence::required),
      field<&R::entries>("entries", Presence::required),
  }};
  return def;
}

const json::RecordDef<RestorePreviewItem>& json_record_def(const RestorePreviewItem*) {
  using R = RestorePreviewItem;
  // The presence follows the member's type: plain members are required and std::optional members
  // are not. cloud_placeholder alone also asks to be omitted when absent, so an item without a
  // placeholder has no such key; the other optional rows carry no such setting. A member that
  // becomes optional in the struct needs its row changed too.
  static const json::RecordDef<R> def{"RestorePreviewItem", Strictness::strict, {
      field<&R::source_root_id>("source_root_id", Presence::optional),
      field<&R::source_root_label>("source_root_label", Presence::optional),
      field<&R::source_root_path>("source_root_path", Presence::optional),
      field<&R::path>("path", Presence::required),
      field<&R::target_path>("target_path", Presence::required),
      field<&R::action>("action", Presence::required),
      field<&R::written>("written", Presence::required),
      field<&R::bytes>("bytes", Presence::required),
      field<&R::snapshot_mtime>("snapshot_mtime", Presence::required),
      field<&R::target_size>("target_size", Presence::optional),
      field<&R::target_mtime>("target_mtime", Presence::optional),
      field<&R::size_delta>("size_delta", Presence::optional),
      field<&R::mtime_delta_seconds>("mtime_delta_seconds", Presence::optional),
      field<&R::snapshot_hash>("snapshot_hash", Presence::optional),
      field<&R::target_hash>("target_hash", Presence::optional),
      field<&R::content_matches>("content_matches", Presence::optional),
      field<&R::content_compare_error>("content_compare_error", Presence::optional),
      field<&R::diff_status>("diff_status", Presence::required),
      field<&R::cloud_placeholder>("cloud_placeholder", Presence::defaulted_optional, WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<RestoreReport>& json_record_def(const RestoreReport*) {
  using R = RestoreReport;
  // The rows follow the order of the struct's members, and moving one moves its key in the written
  // report. failure_message is the one optional member: a report without a message leaves the key
  // out, while counters that stayed at zero and flags that stayed false are still written. A
  // member added to the struct without a row here would not reach the output.
  static const json::RecordDef<R> def{"RestoreReport", Strictness::strict, {
      field<&R::id>("id", Presence::required),
      field<&R::snapshot_id>("snapshot_id", Presence::required),
      field<&R::item_path>("item_path", Presence::required),
      field<&R::item_paths>("item_paths", Presence::required),
      field<&R::target_kind>("target_kind", Presence::required),
      field<&R::target_root>("target_root", Presence::required),
      field<&R::replacement_policy>("replacement_policy", Presence::required),
      field<&R::parent_folder_mode>("parent_folder_mode", Presence::required),
      field<&R::restore_file_metadata>("restore_file_metadata", Presence::required),
      field<&R::restore_folder_metadata>("restore_folder_metadata", Presence::required),
      field<&R::restore_ntfs_permissions>("restore_ntfs_permissions", Presence::required),
      field<&R::cancelled>("cancelled", Presence::required),
      field<&R::failed>("failed", Presence::required),
      field<&R::files_failed>("files_failed", Presence::required),
      field<&R::failure_message>("failure_message", Presence::defaulted_optional, WhenAbsent::omit),
      field<&R::started_at>("started_at", Presence::required),
      field<&R::completed_at>("completed_at", Presence::required),
      field<&R::files_written>("files_written", Presence::required),
      field<&R::files_skipped_existing>("files_skipped_existing", Presence::required),
      field<&R::files_skipped_unchanged>("files_skipped_unchanged", Presence::required),
      field<&R::files_not_attempted>("files_not_attempted", Presence::required),
      field<&R::dirs_processed>("dirs_processed", Presence::required),
      field<&R::file_metadata_restored>("file_metadata_restored", Presence::required),
      field<&R::folder_metadata_restored>("folder_metadata_restored", Presence::required),
      field<&R::folder_creation_metadata_restored>("folder_creation_metadata_restored", Presence::required),
      field<&R::folder_creation_metadata_missing>("folder_creation_metadata_missing", Presence::required),
      field<&R::folder_creation_metadata_unavailable>("folder_creation_metadata_unavailable", Presence::required),
      field<&R::ntfs_permissions_restored>("ntfs_permissions_restored", Presence::required),
      field<&R::ntfs_permissions_missing>("ntfs_permissions_missing", Presence::required),
      field<&R::ntfs_permissions_unavailable>("ntfs_permissions_unavailable", Presence::required),
      field<&R::symlinks_skipped>("symlinks_skipped", Presence::required),
      field<&R::missing_objects>("missing_objects", Presence::required),
      field<&R::unsafe_paths>("unsafe_paths", Presence::required),
      field<&R::cloud_placeholder_restore>("cloud_placeholder_restore", Presence::required),
      field<&R::bytes_written>("bytes_written", Presence::required),
      field<&R::warnings>("warnings", Presence::required),
      field<&R::entries>("entries", Presence::required),
      field<&R::report_path>("report_path", Presence::required),
  }};
  return def;
}

// Only builds the text: it neither writes to the path in report_path nor fills that field. The
// caller must set each field, report_path included, before this call for it to appear in the
// result.
std::string serialize_restore_report(const RestoreReport& report) {
  return json::to_json(report, json::Layout::pretty);
}

}  // namespace qs::restore
