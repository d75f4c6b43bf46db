// Blob verification: for the blob ids the snapshots reference, whether each is present in a
// stored pack and intact, which stored packs cannot be authenticated or opened, and which hold
// nothing referenced. Locations come from the durable pack index; when it holds no entry the
// full mode scans the packs themselves (indexless) and the quick mode rebuilds the map.
//
// Reads only. Runs on the calling thread except the passes of full mode, which use the worker
// pool and join before returning. The map worked with is handed back in the outcome.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"
#include "verify_blobs/pack_checks.h"

namespace qs::verify_blobs {

namespace msg {
inline constexpr std::string_view quick_note =
    "Quick verification checked metadata and confirmed every distinct referenced pack is present without reading "
    "pack contents; full verification finds unindexed packs and corruption inside pack data.";
inline constexpr std::string_view quick_remote_note =
    "Quick verification on a remote destination uses one bounded existence request per referenced pack; run full "
    "verification to list stored packs and inspect their contents.";
inline constexpr std::string_view quick_remote_no_index_note =
    "Quick verification checked metadata, but the remote destination's durable pack index was unavailable. Run full "
    "verification to inspect pack contents, then repair the index before relying on restore.";
}  // namespace msg

// Whether a pass reads the referenced blobs from their packs and authenticates every stored pack
// (full), or only confirms from the index that each referenced pack is there (quick).
enum class BlobCheck { quick, full };

struct BlobPassOptions {
  BlobCheck check = BlobCheck::quick;
  // The worker count QUORRELSTONE_VERIFY_CONCURRENCY asks for, as the verify run read it (nothing
  // when unset or not a count above 0).
  std::optional<uint64_t> requested_workers = std::nullopt;
  // The most workers any of its passes may run, whatever is asked: each holds a pack open, and
  // the verify run fits them under its open-files limit.
  size_t most_workers = k_local_worker_cap;
  // (full) The referenced blobs that the file pass after this one reads from their packs: a pack
  // sealed as a whole that holds one of them is not read here but left to that pass
  // (`deferred_packs`), which reads it anyway. None: every pack is checked here.
  std::optional<std::reference_wrapper<const IdSet>> file_pass_reads = std::nullopt;
  // (full, with an index) The referenced blobs read from their packs and their stored bytes:
  // counted before the packs are read, then told a pack at a time.
  PassProgress progress = {};
};

engine_error::Result<BlobVerificationOutcome> run_blob_verification(const restore_reader::RestoreReader& reader,
                                                                    const IdSet& referenced,
                                                                    const BlobPassOptions& options);

// The same on an opened store (the reader's store in the driver; a test's store directly).
engine_error::Result<BlobVerificationOutcome> run_blob_verification_on_store(const store::RepositoryStore& store,
                                                                             const IdSet& referenced,
                                                                             const BlobPassOptions& options);

}  // namespace qs::verify_blobs
