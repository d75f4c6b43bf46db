/*
 * Keeps chunk hashes in a compact form for restore jobs: a hash that parses as a blob key is
 * stored as that key, and other text is kept verbatim. JobHash makes this choice for one hash,
 * JobChunkList for a whole list at once. Readers get text back in either case, rebuilt from the
 * key when needed.
 */
#include "restore/job_chunks.h"

#include <algorithm>

namespace qs::restore {

using records::repo_records::ChunkRef;

JobHash::JobHash(std::string_view text) {
  if (std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(text)) {
    key_ = *key;
  } else {
    other_ = std::make_unique<std::string>(text);
  }
}

JobHash::JobHash(const JobHash& o)
    : key_(o.key_), other_(o.other_ ? std::make_unique<std::string>(*o.other_) : nullptr) {}

// The deep copy is complete before this object is changed.
JobHash& JobHash::operator=(const JobHash& o) {
  if (this != &o) *this = JobHash(o);
  return *this;
}

std::string JobHash::text() const {
  return other_ ? *other_ : pack_index::blob_key_text(key_);
}

bool operator==(const JobHash& a, std::string_view b) {
  if (a.other_) return std::string_view(*a.other_) == b;
  // Text that does not parse cannot equal a stored key, so the answer is false.
  std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(b);
  return key && *key == a.key_;
}

JobChunkList::JobChunkList(const std::vector<ChunkRef>& chunks) : size_(static_cast<uint32_t>(chunks.size())) {
  auto flat = std::make_unique_for_overwrite<Flat[]>(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(chunks[i].hash);
    if (!key) {
      // One unparsable hash switches the entire list to its text form, and the keys gathered so
      // far are dropped.
      texts_ = std::make_unique<std::vector<ChunkRef>>(chunks);
      return;
    }
    flat[i] = Flat{*key, chunks[i].len};
  }
  // An empty list leaves both forms null, so indexing needs i below the size.
  if (!chunks.empty()) flat_ = std::move(flat);
}

JobChunkList::JobChunkList(const JobChunkList& o) : size_(o.size_), present_(o.present_) {
  if (o.flat_) {
    // The elements start uninitialized; the copy below fills all of them.
    flat_ = std::make_unique_for_overwrite<Flat[]>(size_);
    std::copy_n(o.flat_.get(), size_, flat_.get());
  }
  if (o.texts_) texts_ = std::make_unique<std::vector<ChunkRef>>(*o.texts_);
}

JobChunkList& JobChunkList::operator=(const JobChunkList& o) {
  if (this != &o) *this = JobChunkList(o);
  return *this;
}

ChunkRef JobChunkList::operator[](size_t i) const {
  if (flat_) return ChunkRef{pack_index::blob_key_text(flat_[i].hash), flat_[i].len};
  return (*texts_)[i];
}

std::vector<ChunkRef> JobChunkList::texts() const {
  if (texts_) return *texts_;
  std::vector<ChunkRef> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace qs::restore
