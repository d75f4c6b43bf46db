/*
 * Builds, copies, moves and reads chunk lists held in one of three forms: a single key in the list
 * itself, an owned array of keys, or an owned vector of hash ids. by_text_ and size_ together tell
 * which union member is live, so they must change in step with it. Reading turns keys back into
 * hash texts.
 */
#include "restore_entries/job_chunks.h"

#include <algorithm>

namespace qs::restore_entries {

using records::repo_records::ChunkRef;

JobChunkList::JobChunkList(const std::vector<ChunkRef>& chunks)
    : many_(nullptr), size_(static_cast<uint32_t>(chunks.size())) {
  // One hash that is no key puts the whole list in this form, even after others have parsed; the
  // half-filled array is then freed by its unique_ptr.
  auto keep_texts = [&] {
    auto ids = std::make_unique<std::vector<Chunk>>();
    ids->reserve(chunks.size());
    for (const ChunkRef& chunk : chunks) ids->push_back(Chunk{chunk.hash, chunk.len});
    ids_ = ids.release();
    by_text_ = true;
  };
  if (chunks.size() == 1) {
    std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(chunks[0].hash);
    if (!key) {
      keep_texts();
      return;
    }
    one_ = *key;
    one_len_ = chunks[0].len;
    return;
  }
  if (chunks.empty()) return;
  auto flat = std::make_unique_for_overwrite<Flat[]>(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(chunks[i].hash);
    if (!key) {
      keep_texts();
      return;
    }
    flat[i] = Flat{*key, chunks[i].len};
  }
  many_ = flat.release();
}

// Leaves the chunks unset. A count of 1 needs no array, as set_key then writes one_.
void JobChunkList::make_keys(size_t count) {
  release();
  size_ = static_cast<uint32_t>(count);
  if (count > 1) many_ = new Flat[count];
}

// Frees by the form by_text_ and size_ describe, so it must run before either changes.
void JobChunkList::release() {
  if (by_text_) {
    delete ids_;
  } else if (size_ > 1) {
    delete[] many_;
  }
  many_ = nullptr;
  size_ = 0;
  by_text_ = false;
}

JobChunkList::JobChunkList(const JobChunkList& o)
    : many_(nullptr), one_len_(o.one_len_), size_(o.size_), by_text_(o.by_text_), present_(o.present_) {
  if (by_text_) {
    ids_ = new std::vector<Chunk>(*o.ids_);
  } else if (size_ == 1) {
    one_ = o.one_;
  } else if (size_ > 1) {
    many_ = new Flat[size_];
    std::copy_n(o.many_, size_, many_);
  }
}

JobChunkList::JobChunkList(JobChunkList&& o) noexcept : many_(nullptr) { take(o); }

// Overwrites the union without freeing it, so this list must own nothing yet: move assignment
// calls release first. A source of one chunk held by bytes keeps its chunk.
void JobChunkList::take(JobChunkList& o) noexcept {
  one_len_ = o.one_len_;
  size_ = o.size_;
  by_text_ = o.by_text_;
  present_ = o.present_;
  if (by_text_) {
    ids_ = o.ids_;
  } else if (size_ == 1) {
    one_ = o.one_;
  } else {
    many_ = o.many_;
  }
  if (by_text_ || size_ > 1) {
    // What was owned moves: the source keeps an empty list.
    o.many_ = nullptr;
    o.size_ = 0;
    o.by_text_ = false;
  }
}

JobChunkList& JobChunkList::operator=(const JobChunkList& o) {
  // The copy is made first, so a failed allocation leaves this list as it was.
  if (this != &o) *this = JobChunkList(o);
  return *this;
}

JobChunkList& JobChunkList::operator=(JobChunkList&& o) noexcept {
  if (this != &o) {
    release();
    take(o);
  }
  return *this;
}

ChunkRef JobChunkList::operator[](size_t i) const {
  if (by_text_) return ChunkRef{(*ids_)[i].hash.text(), len(i)};
  return ChunkRef{pack_index::blob_key_text(*key(i)), len(i)};
}

pack_index::FoundLocation JobChunkList::find_in(const pack_index::BlobLocationMap& locations, size_t i) const {
  if (!by_text_) return locations.find(*key(i));
  const hashing::BlobId& hash = (*ids_)[i].hash;
  return hash.key() != nullptr ? locations.find(*hash.key()) : locations.find(hash.text());
}

std::vector<ChunkRef> JobChunkList::texts() const {
  std::vector<ChunkRef> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace qs::restore_entries
