#include "verify/file_contents/file_contents.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "blob_store/range_restore.h"
#include "index/rebuild.h"
#include "pack_index/blob_location.h"
#include "restore_reader/snapshots.h"
#include "util/byte_budget.h"
#include "util/worker_pool.h"
#include "verify_blobs/pack_checks.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::verify::file_contents {

namespace msg {
constexpr std::string_view file_issue = "snapshot {} file {}{}: {}";
constexpr std::string_view expected_digest = "; expected whole-file BLAKE3 {}";
constexpr std::string_view changed =
    "snapshot changed or became unreadable during full file-content verification: {}";
constexpr std::string_view no_blob_map = "could not reconstruct the in-memory blob map: {}";
constexpr std::string_view no_digest = "chunked file has no whole-file BLAKE3 digest";
constexpr std::string_view not_reconstructed = "could not reconstruct ordered chunks: {}";
constexpr std::string_view mismatch = "ordered chunk reconstruction mismatch: expected {} bytes / {}, got {} bytes / {}";
constexpr std::string_view note =
    "Full verification reconstructed {} chunked file{} in manifest order and matched {} against both declared size "
    "and whole-file BLAKE3 without buffering whole files.";
}  // namespace msg

UnreadableSnapshot make_file_issue(std::string_view snapshot_id, std::string_view path,
                                   const std::optional<std::string>& expected, std::string_view message) {
  std::string expected_text = expected ? util::fmt(msg::expected_digest, *expected) : std::string();
  return UnreadableSnapshot{std::string(snapshot_id),
                            util::fmt(msg::file_issue, snapshot_id, util::text::escape_quoted(path),
                                      expected_text, message)};
}

namespace {

std::string id_from_key(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (!last.ends_with(".json")) return std::string(key);
  last.remove_suffix(5);
  return std::string(last);
}


// Packs sealed as a whole are held in memory while open; their workers share one cache, which
// holds no more than this many bytes of packs alive at once (opening, cached, or still read), and
// no more workers run than that many packs (at least one).
constexpr uint64_t k_whole_pack_budget = 100663296;
constexpr uint64_t k_whole_pack_capacity = 64;

// The largest extent any location gives a pack of format 1: a floor for its stored size.
uint64_t largest_whole_pack(const pack_index::BlobLocationMap& map) {
  uint64_t largest = 0;
  for (const auto& [hash, location] : map) {
    if (location.frame_len != 0 || !location.pack_id) continue;
    uint64_t end = location.offset > UINT64_MAX - location.len ? UINT64_MAX : location.offset + location.len;
    largest = std::max(largest, end);
  }
  return largest;
}

// Files are taken from a manifest as it is read and rebuilt a batch at a time: the pass holds one
// batch of entries, never a whole manifest, however many files a snapshot has.
constexpr size_t k_batch_files = 2048;
// A batch also ends once its entries hold this many bytes of text: a path or a source-root text
// may run to the longest string the reader takes (1 MiB), and a full batch of such entries would
// be gigabytes. Entries as a backup writes them, a few hundred bytes each, never come near.
constexpr size_t k_batch_text_bytes = size_t{16} << 20;

// The bytes of text an entry holds, near enough to bound a batch by.
size_t text_bytes(const records::repo_records::ManifestEntry& entry) {
  auto size_of = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  size_t bytes = entry.path.size() + size_of(entry.source_root_id) + size_of(entry.source_root_label) +
                 size_of(entry.source_root_path) + size_of(entry.hash) + size_of(entry.ntfs_security_descriptor);
  if (const auto& placeholder = entry.cloud_placeholder) {
    bytes += placeholder->path.size() + placeholder->provider.size() + placeholder->reason.size();
  }
  if (entry.chunks) {
    for (const auto& chunk : *entry.chunks) bytes += sizeof chunk + chunk.hash.size();
  }
  return bytes;
}

// A problem with one file, worded once its manifest has been read through: only then is it known
// whether the manifest's findings stand at all.
struct FileProblem {
  std::string path;
  std::optional<std::string> expected;
  std::string message;
};

// What a worker found for one file: nothing (a match) or a problem.
using FileResult = std::optional<FileProblem>;

// The checks the blob pass left to this pass, run on the first open of each pack.
class DeferredChecks {
 public:
  explicit DeferredChecks(std::vector<verify_blobs::DeferredPack> packs)
      : packs_(std::move(packs)), findings_(packs_.size()), done_(packs_.size(), false) {}

  bool empty() const { return packs_.empty(); }

  // Runs the check of `pack_id` on what its open gave, unless it is not deferred or was run.
  void opened(std::string_view pack_id, const engine_error::Result<pack::reader::OpenedPack>& opened) {
    auto it = std::lower_bound(packs_.begin(), packs_.end(), pack_id,
                               [](const verify_blobs::DeferredPack& p, std::string_view id) { return p.pack_id < id; });
    if (it == packs_.end() || it->pack_id != pack_id) return;
    const size_t index = static_cast<size_t>(it - packs_.begin());
    {
      std::lock_guard lock(mutex_);
      if (done_[index]) return;
      done_[index] = true;
    }
    // Only this thread writes the pack's findings: the flag above was its alone to set.
    verify_blobs::verify_opened_pack_blobs(opened, it->referenced_views(), findings_[index]);
  }

  // Checks, with their own opens, the packs no file read reached, and answers every finding.
  std::vector<verify_report::CorruptItem> finish(const store::RepositoryStore& store, size_t cap,
                                                 std::optional<uint64_t> requested_workers) {
    std::vector<size_t> left;
    for (size_t i = 0; i < packs_.size(); ++i) {
      if (!done_[i]) left.push_back(i);
    }
    util::byte_budget::ByteBudget budget(verify_blobs::k_whole_pack_bytes);
    util::worker_pool::run_pass<int>(
        left, verify_blobs::verify_worker_count(left.size(), cap, requested_workers),
        [&](size_t index, std::vector<int>&) {
          const auto& pack = packs_[index];
          verify_blobs::WholePackHold hold(budget, store, pack.pack_id, false);
          verify_blobs::verify_referenced_pack_blobs(store, pack.pack_id, pack.referenced_views(), findings_[index]);
        });
    std::vector<verify_report::CorruptItem> all;
    for (auto& found : findings_) {
      for (auto& item : found) all.push_back(std::move(item));
    }
    return all;
  }

 private:
  std::vector<verify_blobs::DeferredPack> packs_;
  std::vector<std::vector<verify_report::CorruptItem>> findings_;
  std::mutex mutex_;
  std::vector<bool> done_;
};

using records::repo_records::ManifestEntry;

// One file pass. It owns what the blob pass handed over (the map, the proved locations, the
// deferred checks), the read caches its workers share, and the outcome it builds; the store and
// the options are the caller's.
class FilePass {
 public:
  FilePass(const store::RepositoryStore& store, FromBlobPass from_blob_pass, const FilePassOptions& options)
      : store_(store),
        options_(options),
        map_(std::move(from_blob_pass.map)),
        proved_(std::move(from_blob_pass.proved)),
        deferred_checks_(std::move(from_blob_pass.deferred)),
        ranges_(blob_store::range_restore::verification_reads_ranges(store)),
        cap_(std::clamp<size_t>(options.most_workers, 1, verify_blobs::worker_cap(store))),
        counter_(options.progress) {}

  FileContentOutcome run(const std::vector<std::string>& manifest_keys);

 private:
  // What one manifest's files came to, kept only once it has been read through and judged sound.
  struct ManifestFiles {
    std::vector<FileProblem> problems;
    uint64_t chunked = 0;
    uint64_t matched = 0;
    bool rebuild_failed_here = false;
    // The batch of files not yet rebuilt, and the bytes of text it holds.
    std::vector<ManifestEntry> jobs;
    size_t jobs_text_bytes = 0;
  };

  void check_manifest(const std::string& key);
  void take_entry(ManifestEntry& entry, ManifestFiles& files);
  bool rebuild_map(const ManifestEntry& entry, ManifestFiles& files);
  void run_jobs(ManifestFiles& files);
  size_t workers_for(size_t jobs);
  void open_caches();
  bool proved_whole(const ManifestEntry& entry) const;
  FileResult check_one(const ManifestEntry& entry) const;

  const store::RepositoryStore& store_;
  const FilePassOptions& options_;
  pack_index::BlobLocationMap map_;
  std::vector<uint32_t> proved_;  // sorted entry numbers of map_
  DeferredChecks deferred_checks_;
  const bool ranges_;
  const size_t cap_;
  verify_blobs::PassCounter counter_;
  bool rebuild_attempted_ = false;
  // Chosen once the map is final (0 until then): a rebuild may still replace it.
  size_t whole_pack_workers_ = 0;
  std::unique_ptr<blob_store::range_restore::SharedReadCaches> caches_;
  uint64_t chunked_ = 0;
  uint64_t matched_ = 0;
  FileContentOutcome out_;
};

FileContentOutcome FilePass::run(const std::vector<std::string>& manifest_keys) {
  for (const auto& key : manifest_keys) check_manifest(key);
  caches_.reset();
  out_.deferred_findings = deferred_checks_.finish(store_, cap_, options_.requested_workers);
  verify_report::sort_snapshots(out_.issues);
  out_.notes.push_back(util::fmt(msg::note, chunked_, chunked_ == 1 ? "" : "s", matched_));
  return std::move(out_);
}

void FilePass::check_manifest(const std::string& key) {
  ManifestFiles files;
  auto loaded = restore_reader::stream_snapshot_manifest_by_key(
      store_, key, [&](ManifestEntry& entry) { take_entry(entry, files); });
  if (!loaded.ok()) {
    // Its files count for nothing; the rebuild that failed is tried again for the next manifest,
    // whose files would otherwise be left without the reason.
    if (files.rebuild_failed_here) rebuild_attempted_ = false;
    out_.issues.push_back(UnreadableSnapshot{
        id_from_key(key), util::fmt(msg::changed, engine_error::display_engine_error(loaded.error()))});
    return;
  }
  run_jobs(files);
  chunked_ += files.chunked;
  matched_ += files.matched;
  for (const auto& problem : files.problems) {
    out_.issues.push_back(make_file_issue(loaded->id, problem.path, problem.expected, problem.message));
  }
}

void FilePass::take_entry(ManifestEntry& entry, ManifestFiles& files) {
  if (!entry.chunks) return;
  ++files.chunked;
  if (map_.empty() && !entry.chunks->empty() && !rebuild_attempted_ && !rebuild_map(entry, files)) return;
  if (!entry.hash) {
    files.problems.push_back(FileProblem{entry.path, std::nullopt, std::string(msg::no_digest)});
    return;
  }
  files.jobs_text_bytes += text_bytes(entry);
  files.jobs.push_back(std::move(entry));
  if (files.jobs.size() >= k_batch_files || files.jobs_text_bytes >= k_batch_text_bytes) run_jobs(files);
}

// The map rebuilt from the packs, once, for a pass the blob pass handed none: false (and the
// entry's problem) when that fails.
bool FilePass::rebuild_map(const ManifestEntry& entry, ManifestFiles& files) {
  rebuild_attempted_ = true;
  auto rebuilt = index::rebuild_blob_map_from_packs(store_);
  if (!rebuilt.ok()) {
    files.rebuild_failed_here = true;
    files.problems.push_back(FileProblem{
        entry.path, entry.hash, util::fmt(msg::no_blob_map, engine_error::display_engine_error(rebuilt.error()))});
    return false;
  }
  map_ = std::move(rebuilt).value();
  proved_.clear();  // they named entries of the map replaced
  whole_pack_workers_ = 0;
  caches_.reset();
  return true;
}

void FilePass::run_jobs(ManifestFiles& files) {
  if (files.jobs.empty()) return;
  const size_t workers = workers_for(files.jobs.size());
  open_caches();
  auto rebuild_one = [&](const ManifestEntry& entry, std::vector<FileResult>& results) {
    results.push_back(check_one(entry));
    counter_.add(1, entry.size);
  };
  for (auto& result : util::worker_pool::run_pass<FileResult>(files.jobs, workers, rebuild_one)) {
    if (result) {
      files.problems.push_back(std::move(*result));
    } else {
      ++files.matched;
    }
  }
  files.jobs.clear();
  files.jobs_text_bytes = 0;
}

size_t FilePass::workers_for(size_t jobs) {
  size_t workers = verify_blobs::verify_worker_count(jobs, cap_, options_.requested_workers);
  if (ranges_) return workers;
  if (whole_pack_workers_ == 0) {
    uint64_t largest = std::max<uint64_t>(largest_whole_pack(map_), 1);
    whole_pack_workers_ = static_cast<size_t>(std::clamp<uint64_t>(k_whole_pack_budget / largest, 1, cap_));
  }
  return std::min(workers, whole_pack_workers_);
}

void FilePass::open_caches() {
  if (caches_) return;
  // Packs read whole are held in memory, not open: only the ranged reads keep pack files open.
  caches_ = std::make_unique<blob_store::range_restore::SharedReadCaches>(
      ranges_ ? blob_store::range_restore::ReadCacheBounds{.whole_packs = 1, .open_files = options_.open_pack_files}
              : blob_store::range_restore::ReadCacheBounds{.whole_packs = k_whole_pack_capacity,
                                                           .whole_pack_bytes = k_whole_pack_budget,
                                                           .open_files = options_.open_pack_files});
  if (!deferred_checks_.empty()) {
    caches_->whole_pack_opened = [this](std::string_view pack_id,
                                        const engine_error::Result<pack::reader::OpenedPack>& opened) {
      deferred_checks_.opened(pack_id, opened);
    };
  }
}

// A file of one blob proved where this pass would read it: its bytes are that blob's, so its
// size and digest are known without reading them again.
bool FilePass::proved_whole(const ManifestEntry& entry) const {
  if (entry.chunks->size() != 1 || entry.chunks->front().hash != *entry.hash) return false;
  pack_index::FoundLocation at = map_.find(*entry.hash);
  return at != nullptr && at->uncompressed_len == entry.size &&
         std::binary_search(proved_.begin(), proved_.end(), at.entry());
}

// From the workers: the map, the proved locations and the caches are shared read-only.
FileResult FilePass::check_one(const ManifestEntry& entry) const {
  if (proved_whole(entry)) return std::nullopt;
  blob_store::range_restore::ReconstructionDigest digest;
  blob_store::range_restore::ChunkList chunks(*entry.chunks);
  auto read = ranges_ ? blob_store::range_restore::read_chunks_with_range_reads(store_, map_, chunks, *caches_, digest)
                      : blob_store::range_restore::read_chunks(store_, map_, chunks, *caches_, digest);
  if (!read.ok()) {
    return FileProblem{entry.path, entry.hash,
                       util::fmt(msg::not_reconstructed, engine_error::display_engine_error(read.error()))};
  }
  std::string actual = digest.finalize_hex();
  if (*read == digest.count() && digest.count() == entry.size && actual == *entry.hash) return std::nullopt;
  return FileProblem{entry.path, entry.hash, util::fmt(msg::mismatch, entry.size, *entry.hash, digest.count(), actual)};
}

}  // namespace

FileContentOutcome verify_file_contents(const store::RepositoryStore& store,
                                        const std::vector<std::string>& manifest_keys, FromBlobPass from_blob_pass,
                                        const FilePassOptions& options) {
  return FilePass(store, std::move(from_blob_pass), options).run(manifest_keys);
}

}  // namespace qs::verify::file_contents
