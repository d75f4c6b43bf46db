// snapshot_entries: the entries of a snapshot as a restore reads them, one at a time by index.
// Either a loaded Snapshot's own entries (LoadedEntries, by reference) or CompactEntries, which
// keep what a restore of millions of files needs in a few flat arrays: each folder's text once,
// each name once, hashes as 32 bytes instead of 64 hexadecimal characters (the one digest of
// every empty file once), and every chunk list of the snapshot in one array. An entry is handed
// out whole, exactly as the manifest held it, rebuilt into a scratch entry the caller owns; an
// entry the flat form cannot hold exactly (a hash that is not lower-case hexadecimal, a security
// descriptor, a cloud placeholder) is kept as it was read.
//
// A finished set may be read from several threads at once, each with its own scratch entry;
// appending is one thread's work.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_error/result.h"
#include "hashing/blob_id.h"
#include "hashing/keyed_text.h"
#include "hashing/text_ids.h"
#include "pack_index/blob_location.h"
#include "pack_index/wanted_keys.h"
#include "records/repo/snapshot.h"
#include "restore_entries/entry_indices.h"
#include "restore_reader/restore_reader.h"
#include "restore_target/path_text.h"
#include "util/flat_table.h"
#include "util/text_arena.h"

namespace qs::restore_entries {

struct RestoreFileJob;

class SnapshotEntries {
 public:
  virtual ~SnapshotEntries() = default;
  virtual size_t size() const = 0;
  // The entry at `index`: a reference into the snapshot, or `scratch` filled with it (valid until
  // scratch is used again).
  virtual const records::repo_records::ManifestEntry& entry(
      size_t index, records::repo_records::ManifestEntry& scratch) const = 0;
  // The last component of the entry's path (all of it after its last '/'), without making the
  // entry: a view into the entries, valid as long as they are.
  virtual std::string_view last_component(size_t index) const = 0;
  // The folder names under which the snapshot's source roots are laid out in a new location.
  virtual restore_target::SourceRootFolderNames source_root_folder_names() const = 0;
  // Into `job`, what a file job restoring the entry at `index` (a file with a hash) restores: its
  // hash, chunks, size, time and mode.
  virtual void job_content(size_t index, RestoreFileJob& job) const;
  // Lets `map` read the keys of the chunks of the entries at `indices` from these entries rather
  // than hold its own copies, where these entries hold them; they must then outlive the map.
  virtual void lend_chunk_keys(pack_index::BlobLocationMap& /*map*/, const EntryIndices& /*indices*/) const {}
  // The distinct chunk hashes of the entries at `indices`, read from these entries where they hold
  // them (the set must then not outlive them).
  virtual pack_index::WantedKeys wanted_chunk_keys(const EntryIndices& indices) const;

 protected:
  // Adds the chunk hashes of the entry at `index`, as texts.
  void add_chunk_texts(size_t index, pack_index::WantedKeys& keys,
                       records::repo_records::ManifestEntry& scratch) const;
};

class LoadedEntries final : public SnapshotEntries {
 public:
  explicit LoadedEntries(const records::repo_records::Snapshot& snapshot) : snapshot_(snapshot) {}
  size_t size() const override { return snapshot_.entries.size(); }
  const records::repo_records::ManifestEntry& entry(size_t index,
                                                    records::repo_records::ManifestEntry&) const override {
    return snapshot_.entries[index];
  }
  std::string_view last_component(size_t index) const override;
  restore_target::SourceRootFolderNames source_root_folder_names() const override;

 private:
  const records::repo_records::Snapshot& snapshot_;
};

class CompactEntries final : public SnapshotEntries, private pack_index::BlobKeySource {
 public:
  // Adds the entry as the next index; it may be moved from.
  void append(records::repo_records::ManifestEntry& entry);
  // Takes note of an entry of the snapshot that is not kept (outside the restore's selection):
  // its source root still names the folders of the others.
  void pass_over(const records::repo_records::ManifestEntry& entry) { witness_root(entry); }
  size_t size() const override { return records_.size(); }
  const records::repo_records::ManifestEntry& entry(
      size_t index, records::repo_records::ManifestEntry& scratch) const override;
  std::string_view last_component(size_t index) const override;
  restore_target::SourceRootFolderNames source_root_folder_names() const override;
  void job_content(size_t index, RestoreFileJob& job) const override;
  void lend_chunk_keys(pack_index::BlobLocationMap& map, const EntryIndices& indices) const override;
  pack_index::WantedKeys wanted_chunk_keys(const EntryIndices& indices) const override;
  // Entries kept as they were read, for the tests of the flat form.
  size_t entries_kept_whole() const { return whole_.size(); }
  // Whole-file digests held apart from the chunks, for the same tests.
  size_t digests_held() const { return hashes_.size(); }

 private:
  struct Chunk {
    hashing::BlobKey hash;
    uint32_t len;
  };
  // An entry's name and chunks run from its own start to the next entry's (a name no further than
  // the end of its block).
  // 24 bytes, held for every entry the whole run. An entry whose name or chunks would start past
  // 32 bits, whose name is longer than a block, whose source root is past the 65,535th or whose
  // mode is past the 256th distinct one, is kept as it was read instead.
  struct Record {
    // A size below 4 GiB and a time from 1970 to 2106, as nearly every entry has; an entry with
    // another is flagged, and both of its numbers are in wide_.
    uint32_t size = 0;
    uint32_t mtime = 0;
    uint32_t name_start = 0;   // block * k_name_block + offset into that block of names_
    uint32_t chunk_start = 0;  // into chunks_
    uint32_t folder = 0;  // 1 + id in texts_ of the text before the path's last '/'; 0: no '/'
    uint16_t root = 0;    // 1 + index into roots_; 0: no source-root field
    uint8_t mode = 0;     // into modes_
    uint8_t bits = 0;     // the kind in the low bits, the flags above them
  };
  static_assert(sizeof(Record) == 24);
  // The hash of an entry whose hash is not its only chunk's: few entries have one, so it is looked
  // up by entry rather than given a field in every record.
  struct OwnHash {
    uint32_t entry;
    uint32_t hash;  // into hashes_
  };
  struct Wide {
    uint64_t size;
    int64_t mtime;
    uint32_t entry;
  };
  struct Root {
    std::optional<std::string> id, label, path;
    bool operator==(const Root&) const = default;
  };

  // A chunk's hash and length by its number in chunks_.
  const pack_index::BlobKey& blob_key(uint32_t reference) const override { return chunks_[reference].hash; }
  uint32_t blob_len(uint32_t reference) const override { return chunks_[reference].len; }
  // Where a name of `size` bytes would start (past the last block's room, in a new block); none
  // for a name longer than a block or one that would end past 32 bits.
  std::optional<uint32_t> name_start_of(size_t size) const;
  std::string_view name_of(size_t index) const;
  // The root's number (moving its fields out of `entry`), or k_no_room, leaving `entry` as it was.
  static constexpr uint32_t k_no_room = UINT32_MAX;
  uint32_t intern_root(records::repo_records::ManifestEntry& entry);
  // Keeps the entry's source-root id and label when its id is met for the first time: the folder
  // names of the source roots depend on those alone, in the order they first appear.
  void witness_root(const records::repo_records::ManifestEntry& entry);
  // The number the mode has or would have in modes_; none once modes_ is full.
  std::optional<uint8_t> mode_id_of(uint32_t mode) const;
  // Where the whole-file digest of a new entry is kept, sharing a slot with an earlier chunkless
  // entry's equal digest.
  uint32_t intern_hash(const hashing::BlobKey& digest, bool chunkless);
  const hashing::BlobKey& own_hash(size_t index) const;
  std::pair<uint64_t, int64_t> size_and_mtime(size_t index) const;

  std::deque<Record> records_;
  // Names in a text arena, none split between two blocks and none in a block of its own, so that
  // a name is handed out as a view and its length is where the next one starts.
  static constexpr size_t k_name_block = 64 * 1024;
  util::TextArena names_{k_name_block, k_name_block};
  std::deque<Chunk> chunks_;
  std::deque<hashing::BlobKey> hashes_;
  std::deque<OwnHash> own_hashes_;  // in entry order
  std::deque<Wide> wide_;           // in entry order
  // The slots in hashes_ of the digests of chunkless entries (empty files: one digest for them
  // all), under a table placed by the blob keys' hash; emptied when full, so that it stays small
  // whatever the entries are.
  static constexpr size_t k_chunkless_digests = 256;
  std::vector<uint32_t> chunkless_;
  util::FlatTable chunkless_index_;  // over chunkless_
  std::vector<uint32_t> modes_;  // the distinct modes, at most 256
  // Each folder text once, numbered in the order first met. Folder names are chosen on the
  // backed-up machine: the set places them by this process's keyed hash, so that no set of names
  // can pile into one run of slots.
  hashing::TextIds texts_;
  std::vector<Root> roots_;
  hashing::KeyedTextMap<uint32_t> root_index_;
  std::vector<std::pair<uint64_t, int64_t>> created_at_;  // (index, time), in index order
  std::unordered_map<uint64_t, records::repo_records::ManifestEntry> whole_;
  records::repo_records::Snapshot root_witnesses_;  // an entry per source-root id, in first-seen order
  hashing::KeyedTextSet witnessed_ids_;
};

}  // namespace qs::restore_entries

namespace qs::restore_entries::snapshot_entries {

// Which entries of a snapshot are kept; an empty filter keeps them all. It may change an entry it
// keeps, to keep less of it than the manifest holds.
using EntryFilter = std::function<bool(records::repo_records::ManifestEntry&)>;

// The snapshot `id` read as a stream into compact entries, with every check load_snapshot makes:
// the head (every field but the entries) and the entries. With `keep`, the entries kept are those
// it keeps: a restore of one folder then holds that folder's entries alone, whatever the size of
// the snapshot.
engine_error::Result<records::repo_records::Snapshot> load_compact(const restore_reader::RestoreReader& reader,
                                                                  std::string_view id,
                                                                  restore_entries::CompactEntries& entries,
                                                                  const EntryFilter& keep = {});

// The whole snapshot rebuilt from a head and its entries.
records::repo_records::Snapshot rebuild(const records::repo_records::Snapshot& head,
                                        const restore_entries::SnapshotEntries& entries);

}  // namespace qs::restore_entries::snapshot_entries
