// job_chunks: the content identity of a file job (JobHash) and its chunk list (JobChunks), held
// compactly. A restore of a million files keeps a job per file; as texts, a hash is 64 characters
// on the heap and a chunk list a vector of such texts. Here a hash that is 64 lower-case
// hexadecimal characters is kept as its 32 bytes, and a chunk list as one array of (bytes,
// length). A list with a hash of any other form keeps each of its hashes as a hashing::BlobId,
// which keeps such a text as it was, so that every text handed back, and so every message and
// every lookup made with it, is the one the manifest held.
//
// Values; a const one may be read from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/blob_id.h"
#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "util/index_iterator.h"

namespace qs::restore_entries {

// A job's hash: the blob id of its whole content, its 32 bytes or the text it came from.
using JobHash = hashing::BlobId;

// A chunk list. Its elements are handed out as ChunkRef values with the hash text rebuilt.
class JobChunkList {
 public:
  JobChunkList() : many_(nullptr) {}
  explicit JobChunkList(const std::vector<records::repo_records::ChunkRef>& chunks);
  JobChunkList(const JobChunkList& o);
  JobChunkList& operator=(const JobChunkList& o);
  JobChunkList(JobChunkList&& o) noexcept;
  JobChunkList& operator=(JobChunkList&& o) noexcept;
  ~JobChunkList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  records::repo_records::ChunkRef operator[](size_t i) const;
  records::repo_records::ChunkRef front() const { return (*this)[0]; }
  uint32_t len(size_t i) const {
    return by_text_ ? (*ids_)[i].len : size_ == 1 ? one_len_ : many_[i].len;
  }
  // The chunk's hash as bytes; nothing when the list keeps texts.
  const pack_index::BlobKey* key(size_t i) const {
    return by_text_ ? nullptr : size_ == 1 ? &one_ : &many_[i].hash;
  }
  // The chunk's location, found by its bytes where it has them.
  pack_index::FoundLocation find_in(const pack_index::BlobLocationMap& locations, size_t i) const;
  // The list as the manifest held it.
  std::vector<records::repo_records::ChunkRef> texts() const;
  friend bool operator==(const JobChunkList& a, const JobChunkList& b) { return a.texts() == b.texts(); }

  using const_iterator = util::IndexIterator<JobChunkList, records::repo_records::ChunkRef>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  struct Flat {
    pack_index::BlobKey hash;
    uint32_t len;
  };
  struct Chunk {
    hashing::BlobId hash;
    uint32_t len;
  };
  void release();
  void take(JobChunkList& o) noexcept;
  // The list of one chunk, most small files' list, lies in the list itself: a job of a large
  // restore then holds no allocation for it. 48 bytes in all.
  union {
    pack_index::BlobKey one_;                               // size_ == 1, by bytes
    Flat* many_;                                            // size_ > 1, by bytes (owned)
    std::vector<Chunk>* ids_;                               // by_text_: when a hash is not a key's (owned)
  };
  uint32_t one_len_ = 0;
  uint32_t size_ = 0;
  bool by_text_ = false;

 protected:
  // Makes the list one of `count` chunks held as bytes, each then given by set_key.
  void make_keys(size_t count);
  void set_key(size_t i, const pack_index::BlobKey& key, uint32_t len) {
    if (size_ == 1) {
      one_ = key;
      one_len_ = len;
    } else {
      many_[i] = Flat{key, len};
    }
  }
  bool present_ = false;  // JobChunks' flag, here to share the padding
};
static_assert(sizeof(JobChunkList) == 48);

// A job's chunk list or none (a file stored as one legacy object), used as an optional.
class JobChunks : private JobChunkList {
 public:
  JobChunks() = default;
  JobChunks(std::nullopt_t) {}
  JobChunks(const std::vector<records::repo_records::ChunkRef>& chunks) : JobChunkList(chunks) { present_ = true; }
  JobChunks(const std::optional<std::vector<records::repo_records::ChunkRef>>& chunks) {
    if (chunks) *this = *chunks;
  }
  JobChunks& operator=(const std::vector<records::repo_records::ChunkRef>& chunks) {
    static_cast<JobChunkList&>(*this) = JobChunkList(chunks);
    present_ = true;
    return *this;
  }

  // A list of `count` chunks held as bytes, each to be given by set_key before it is read.
  static JobChunks of_keys(size_t count) {
    JobChunks chunks;
    chunks.make_keys(count);
    chunks.present_ = true;
    return chunks;
  }
  using JobChunkList::set_key;

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  void reset() { *this = JobChunks(); }
  const JobChunkList& operator*() const { return *this; }
  const JobChunkList* operator->() const { return this; }
  friend bool operator==(const JobChunks& a, const JobChunks& b) {
    return a.present_ == b.present_ && (!a.present_ || *a == *b);
  }
};

}  // namespace qs::restore_entries
