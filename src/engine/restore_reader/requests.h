// The read-only requests the front end runs on an opened reader: the repository summary of
// `info`, the two halves of `list` (backup definitions with their source roots, and snapshot
// metadata), the path search of `search`, and the entry of `verify`. Each builds the values of a
// result record; the records are declared here so the front end prints them with the record
// writer, keys in declaration order.
//
// An encrypted repository that is still locked is refused by every request but `info`, which
// reports the lock instead. Requests run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"

namespace qs::restore_reader {

struct RepositoryInfo {
  std::string repo_path;
  uint32_t repo_version = 0;
  uint32_t reader_repo_version = 0;
  std::string machine_name;
  bool encrypted = false;
  bool unlocked = false;
  std::optional<uint64_t> snapshot_count;
};

struct SourceRootSummary {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> root_path;
};

struct DefinitionSummary {
  std::optional<std::string> definition_id;
  std::optional<std::string> definition_name;
  std::string source_path;
  std::vector<SourceRootSummary> source_roots;
  uint64_t snapshot_count = 0;
  std::optional<std::string> latest_snapshot_id;
};

struct ListResult {
  std::vector<DefinitionSummary> definitions;
  std::vector<records::repo_records::SnapshotMeta> snapshots;
};

struct SearchHit {
  std::string snapshot_id;
  std::string snapshot_timestamp;
  std::string source_path;
  std::optional<std::string> source_root_id;
  std::optional<std::string> source_root_label;
  std::optional<std::string> source_root_path;
  std::string path;
  records::repo_records::EntryKind file_type = records::repo_records::EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
};

const json::RecordDef<RepositoryInfo>& json_record_def(const RepositoryInfo*);
const json::RecordDef<SourceRootSummary>& json_record_def(const SourceRootSummary*);
const json::RecordDef<DefinitionSummary>& json_record_def(const DefinitionSummary*);
const json::RecordDef<ListResult>& json_record_def(const ListResult*);
const json::RecordDef<SearchHit>& json_record_def(const SearchHit*);

// The search limit when none is given.
inline constexpr uint64_t k_default_search_limit = 50;

engine_error::Result<void> require_reader_unlocked(const RestoreReader& reader);
engine_error::Result<RepositoryInfo> repository_info(const RestoreReader& reader);
engine_error::Result<std::vector<DefinitionSummary>> list_definitions(const RestoreReader& reader);
engine_error::Result<std::vector<records::repo_records::SnapshotMeta>> list_snapshots(
    const RestoreReader& reader);
// Both halves of `list`, with the outcome of list_definitions followed by list_snapshots, but a
// manifest that both would read is read once.
engine_error::Result<ListResult> list_repository(const RestoreReader& reader);
engine_error::Result<std::vector<SearchHit>> search_entries(const RestoreReader& reader,
                                                            std::string_view query, uint64_t limit);

}  // namespace qs::restore_reader
