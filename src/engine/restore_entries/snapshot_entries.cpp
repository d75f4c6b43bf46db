/*
 * Holds the entries of a snapshot manifest in flat arrays and rebuilds them on demand. append
 * splits an entry into a small record plus shared pools of roots, modes, folder texts, names,
 * chunks and hashes; an entry that does not fit this form is moved into whole_. A record stores
 * where its name and chunks start but not where they end: the next record's start closes the
 * range, so the order of records is the order of the pools. Optional or oversized values sit in
 * side lists in entry order, found by binary search. File jobs and wanted keys are read straight
 * from the bytes where possible.
 */
#include "restore_entries/snapshot_entries.h"

#include <algorithm>
#include <tuple>

#include "hashing/keyed_hash.h"
#include "restore_entries/file_job.h"
#include "restore_target/target_identity.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"

namespace qs::restore_entries {

using records::repo_records::ChunkRef;
using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

namespace {

// A record's kind and flags share its last byte.
constexpr uint8_t k_kind_mask = 3;
// The flags start at 4, so a kind above 3 would be read back as a flag.
static_assert(static_cast<uint8_t>(EntryKind::File) <= k_kind_mask &&
              static_cast<uint8_t>(EntryKind::Dir) <= k_kind_mask &&
              static_cast<uint8_t>(EntryKind::Symlink) <= k_kind_mask);
enum Flag : uint8_t {
  k_has_hash = 4,
  k_hash_is_chunk = 8,  // the hash is the one chunk's; without it, the hash is in own_hashes_
  k_has_chunks = 16,
  k_has_created_at = 32,
  k_whole = 64,  // kept as read, in whole_
  k_wide = 128,  // the size and time are in wide_
};

// A hash the flat form holds is a blob key: any other text could not be given back exactly.
bool fits_flat(const ManifestEntry& entry) {
  // The record has no place for these two fields, so an entry with either is kept whole.
  if (entry.ntfs_security_descriptor || entry.cloud_placeholder) return false;
  if (entry.hash && !hashing::is_blob_key_text(*entry.hash)) return false;
  if (entry.chunks) {
    for (const ChunkRef& chunk : *entry.chunks) {
      if (!hashing::is_blob_key_text(chunk.hash)) return false;
    }
  }
  return true;
}

// The key of a text fits_flat accepted.
hashing::BlobKey key_of(std::string_view text) { return hashing::parse_blob_key(text).value_or(hashing::BlobKey{}); }

std::string_view last_component_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void set_optional(std::optional<std::string>& out, const std::optional<std::string>& value) {
  if (value) {
    out = *value;
  } else {
    out.reset();
  }
}

}  // namespace

// The general way, through a full entry. CompactEntries falls back on it for entries kept whole.
// An absent hash becomes the empty text.
void SnapshotEntries::job_content(size_t index, RestoreFileJob& job) const {
  ManifestEntry scratch;
  const ManifestEntry& entry = this->entry(index, scratch);
  job.hash = entry.hash.value_or(std::string());
  job.chunks = entry.chunks;
  job.size = entry.size;
  job.mtime = entry.mtime;
  job.mode = entry.mode;
}

void SnapshotEntries::add_chunk_texts(size_t index, pack_index::WantedKeys& keys, ManifestEntry& scratch) const {
  const ManifestEntry& entry = this->entry(index, scratch);
  if (!entry.chunks) return;
  for (const ChunkRef& chunk : *entry.chunks) keys.add(chunk.hash);
}

pack_index::WantedKeys SnapshotEntries::wanted_chunk_keys(const EntryIndices& indices) const {
  pack_index::WantedKeys keys;
  // One scratch entry serves the whole loop, so that its buffers can be used again from entry to
  // entry.
  ManifestEntry scratch;
  for (size_t index : indices) add_chunk_texts(index, keys, scratch);
  return keys;
}

std::string_view LoadedEntries::last_component(size_t index) const {
  return last_component_of(snapshot_.entries[index].path);
}

restore_target::SourceRootFolderNames LoadedEntries::source_root_folder_names() const {
  return restore_target::target_identity::build_source_root_folder_names(snapshot_);
}

// Returns 0 for an entry without any root field, otherwise the root's position in roots_ plus one,
// or k_no_room. Only a root seen for the first time is moved out of the entry.
uint32_t CompactEntries::intern_root(ManifestEntry& entry) {
  if (!entry.source_root_id && !entry.source_root_label && !entry.source_root_path) return 0;
  // Each present field with its length, so that no two different triples share a key.
  std::string key;
  // An absent field is "-", which differs from an empty one, "0:". The id "ab", no label and the
  // path "/x" give "2:ab|-|2:/x|".
  for (const auto* field : {&entry.source_root_id, &entry.source_root_label, &entry.source_root_path}) {
    key += *field ? util::fmt("{}:", (*field)->size()) + **field : std::string("-");
    key += '|';
  }
  auto found = root_index_.find(key);
  if (found != root_index_.end()) return found->second;
  // Record::root has 16 bits and 0 is taken, which leaves 1 to 65535. The test stands before the
  // moves, so an entry refused here still has its root fields when it goes into whole_.
  if (roots_.size() >= UINT16_MAX) return k_no_room;
  roots_.push_back({std::move(entry.source_root_id), std::move(entry.source_root_label),
                    std::move(entry.source_root_path)});
  // Taken after the push, so the first root gets 1; entry subtracts the one again.
  uint32_t index = static_cast<uint32_t>(roots_.size());
  root_index_.emplace(std::move(key), index);
  return index;
}

// Returns the position of the mode in modes_. A result equal to modes_.size() means a new mode,
// which append adds once it knows that the entry fits. A last record kept whole is not consulted,
// as append gives it no mode.
std::optional<uint8_t> CompactEntries::mode_id_of(uint32_t mode) const {
  // A snapshot has a handful of modes, most often the last one's again.
  if (!records_.empty() && !(records_.back().bits & k_whole) && modes_[records_.back().mode] == mode) {
    return records_.back().mode;
  }
  auto found = std::find(modes_.begin(), modes_.end(), mode);
  if (found != modes_.end()) return static_cast<uint8_t>(found - modes_.begin());
  // An id is one byte, so modes_ holds at most 256 modes (0 to 255); an entry with a further one
  // is kept whole.
  if (modes_.size() > UINT8_MAX) return std::nullopt;
  return static_cast<uint8_t>(modes_.size());
}

// Returns the slot of the digest in hashes_. Digests of entries without chunks are looked up
// first, so that equal ones can share a slot; the others are stored without a search.
uint32_t CompactEntries::intern_hash(const hashing::BlobKey& digest, bool chunkless) {
  const auto hash_of = [this](uint32_t at) { return hashing::blob_key_hash(hashes_[chunkless_[at]]); };
  util::FlatTable::Spot spot;
  if (chunkless) {
    // Bounds the lookup table: once it is full it starts again from nothing. Slots already given
    // out stay valid because hashes_ is untouched; a digest seen before may merely be stored a
    // second time. The list is emptied along with the index, whose entries are positions in it.
    if (chunkless_.size() >= k_chunkless_digests) {
      chunkless_.clear();
      chunkless_index_.rebuild(0, hash_of);
    }
    // Room is made before the search, because the spot found is filled further down and must still
    // be the right one then.
    chunkless_index_.make_room(hash_of);
    spot = chunkless_index_.locate(hashing::blob_key_hash(digest),
                                   [&](uint32_t at) { return hashes_[chunkless_[at]] == digest; });
    if (spot.entry != util::FlatTable::k_none) return chunkless_[spot.entry];
  }
  hashes_.push_back(digest);
  const auto slot = static_cast<uint32_t>(hashes_.size() - 1);
  if (chunkless) {
    // The index gets the position the slot is about to take in chunkless_, so this comes before
    // the push.
    chunkless_index_.fill(spot, static_cast<uint32_t>(chunkless_.size()));
    chunkless_.push_back(slot);
  }
  return slot;
}

// To be called only for a record with k_has_hash and without k_hash_is_chunk: the search then
// lands on the entry's own element. For another record it would give a later entry's hash or run
// off the end.
const hashing::BlobKey& CompactEntries::own_hash(size_t index) const {
  auto found = std::lower_bound(own_hashes_.begin(), own_hashes_.end(), index,
                                [](const OwnHash& own, size_t i) { return own.entry < i; });
  return hashes_[found->hash];
}

std::pair<uint64_t, int64_t> CompactEntries::size_and_mtime(size_t index) const {
  const Record& record = records_[index];
  if (!(record.bits & k_wide)) return {record.size, record.mtime};
  // append adds to wide_ in entry order, which keeps it sorted, and k_wide says that the element
  // exists.
  auto found = std::lower_bound(wide_.begin(), wide_.end(), index,
                                [](const Wide& wide, size_t i) { return wide.entry < i; });
  return {found->size, found->mtime};
}

// Tells where a name of this size would be placed, or nothing if it is longer than a block or
// would end past 32 bits. The end matters too, because the next record may store it as its own
// name_start.
std::optional<uint32_t> CompactEntries::name_start_of(size_t size) const {
  if (size > k_name_block) return std::nullopt;
  const uint64_t start = names_.next_position(size);
  if (start + size > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(start);
}

std::string_view CompactEntries::name_of(size_t index) const {
  // The next record's start serves as the end even if that record is kept whole, since append
  // gives such a record a name_start as well.
  const uint64_t next = index + 1 == records_.size() ? names_.end() : records_[index + 1].name_start;
  return names_.view_until(records_[index].name_start, next);
}

// Keeps one small entry per distinct root id, with the label it was first seen with, so that
// source_root_folder_names can work without the full entries.
void CompactEntries::witness_root(const ManifestEntry& entry) {
  if (!entry.source_root_id) return;
  // Neighbouring entries share their root: most are answered by the last witness.
  if (!root_witnesses_.entries.empty() && root_witnesses_.entries.back().source_root_id == entry.source_root_id) {
    return;
  }
  if (!witnessed_ids_.insert(*entry.source_root_id).second) return;
  ManifestEntry& witness = root_witnesses_.entries.emplace_back();
  witness.source_root_id = entry.source_root_id;
  witness.source_root_label = entry.source_root_label;
}

void CompactEntries::append(ManifestEntry& entry) {
  // Must come first: intern_root and whole_ move fields out of the entry.
  witness_root(entry);
  Record record;
  // Both stay within 32 bits: what would pass them is kept whole.
  record.name_start = static_cast<uint32_t>(names_.end());
  record.chunk_start = static_cast<uint32_t>(chunks_.size());
  const size_t chunk_count = entry.chunks ? entry.chunks->size() : 0;
  const size_t slash = entry.path.rfind('/');
  const size_t name_size = slash == std::string::npos ? entry.path.size() : entry.path.size() - slash - 1;
  const std::optional<uint32_t> name_start = name_start_of(name_size);
  const std::optional<uint8_t> mode = mode_id_of(entry.mode);
  // Everything that could refuse the entry is tested before a pool is touched, so an entry kept
  // whole leaves no stray name, mode or chunk behind. The chunk count is compared by subtraction,
  // which cannot overflow as chunks_ never passes UINT32_MAX.
  const bool fits = fits_flat(entry) && name_start && mode && records_.size() < UINT32_MAX &&
                    chunk_count <= UINT32_MAX - chunks_.size() &&
                    static_cast<uint8_t>(entry.file_type) <= k_kind_mask;
  // An entry that does not fit never reaches intern_root, so its root fields are still in place
  // for whole_.
  const uint32_t root = fits ? intern_root(entry) : k_no_room;
  if (root == k_no_room) {
    // The record keeps the name_start and chunk_start set above, although it has no name or chunks
    // in the pools: the record before it ends there.
    record.bits = k_whole;
    whole_.emplace(records_.size(), std::move(entry));
    records_.push_back(record);
    return;
  }
  record.name_start = *name_start;
  if (*mode == modes_.size()) modes_.push_back(entry.mode);
  record.mode = *mode;
  record.bits = static_cast<uint8_t>(entry.file_type);
  // A file of 5368709120 bytes, or a time before 1970, does not fit 32 bits and goes to wide_ with
  // both values.
  if (entry.size <= UINT32_MAX && entry.mtime >= 0 && entry.mtime <= int64_t{UINT32_MAX}) {
    record.size = static_cast<uint32_t>(entry.size);
    record.mtime = static_cast<uint32_t>(entry.mtime);
  } else {
    record.bits |= k_wide;
    wide_.push_back({entry.size, entry.mtime, static_cast<uint32_t>(records_.size())});
  }
  record.root = static_cast<uint16_t>(root);
  std::string_view path = entry.path;
  if (slash != std::string_view::npos) {
    // Numbers stay below 2^32 - 1, so that 1 + a number fits a record: the set holds fewer.
    static_assert(util::FlatTable::k_max_entries < UINT32_MAX);
    // 0 stands for a path without a slash. "a/b/c.txt" stores the folder "a/b" and the name
    // "c.txt"; entry puts the slash back.
    record.folder = 1 + texts_.id_of(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  names_.append(path);  // at name_start, as name_start_of found
  if (entry.created_at) {
    record.bits |= k_has_created_at;
    created_at_.emplace_back(records_.size(), *entry.created_at);
  }
  if (entry.chunks) {
    record.bits |= k_has_chunks;
    for (const ChunkRef& chunk : *entry.chunks) {
      chunks_.push_back(Chunk{key_of(chunk.hash), chunk.len});
    }
  }
  if (entry.hash) {
    record.bits |= k_has_hash;
    // A file of one chunk often has that chunk's hash as its own; the flag then saves a second
    // copy of the bytes.
    if (entry.chunks && entry.chunks->size() == 1 && entry.chunks->front().hash == *entry.hash) {
      record.bits |= k_hash_is_chunk;
    } else {
      // An empty chunk list counts as chunkless here, just like an absent one.
      const uint32_t slot = intern_hash(key_of(*entry.hash), chunk_count == 0);
      own_hashes_.push_back({static_cast<uint32_t>(records_.size()), slot});
    }
  }
  // Pushed last: until here records_.size() is this entry's number, which the side lists above
  // have stored.
  records_.push_back(record);
}

// Returns the stored entry if it was kept whole, otherwise scratch filled in. The result may thus
// change with the next use of scratch. As scratch still holds the entry before, each field is
// either set or reset.
const ManifestEntry& CompactEntries::entry(size_t index, ManifestEntry& scratch) const {
  const Record& record = records_[index];
  if (record.bits & k_whole) return whole_.at(index);
  const bool last = index + 1 == records_.size();
  const uint64_t chunk_end = last ? chunks_.size() : records_[index + 1].chunk_start;

  if (record.root == 0) {
    scratch.source_root_id.reset();
    scratch.source_root_label.reset();
    scratch.source_root_path.reset();
  } else {
    const Root& root = roots_[record.root - 1];
    set_optional(scratch.source_root_id, root.id);
    set_optional(scratch.source_root_label, root.label);
    set_optional(scratch.source_root_path, root.path);
  }
  scratch.path.clear();
  if (record.folder != 0) {
    scratch.path += texts_.text(record.folder - 1);
    scratch.path += '/';
  }
  scratch.path += name_of(index);
  scratch.file_type = static_cast<EntryKind>(record.bits & k_kind_mask);
  std::tie(scratch.size, scratch.mtime) = size_and_mtime(index);
  scratch.created_at.reset();
  if (record.bits & k_has_created_at) {
    // INT64_MIN makes the searched pair sort no later than the stored one with this index,
    // whatever its time.
    auto found = std::lower_bound(created_at_.begin(), created_at_.end(), std::pair<uint64_t, int64_t>(index, INT64_MIN));
    scratch.created_at = found->second;
  }
  scratch.mode = modes_[record.mode];
  scratch.ntfs_security_descriptor.reset();
  scratch.cloud_placeholder.reset();
  if (record.bits & k_has_chunks) {
    // An existing vector is resized rather than replaced, which lets the chunk texts reuse their
    // memory.
    if (!scratch.chunks) scratch.chunks.emplace();
    std::vector<ChunkRef>& chunks = *scratch.chunks;
    chunks.resize(chunk_end - record.chunk_start);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Chunk& flat = chunks_[record.chunk_start + i];
      hashing::blob_key_text_into(flat.hash, chunks[i].hash);
      chunks[i].len = flat.len;
    }
  } else {
    scratch.chunks.reset();
  }
  if (!(record.bits & k_has_hash)) {
    scratch.hash.reset();
  } else if (record.bits & k_hash_is_chunk) {
    // Reads the chunk text rebuilt just above, so the chunks have to be done before the hash.
    scratch.hash = scratch.chunks->front().hash;
  } else {
    scratch.hash = hashing::blob_key_text(own_hash(index));
  }
  return scratch;
}

// The view points into the stored entry or the name pool, not into a temporary.
std::string_view CompactEntries::last_component(size_t index) const {
  if (records_[index].bits & k_whole) return last_component_of(whole_.at(index).path);
  return name_of(index);
}

void CompactEntries::job_content(size_t index, RestoreFileJob& job) const {
  const Record& record = records_[index];
  if (record.bits & k_whole) return SnapshotEntries::job_content(index, job);
  // Straight from the bytes: no text of the entry is made.
  std::tie(job.size, job.mtime) = size_and_mtime(index);
  job.mode = modes_[record.mode];
  if (record.bits & k_has_chunks) {
    const uint64_t end = index + 1 == records_.size() ? chunks_.size() : records_[index + 1].chunk_start;
    // A record with k_has_chunks and no chunks gives a list that is present but empty, which
    // differs from the reset below.
    job.chunks = JobChunks::of_keys(end - record.chunk_start);
    for (uint64_t i = record.chunk_start; i < end; ++i) {
      job.chunks.set_key(i - record.chunk_start, chunks_[i].hash, chunks_[i].len);
    }
  } else {
    job.chunks.reset();
  }
  if (!(record.bits & k_has_hash)) {
    // The same empty text that the general way gives for an absent hash.
    job.hash = JobHash(std::string());
  } else if (record.bits & k_hash_is_chunk) {
    job.hash = JobHash(chunks_[record.chunk_start].hash);
  } else {
    job.hash = JobHash(own_hash(index));
  }
}

void CompactEntries::lend_chunk_keys(pack_index::BlobLocationMap& map, const EntryIndices& indices) const {
  // A map filled from these entries' wanted keys holds no copy to give back: no walk over every chunk.
  if (map.keys_held() == 0) return;
  // Entries kept whole have no chunks in chunks_, so there is no number to refer to and they are
  // passed by.
  for (size_t index : indices) {
    const Record& record = records_[index];
    if ((record.bits & k_whole) || !(record.bits & k_has_chunks)) continue;
    const uint64_t end = index + 1 == records_.size() ? chunks_.size() : records_[index + 1].chunk_start;
    // The number handed over is the chunk's position in chunks_, not the entry's index.
    for (uint64_t i = record.chunk_start; i < end; ++i) map.refer(*this, static_cast<uint32_t>(i));
  }
  // Only after the loop, when every chunk of the chosen entries has been referred to.
  map.drop_referred_copies();
}

// Gives chunks held as bytes by their position in chunks_, which the keys resolve through the
// entries passed to them; chunks of entries kept whole are added as texts.
pack_index::WantedKeys CompactEntries::wanted_chunk_keys(const EntryIndices& indices) const {
  pack_index::WantedKeys keys(this);
  ManifestEntry scratch;
  for (size_t index : indices) {
    const Record& record = records_[index];
    if (record.bits & k_whole) {
      add_chunk_texts(index, keys, scratch);
      continue;
    }
    if (!(record.bits & k_has_chunks)) continue;
    const uint64_t end = index + 1 == records_.size() ? chunks_.size() : records_[index + 1].chunk_start;
    for (uint64_t i = record.chunk_start; i < end; ++i) keys.add_reference(static_cast<uint32_t>(i));
  }
  return keys;
}

restore_target::SourceRootFolderNames CompactEntries::source_root_folder_names() const {
  // The witnesses stand in for the snapshot: they carry the root ids and labels but no paths or
  // content.
  return restore_target::target_identity::build_source_root_folder_names(root_witnesses_);
}

}  // namespace qs::restore_entries

namespace qs::restore_entries::snapshot_entries {

// Reads the manifest entry by entry into the compact form, so the full list is not built here. An
// empty filter keeps every entry. What entries already holds is not cleared first.
engine_error::Result<records::repo_records::Snapshot> load_compact(const restore_reader::RestoreReader& reader,
                                                                  std::string_view id,
                                                                  restore_entries::CompactEntries& entries,
                                                                  const EntryFilter& keep) {
  store::RepositoryStore store = restore_reader::open_repository_store(reader);
  return restore_reader::stream_snapshot_manifest(
      store, util::fmt("snapshots/{}.json", id), id, [&entries, &keep](ManifestEntry& entry) {
        if (keep && !keep(entry)) {
          entries.pass_over(entry);
        } else {
          entries.append(entry);
        }
      });
}

records::repo_records::Snapshot rebuild(const records::repo_records::Snapshot& head,
                                        const restore_entries::SnapshotEntries& entries) {
  records::repo_records::Snapshot snapshot = head;
  snapshot.entries.clear();
  snapshot.entries.reserve(entries.size());
  ManifestEntry scratch;
  // push_back copies, so using scratch again for the next entry does not disturb those already
  // added.
  for (size_t i = 0; i < entries.size(); ++i) snapshot.entries.push_back(entries.entry(i, scratch));
  return snapshot;
}

}  // namespace qs::restore_entries::snapshot_entries
