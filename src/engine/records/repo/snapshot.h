// The records of snapshot manifests (`snapshots/<id>.json`: Snapshot, ManifestEntry, ChunkRef,
// CloudPlaceholderEntry) and of their sidecars (`snapshots/<id>.meta.json`: SnapshotMeta), with
// the enumerations EntryKind and BackupKind. All five records are lenient. The readers check
// form only; the snapshot checks judge the values. SnapshotMeta is also a result record that
// the front end prints (its absent optional identities are left out). Plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::repo_records {

enum class EntryKind { File, Dir, Symlink };
enum class BackupKind { Full, Differential, Incremental };

struct ChunkRef {
  std::string hash;
  uint32_t len = 0;

  bool operator==(const ChunkRef&) const = default;
};

struct CloudPlaceholderEntry {
  std::string path;
  std::string provider;
  std::string reason;

  bool operator==(const CloudPlaceholderEntry&) const = default;
};

struct ManifestEntry {
  std::optional<std::string> source_root_id;
  std::optional<std::string> source_root_label;
  std::optional<std::string> source_root_path;
  std::string path;
  EntryKind file_type = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::optional<int64_t> created_at;
  uint32_t mode = 0;
  std::optional<std::string> hash;
  std::optional<std::string> ntfs_security_descriptor;
  std::optional<CloudPlaceholderEntry> cloud_placeholder;
  std::optional<std::vector<ChunkRef>> chunks;

  bool operator==(const ManifestEntry&) const = default;
};

struct Snapshot {
  std::string id;
  std::string timestamp;  // RFC 3339 text, as written
  std::string source_path;
  std::optional<std::string> definition_id;
  std::optional<std::string> definition_name;
  BackupKind backup_kind = BackupKind::Incremental;  // a manifest without the key
  std::optional<std::string> backup_set_id;
  std::optional<std::string> parent_snapshot_id;
  std::optional<std::string> base_full_snapshot_id;
  std::vector<ManifestEntry> entries;

  bool operator==(const Snapshot&) const = default;
};

struct SnapshotMeta {
  std::string id;
  std::string timestamp;
  std::string source_path;
  std::optional<std::string> definition_id;
  std::optional<std::string> definition_name;
  BackupKind backup_kind = BackupKind::Incremental;
  std::optional<std::string> backup_set_id;
  std::optional<std::string> parent_snapshot_id;
  std::optional<std::string> base_full_snapshot_id;
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;

  bool operator==(const SnapshotMeta&) const = default;
};

const json::EnumDef<EntryKind>& json_enum_def(const EntryKind*);
const json::EnumDef<BackupKind>& json_enum_def(const BackupKind*);
const json::RecordDef<ChunkRef>& json_record_def(const ChunkRef*);
const json::RecordDef<CloudPlaceholderEntry>& json_record_def(const CloudPlaceholderEntry*);
const json::RecordDef<ManifestEntry>& json_record_def(const ManifestEntry*);
const json::RecordDef<Snapshot>& json_record_def(const Snapshot*);
const json::RecordDef<SnapshotMeta>& json_record_def(const SnapshotMeta*);

// The lower-case words the documents and results use.
std::string_view entry_kind_word(EntryKind kind);
std::string_view backup_kind_word(BackupKind kind);

// Reads a manifest from its bytes.
engine_error::Result<Snapshot> parse_snapshot_json(std::string_view bytes);

// Reads a manifest one entry at a time, so that a caller that needs only a summary or a few
// entries never holds them all: `head` receives every field but the entries (which it leaves
// empty), and `on_entry` is called with each entry as soon as it is read, in document order. The
// entry may be moved from. Every fault is reported exactly as parse_snapshot_json reports it;
// entries handed out before a fault belong to a document that turned out unreadable.
using ManifestEntrySink = std::function<void(ManifestEntry&)>;
engine_error::Result<void> parse_snapshot_json(std::string_view bytes, Snapshot& head,
                                               const ManifestEntrySink& on_entry);
engine_error::Result<void> parse_snapshot_json(json::InputStream& stream, Snapshot& head,
                                               const ManifestEntrySink& on_entry,
                                               size_t refill_size = json::k_default_refill_size);
// Reads a sidecar from its bytes.
engine_error::Result<SnapshotMeta> parse_snapshot_meta_json(std::string_view bytes);

}  // namespace qs::records::repo_records
