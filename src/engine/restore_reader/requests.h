// The read-only requests the front end runs on an opened reader: the repository summary of
// `info`, the two halves of `list` (backup definitions with their source roots, and snapshot
// metadata), the path search of `search`, and the entry of `verify`. Each builds the values of a
// result record; the records are declared here so the front end prints them with the record
// writer, keys in declaration order.
//
// An encrypted repository that is still locked is refused by every request but `info`, which
// reports the lock instead. Requests run on the caller's thread.
//
// A search may match most entries of a snapshot of millions of files, so its hits are held as
// SearchHits: the fields a hit shares with its manifest (snapshot id, timestamp, source path) and
// with its source root (id, label, path) are stored once and referred to, and a path as its
// folder's text, stored once for all hits in that folder, and its own name. The texts sit in
// blocks that never move. A hit is handed out whole as a SearchHit record.
//
// A source root's id, label or path longer than any path a system takes is kept and shown, by
// `list` and `search` alike, as its first bytes and "…" (requests.cpp gives the bound).
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "hashing/text_ids.h"
#include "json/record.h"
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "util/index_iterator.h"
#include "util/text_arena.h"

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

// The hits of a search in the order found. Appending is one thread's work; a finished set may be
// read from several threads, each filling its own record.
class SearchHits {
 public:
  SearchHits();
  ~SearchHits();
  SearchHits(SearchHits&&);
  SearchHits& operator=(SearchHits&&);

  size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }
  // Fills `out` with hit `index`. Its texts are assigned, not built anew, so one record filled
  // with every hit in turn costs no allocation per hit.
  void fill(size_t index, SearchHit& out) const;
  SearchHit operator[](size_t index) const;

  using Iterator = util::IndexIterator<SearchHits, SearchHit>;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Adds a matching entry of the manifest being read. Its snapshot's fields come with
  // end_manifest, once the manifest has passed its checks.
  void add(const records::repo_records::ManifestEntry& entry);
  // The hits added since the last call are the given snapshot's.
  void end_manifest(const records::repo_records::Snapshot& snapshot);

 private:
  // 48 bytes; the path is the folder's text, "/" and the name, or the name alone.
  struct Hit {
    const char* name;
    uint64_t size;
    int64_t mtime;
    uint64_t name_length : 56;
    uint64_t file_type : 8;
    uint32_t folder;  // in folders_, or k_no_folder for a path without "/"
    uint32_t root;    // in roots_
    uint32_t mode;
  };
  struct ManifestFields {
    size_t end;  // one past its last hit
    std::string id;
    std::string timestamp;
    std::string source_path;
  };
  struct Root {
    std::optional<std::string> id;
    std::optional<std::string> label;
    std::optional<std::string> path;
  };
  static constexpr uint32_t k_no_folder = UINT32_MAX;

  uint32_t folder_of(std::string_view folder);
  uint32_t root_of(const records::repo_records::ManifestEntry& entry);

  std::deque<Hit> hits_;
  std::vector<ManifestFields> manifests_;
  std::vector<Root> roots_;
  hashing::KeyedTextMap<uint32_t> root_ids_;  // by the encoded triple
  hashing::TextIds folders_;
  // Names, in blocks that never move.
  static constexpr size_t k_text_block = 64 * 1024;
  util::TextArena texts_{k_text_block};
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
engine_error::Result<SearchHits> search_entries(const RestoreReader& reader, std::string_view query,
                                               uint64_t limit);

}  // namespace qs::restore_reader
