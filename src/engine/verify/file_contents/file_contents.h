// File-content verification (full mode): every chunked file of every readable snapshot manifest
// is rebuilt by streaming its chunks in manifest order into a hashing sink and compared with its
// declared size and whole-file BLAKE3 digest. No file is ever held whole in memory.
//
// Every problem becomes an UnreadableSnapshot entry; the step never fails as a whole. Runs on the
// calling thread; the map is taken over and rebuilt from the packs at most once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "engine_error/result.h"
#include "hashing/blake3.h"
#include "pack_index/blob_location.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"
#include "records/snapshot.h"
#include "store/repository_store.h"
#include "verify_report/verify_report.h"

namespace qs::file_contents {

using verify_report::UnreadableSnapshot;

struct FileContentOutcome {
  std::vector<UnreadableSnapshot> issues;
  std::vector<std::string> notes;
};

// The incremental digest and byte count of everything the chunk reader wrote.
class HashingSink {
 public:
  void reset() {
    hasher_ = hashing::Blake3Hasher();
    bytes_ = 0;
  }
  void write(std::span<const uint8_t> bytes) {
    hasher_.update(bytes);
    bytes_ += bytes.size();
  }
  uint64_t bytes() const { return bytes_; }
  std::string digest_hex() const { return hasher_.finalize_hex(); }

 private:
  hashing::Blake3Hasher hasher_;
  uint64_t bytes_ = 0;
};

// The one opened pack that consecutive chunks of the same pack share.
class OpenedPackCache {
 public:
  using Opened = std::variant<reader::OpenedPack, pack_v3::PackV3Reader>;
  // The pack for a location: a version-3 pack when the location names a frame, else version 1.
  Result<const Opened*> get(const RepositoryStore& store, const BlobLocation& location);

 private:
  std::string pack_id_;
  bool framed_ = false;
  std::unique_ptr<Opened> opened_;
};

// Writes every chunk's bytes into the sink in list order, each proved against its hash, reading
// blob by blob through the pack readers; returns the number of bytes written, or the first error.
Result<uint64_t> read_chunks(const RepositoryStore& store, const BlobLocationMap& map,
                             const std::vector<repo_records::ChunkRef>& chunks, HashingSink& sink,
                             OpenedPackCache& cache);

UnreadableSnapshot make_file_issue(std::string_view snapshot_id, std::string_view path,
                                   const std::optional<std::string>& expected, std::string_view message);

FileContentOutcome verify_file_contents(const RepositoryStore& store, const std::vector<std::string>& manifest_keys,
                                        BlobLocationMap map);

}  // namespace qs::file_contents
