// The result of a verification run (VerifyReport), the options a caller chooses (VerifyOptions),
// the list elements the phases fill, and the rule that turns the findings into one health word.
// The report is printed by the front end as the `verify` document: the records below are
// declared for the record writer, keys in declaration order.
//
// Plain values; nothing here is shared between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "json/record.h"

namespace qs::verify_report {

struct VerifyOptions {
  std::optional<std::string> external_image_passphrase;
  // The `verify` command switches the status beacon update and the telemetry event off.
  bool skip_status_updates = false;
};

enum class VerifyHealth { healthy, warning, failed };

// The kind of an image backup, as image chain findings name it.
enum class ImageBackupKind { full, differential, incremental };

struct CorruptItem {
  std::string hash;
  std::string actual_hash;
  bool operator==(const CorruptItem&) const = default;
};

struct UnreadableItem {
  std::string hash;
  std::string error;
  bool operator==(const UnreadableItem&) const = default;
};

struct UnreadableSnapshot {
  std::string id;
  std::string error;
  bool operator==(const UnreadableSnapshot&) const = default;
};

struct ImageChainIssue {
  std::string backup_id;
  std::string set_id;
  ImageBackupKind kind = ImageBackupKind::full;
  std::string error;
  bool repairable = false;
  bool operator==(const ImageChainIssue&) const = default;
};

struct VerifyReport {
  VerifyHealth status = VerifyHealth::healthy;
  uint64_t manifest_count = 0;
  uint64_t snapshot_count = 0;
  uint64_t file_count = 0;
  uint64_t object_count = 0;
  uint64_t referenced_object_count = 0;
  uint64_t verified_object_count = 0;
  uint64_t logical_bytes = 0;
  uint64_t object_bytes = 0;
  std::vector<std::string> missing_objects;
  std::vector<CorruptItem> corrupt_objects;
  std::vector<UnreadableSnapshot> unreadable_snapshots;
  std::vector<UnreadableItem> unreadable_objects;
  std::vector<std::string> orphan_objects;
  std::vector<std::string> missing_blobs;
  std::vector<CorruptItem> corrupt_blobs;
  std::vector<std::string> orphan_packs;
  std::vector<UnreadableItem> unreadable_packs;
  bool verification_incomplete = false;
  std::vector<ImageChainIssue> image_chain_issues;
  uint64_t verified_image_chain_count = 0;
  uint64_t external_image_artifact_count = 0;
  uint64_t verified_external_image_artifact_count = 0;
  uint64_t external_image_artifact_bytes = 0;
  std::vector<std::string> notes;
  bool operator==(const VerifyReport&) const = default;
};

const json::EnumDef<VerifyHealth>& json_enum_def(const VerifyHealth*);
const json::EnumDef<ImageBackupKind>& json_enum_def(const ImageBackupKind*);
const json::RecordDef<CorruptItem>& json_record_def(const CorruptItem*);
const json::RecordDef<UnreadableItem>& json_record_def(const UnreadableItem*);
const json::RecordDef<UnreadableSnapshot>& json_record_def(const UnreadableSnapshot*);
const json::RecordDef<ImageChainIssue>& json_record_def(const ImageChainIssue*);
const json::RecordDef<VerifyReport>& json_record_def(const VerifyReport*);

// Whether the findings fail the repository: a missing, corrupt or unreadable object, snapshot,
// blob or pack, or an image-chain issue.
bool has_failures(const VerifyReport& report);
// The health of a report whose lists and flag are filled: failed on a failure; else warning for
// an incomplete run or an orphan; else healthy. Notes never count.
VerifyHealth decide_health(const VerifyReport& report);

// Ascending by the first text, bytewise (a prefix before the longer text); the order of equal
// first texts is left open.
void sort_texts(std::vector<std::string>& texts);
void sort_by_hash(std::vector<CorruptItem>& items);
void sort_by_hash(std::vector<UnreadableItem>& items);
// By `id`, then by `error`.
void sort_snapshots(std::vector<UnreadableSnapshot>& items);

}  // namespace qs::verify_report
