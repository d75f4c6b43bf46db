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

// `requested_workers`: the worker count QUORRELSTONE_VERIFY_CONCURRENCY asks for, as the verify
// run read it (nothing when unset or not a count above 0). `proved` (sorted) holds the entry
// numbers (FoundLocation::entry) of `map` whose blob the blob pass read at exactly that location and found to match its id: a file
// made of one such blob, whose digest and size are the blob's, is then known to match without its
// pack being read (and decrypted) again.
// `deferred` (sorted by pack id): the packs whose check the blob pass left to this one. Each is
// checked when this pass first opens it, while it is read for the files anyway, and the ones it
// never opens are checked at the end; every one is checked once. `progress.done` is told of each
// file checked, with its size (its totals are the caller's to tell). The last three parameters
// default, for the callers that check files without a blob pass before them.
FileContentOutcome verify_file_contents(const store::RepositoryStore& store,
                                        const std::vector<std::string>& manifest_keys,
                                        pack_index::BlobLocationMap map,
                                        std::optional<uint64_t> requested_workers,
                                        std::vector<uint32_t> proved = {},
                                        std::vector<verify_blobs::DeferredPack> deferred = {},
                                        const verify_blobs::PassProgress& progress = {});

}  // namespace qs::verify::file_contents
