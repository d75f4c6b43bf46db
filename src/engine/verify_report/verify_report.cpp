/*
 * Declares how the verification report and its parts map to JSON, and turns the findings of a run
 * into one health value. The json_enum_def and json_record_def overloads are chosen by the pointer
 * type of their unnamed argument, and each returns a table built on its first call. decide_health
 * builds on has_failures and reads the report without changing it. The sort functions reorder the
 * finding lists in place, so that the output does not depend on the order in which findings were
 * made.
 */
#include "verify_report/verify_report.h"

#include <algorithm>

namespace qs::verify_report {

using json::field;
using json::Presence;
using json::Strictness;

const json::EnumDef<VerifyHealth>& json_enum_def(const VerifyHealth*) {
  // The first list maps text to value and the second maps value to text, so a new enumerator needs
  // an entry in both. The static table is initialised once, even when several threads make the
  // first call together, and the returned reference stays valid afterwards.
  static const json::EnumDef<VerifyHealth> def{
      "VerifyHealth",
      {{"healthy", VerifyHealth::healthy}, {"warning", VerifyHealth::warning}, {"failed", VerifyHealth::failed}},
      {{VerifyHealth::healthy, "healthy"}, {VerifyHealth::warning, "warning"}, {VerifyHealth::failed, "failed"}}};
  return def;
}

// Holds the same pair of opposite lists as the table for VerifyHealth; a word changed in only one
// of them would no longer read back as the value it was written from.
const json::EnumDef<ImageBackupKind>& json_enum_def(const ImageBackupKind*) {
  static const json::EnumDef<ImageBackupKind> def{"ImageBackupKind",
                                                  {{"full", ImageBackupKind::full},
                                                   {"differential", ImageBackupKind::differential},
                                                   {"incremental", ImageBackupKind::incremental}},
                                                  {{ImageBackupKind::full, "full"},
                                                   {ImageBackupKind::differential, "differential"},
                                                   {ImageBackupKind::incremental, "incremental"}}};
  return def;
}

// Each entry ties a member to its key through a member pointer, so renaming the C++ member leaves
// the JSON key as it is.
const json::RecordDef<CorruptItem>& json_record_def(const CorruptItem*) {
  static const json::RecordDef<CorruptItem> def{"CorruptItem", Strictness::strict, {
      field<&CorruptItem::hash>("hash", Presence::required),
      field<&CorruptItem::actual_hash>("actual_hash", Presence::required),
  }};
  return def;
}

const json::RecordDef<UnreadableItem>& json_record_def(const UnreadableItem*) {
  static const json::RecordDef<UnreadableItem> def{"UnreadableItem", Strictness::strict, {
      field<&UnreadableItem::hash>("hash", Presence::required),
      field<&UnreadableItem::error>("error", Presence::required),
  }};
  return def;
}

const json::RecordDef<UnreadableSnapshot>& json_record_def(const UnreadableSnapshot*) {
  static const json::RecordDef<UnreadableSnapshot> def{"UnreadableSnapshot", Strictness::strict, {
      field<&UnreadableSnapshot::id>("id", Presence::required),
      field<&UnreadableSnapshot::error>("error", Presence::required),
  }};
  return def;
}

// The kind entry relies on the ImageBackupKind table above for its text, so a full backup appears
// here as "full".
const json::RecordDef<ImageChainIssue>& json_record_def(const ImageChainIssue*) {
  static const json::RecordDef<ImageChainIssue> def{"ImageChainIssue", Strictness::strict, {
      field<&ImageChainIssue::backup_id>("backup_id", Presence::required),
      field<&ImageChainIssue::set_id>("set_id", Presence::required),
      field<&ImageChainIssue::kind>("kind", Presence::required),
      field<&ImageChainIssue::error>("error", Presence::required),
      field<&ImageChainIssue::repairable>("repairable", Presence::required),
  }};
  return def;
}

// A member added to VerifyReport has to be listed here as well. Without an entry it is still
// compared by the defaulted equality operator, but this table does not describe it to the JSON
// code.
const json::RecordDef<VerifyReport>& json_record_def(const VerifyReport*) {
  static const json::RecordDef<VerifyReport> def{"VerifyReport", Strictness::strict, {
      field<&VerifyReport::status>("status", Presence::required),
      field<&VerifyReport::manifest_count>("manifest_count", Presence::required),
      field<&VerifyReport::snapshot_count>("snapshot_count", Presence::required),
      field<&VerifyReport::file_count>("file_count", Presence::required),
      field<&VerifyReport::object_count>("object_count", Presence::required),
      field<&VerifyReport::referenced_object_count>("referenced_object_count", Presence::required),
      field<&VerifyReport::verified_object_count>("verified_object_count", Presence::required),
      field<&VerifyReport::logical_bytes>("logical_bytes", Presence::required),
      field<&VerifyReport::object_bytes>("object_bytes", Presence::required),
      field<&VerifyReport::missing_objects>("missing_objects", Presence::required),
      field<&VerifyReport::corrupt_objects>("corrupt_objects", Presence::required),
      field<&VerifyReport::unreadable_snapshots>("unreadable_snapshots", Presence::required),
      field<&VerifyReport::unreadable_objects>("unreadable_objects", Presence::required),
      field<&VerifyReport::orphan_objects>("orphan_objects", Presence::required),
      field<&VerifyReport::missing_blobs>("missing_blobs", Presence::required),
      field<&VerifyReport::corrupt_blobs>("corrupt_blobs", Presence::required),
      field<&VerifyReport::orphan_packs>("orphan_packs", Presence::required),
      field<&VerifyReport::unreadable_packs>("unreadable_packs", Presence::required),
      field<&VerifyReport::verification_incomplete>("verification_incomplete", Presence::required),
      field<&VerifyReport::image_chain_issues>("image_chain_issues", Presence::required),
      field<&VerifyReport::verified_image_chain_count>("verified_image_chain_count", Presence::required),
      field<&VerifyReport::external_image_artifact_count>("external_image_artifact_count", Presence::required),
      field<&VerifyReport::verified_external_image_artifact_count>("verified_external_image_artifact_count",
                                                                   Presence::required),
      field<&VerifyReport::external_image_artifact_bytes>("external_image_artifact_bytes", Presence::required),
      field<&VerifyReport::notes>("notes", Presence::required),
  }};
  return def;
}

// Only the lists that stand for lost or unreadable data are looked at. Orphans and the incomplete
// flag are left to decide_health, and the counters play no part, so a verified count below the
// object count is not a failure by itself.
bool has_failures(const VerifyReport& r) {
  return !r.missing_objects.empty() || !r.corrupt_objects.empty() || !r.unreadable_snapshots.empty() ||
         !r.unreadable_objects.empty() || !r.missing_blobs.empty() || !r.corrupt_blobs.empty() ||
         !r.unreadable_packs.empty() || !r.image_chain_issues.empty();
}

VerifyHealth decide_health(const VerifyReport& r) {
  // Failures are tested first so that a milder finding cannot hide them: one missing blob together
  // with one orphan pack gives failed, not warning.
  if (has_failures(r)) return VerifyHealth::failed;
  if (r.verification_incomplete || !r.orphan_objects.empty() || !r.orphan_packs.empty()) {
    return VerifyHealth::warning;
  }
  return VerifyHealth::healthy;
}

// std::string compares bytes as unsigned char through char_traits<char>::compare (memcmp
// semantics), with a prefix before the longer text: exactly the order the report promises.
void sort_texts(std::vector<std::string>& texts) { std::sort(texts.begin(), texts.end()); }

// Only the hash is compared and std::sort is not stable, so two items with the same hash but
// different actual hashes may end up in either order.
void sort_by_hash(std::vector<CorruptItem>& items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
}

void sort_by_hash(std::vector<UnreadableItem>& items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
}

// The error text breaks ties between equal ids. Items that still tie are equal in both fields, so
// the sorted list is the same whatever order the findings came in.
void sort_snapshots(std::vector<UnreadableSnapshot>& items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.error < b.error;
  });
}

}  // namespace qs::verify_report
