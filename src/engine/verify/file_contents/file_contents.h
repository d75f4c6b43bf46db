// File-content verification (full mode): every chunked file of every readable snapshot manifest
// is rebuilt by streaming its chunks in manifest order into a hashing sink and compared with its
// declared size and whole-file BLAKE3 digest. No file is ever held whole in memory.
//
// Every problem becomes an UnreadableSnapshot entry; the step never fails as a whole. Manifests
// are read one at a time, as a stream, on the calling thread, which also rebuilds the map from the
// packs at most once; their files are rebuilt a bounded batch at a time in parallel on the worker
// pool (as many workers as the blob passes take), sharing the store, the map and the opened packs
// read-only, so memory does not grow with the number of files. The outcome does not depend on the
// number of workers, and a manifest that turns out unreadable contributes no file findings.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "blob_store/range_restore.h"
#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "store/repo_store/repository_store.h"
#include "verify_blobs/pack_checks.h"
#include "verify_report/verify_report.h"

namespace qs::verify::file_contents {

using verify_report::UnreadableSnapshot;

struct FileContentOutcome {
  std::vector<UnreadableSnapshot> issues;
  std::vector<std::string> notes;
  // What the checks of the deferred packs found (for verify_blobs::take_deferred_findings).
  std::vector<verify_report::CorruptItem> deferred_findings;
};

UnreadableSnapshot make_file_issue(std::string_view snapshot_id, std::string_view path,
                                   const std::optional<std::string>& expected, std::string_view message);

// What the blob pass hands to this one.
struct FromBlobPass {
  // The blob locations it worked with (empty: this pass rebuilds them from the packs, once).
  pack_index::BlobLocationMap map;
  // (sorted) The entry numbers (FoundLocation::entry) of `map` whose blob the blob pass read at
  // exactly that location and found to match its id: a file made of one such blob, whose digest
  // and size are the blob's, is then known to match without its pack being read (and decrypted)
  // again.
  std::vector<uint32_t> proved = {};
  // (sorted by pack id) The packs whose check the blob pass left to this one. Each is checked when
  // this pass first opens it, while it is read for the files anyway, and the ones it never opens
  // are checked at the end; every one is checked once.
  std::vector<verify_blobs::DeferredPack> deferred = {};
};

struct FilePassOptions {
  // The worker count QUORRELSTONE_VERIFY_CONCURRENCY asks for, as the verify run read it (nothing
  // when unset or not a count above 0).
  std::optional<uint64_t> requested_workers = std::nullopt;
  // The most workers it may run, whatever is asked, and the most pack files (or packs of format 3
  // with their file) it keeps open between reads: the verify run fits both under its open-files
  // limit.
  size_t most_workers = verify_blobs::k_local_worker_cap;
  size_t open_pack_files = blob_store::range_restore::k_open_pack_file_limit;
  // Told after each file checked: the files and their bytes so far (the totals are the caller's to
  // tell).
  verify_blobs::PassFiguresHook progress = {};
};

FileContentOutcome verify_file_contents(const store::RepositoryStore& store,
                                        const std::vector<std::string>& manifest_keys, FromBlobPass from_blob_pass,
                                        const FilePassOptions& options = {});

}  // namespace qs::verify::file_contents
