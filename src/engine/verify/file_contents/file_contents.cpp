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

}  // namespace

FileContentOutcome verify_file_contents(const store::RepositoryStore& store,
                                        const std::vector<std::string>& manifest_keys,
                                        pack_index::BlobLocationMap map,
                                        std::optional<uint64_t> requested_workers,
                                        std::vector<uint32_t> proved,
                                        std::vector<verify_blobs::DeferredPack> deferred,
                                        const verify_blobs::PassProgress& progress) {
  using records::repo_records::ManifestEntry;
  FileContentOutcome out;
  uint64_t chunked = 0;
  uint64_t matched = 0;
  bool rebuild_attempted = false;
  const bool ranges = blob_store::range_restore::verification_reads_ranges(store);
  const size_t cap = verify_blobs::worker_cap(store);
  // Chosen once the map is final (0 until then): the rebuild below may still replace it.
  size_t whole_pack_workers = 0;
  std::unique_ptr<blob_store::range_restore::SharedReadCaches> caches;
  DeferredChecks deferred_checks(std::move(deferred));

  // A file of one blob proved where this pass would read it: its bytes are that blob's, so its
  // size and digest are known without reading them again.
  auto proved_whole = [&](const ManifestEntry& entry) {
    if (entry.chunks->size() != 1 || entry.chunks->front().hash != *entry.hash) return false;
    pack_index::FoundLocation at = map.find(*entry.hash);
    return at != nullptr && at->uncompressed_len == entry.size &&
           std::binary_search(proved.begin(), proved.end(), at.entry());
  };
  auto check_one = [&](const ManifestEntry& entry, std::vector<FileResult>& results) {
    if (proved_whole(entry)) {
      results.push_back(std::nullopt);
      return;
    }
    blob_store::range_restore::ReconstructionDigest digest;
    blob_store::range_restore::ChunkList chunks(*entry.chunks);
    auto read = ranges
                    ? blob_store::range_restore::read_chunks_with_range_reads(store, map, chunks,
                                                                              *caches, digest)
                    : blob_store::range_restore::read_chunks(store, map, chunks, *caches, digest);
    if (!read.ok()) {
      results.push_back(FileProblem{
          entry.path, entry.hash,
          util::fmt(msg::not_reconstructed, engine_error::display_engine_error(read.error()))});
      return;
    }
    std::string actual = digest.finalize_hex();
    if (*read == digest.count() && digest.count() == entry.size && actual == *entry.hash) {
      results.push_back(std::nullopt);
    } else {
      results.push_back(FileProblem{entry.path, entry.hash,
                                    util::fmt(msg::mismatch, entry.size, *entry.hash, digest.count(), actual)});
    }
  };

  auto rebuild_one = [&](const ManifestEntry& entry, std::vector<FileResult>& results) {
    check_one(entry, results);
    if (progress.done) progress.done(1, entry.size);
  };

  for (const auto& key : manifest_keys) {
    // A manifest's findings are kept only once it has been read through and judged sound.
    std::vector<FileProblem> problems;
    uint64_t manifest_chunked = 0;
    uint64_t manifest_matched = 0;
    bool rebuild_failed_here = false;
    std::vector<ManifestEntry> jobs;
    size_t jobs_text_bytes = 0;

    auto run_jobs = [&] {
      if (jobs.empty()) return;
      size_t workers = verify_blobs::verify_worker_count(jobs.size(), cap, requested_workers);
      if (!ranges) {
        if (whole_pack_workers == 0) {
          uint64_t largest = std::max<uint64_t>(largest_whole_pack(map), 1);
          whole_pack_workers = static_cast<size_t>(std::clamp<uint64_t>(k_whole_pack_budget / largest, 1, cap));
        }
        workers = std::min(workers, whole_pack_workers);
      }
      if (!caches) {
        caches = ranges ? std::make_unique<blob_store::range_restore::SharedReadCaches>(1)
                        : std::make_unique<blob_store::range_restore::SharedReadCaches>(
                              k_whole_pack_capacity, k_whole_pack_budget);
        if (!deferred_checks.empty()) {
          caches->whole_pack_opened = [&](std::string_view pack_id,
                                          const engine_error::Result<pack::reader::OpenedPack>& opened) {
            deferred_checks.opened(pack_id, opened);
          };
        }
      }
      for (auto& result : util::worker_pool::run_pass<FileResult>(jobs, workers, rebuild_one)) {
        if (result) {
          problems.push_back(std::move(*result));
        } else {
          ++manifest_matched;
        }
      }
      jobs.clear();
      jobs_text_bytes = 0;
    };

    auto loaded = restore_reader::stream_snapshot_manifest_by_key(store, key, [&](ManifestEntry& entry) {
      if (!entry.chunks) return;
      ++manifest_chunked;
      if (map.empty() && !entry.chunks->empty() && !rebuild_attempted) {
        rebuild_attempted = true;
        auto rebuilt = index::rebuild_blob_map_from_packs(store);
        if (!rebuilt.ok()) {
          rebuild_failed_here = true;
          problems.push_back(FileProblem{
              entry.path, entry.hash,
              util::fmt(msg::no_blob_map, engine_error::display_engine_error(rebuilt.error()))});
          return;
        }
        map = std::move(rebuilt).value();
        proved.clear();  // they named entries of the map replaced
        whole_pack_workers = 0;
        caches.reset();
      }
      if (!entry.hash) {
        problems.push_back(FileProblem{entry.path, std::nullopt, std::string(msg::no_digest)});
        return;
      }
      jobs_text_bytes += text_bytes(entry);
      jobs.push_back(std::move(entry));
      if (jobs.size() >= k_batch_files || jobs_text_bytes >= k_batch_text_bytes) run_jobs();
    });
    if (!loaded.ok()) {
      // Its files count for nothing; the rebuild that failed is tried again for the next manifest,
      // whose files would otherwise be left without the reason.
      if (rebuild_failed_here) rebuild_attempted = false;
      out.issues.push_back(UnreadableSnapshot{
          id_from_key(key),
          util::fmt(msg::changed, engine_error::display_engine_error(loaded.error()))});
      continue;
    }
    run_jobs();
    chunked += manifest_chunked;
    matched += manifest_matched;
    for (const auto& problem : problems) {
      out.issues.push_back(make_file_issue(loaded->id, problem.path, problem.expected, problem.message));
    }
  }
  caches.reset();
  out.deferred_findings = deferred_checks.finish(store, cap, requested_workers);
  verify_report::sort_snapshots(out.issues);
  out.notes.push_back(util::fmt(msg::note, chunked, chunked == 1 ? "" : "s", matched));
  return out;
}

}  // namespace qs::verify::file_contents
