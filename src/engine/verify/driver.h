// The verification driver, the engine behind the `verify` command, as one VerifyOperation object
// whose passes are its methods: it reads every snapshot manifest and image capture manifest,
// collects what they reference, runs the loose-object phase, blob verification, (full mode)
// file-content verification and the image phase, merges their findings into one VerifyReport and
// decides its health.
//
// It takes no lock and writes nothing into the repository. It runs on the calling thread; only
// the passes over packs use worker threads, joined before they return.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore_reader/repo_artifacts.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"
#include "verify/descriptor_plan.h"
#include "verify/legacy_objects.h"
#include "verify_blobs/blob_verification.h"
#include "verify_blobs/pack_checks.h"
#include "verify_image/image_chain.h"
#include "verify_report/verify_report.h"

namespace qs::verify {

enum class VerifyMode { quick, full };

// The options a verify run takes from the environment, read and parsed once when it starts and
// handed to its passes as values: the worker counts they ask for, nothing when unset or not a
// count above 0; each pass weighs its own against its work.
struct VerifyEnvironment {
  std::optional<uint64_t> concurrency;        // QUORRELSTONE_VERIFY_CONCURRENCY
  std::optional<uint64_t> image_concurrency;  // QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY
};

VerifyEnvironment read_verify_environment();

// Called after the health is decided unless the options switch status updates off. This build
// ships no status beacon, so the default does nothing; the seam keeps the driver's contract.
using StatusUpdate = void (*)(const restore_reader::RestoreReader& reader, VerifyMode mode,
                              verify_report::VerifyHealth health);

// The steps of a run, told to whoever shows them as each begins (on the calling thread). The two
// counted ones (the blobs read from their packs, the files rebuilt in full mode) are told with
// the work they will do, and their progress is then told as the figures done so far (the
// VerifyProgressHook, from their worker threads). The blob pass counts its work only once it has
// placed the blobs in their packs: it is told as it begins, uncounted, and again, counted, once it
// knows its totals (a pass without an index is never counted).
enum class VerifyStep { reading_snapshots, checking_objects, checking_blobs, checking_files, checking_images };
struct VerifyStepStart {
  VerifyStep step = VerifyStep::reading_snapshots;
  bool counted = false;
  uint64_t items_total = 0;
  uint64_t bytes_total = 0;
};
using VerifyStepHook = std::function<void(const VerifyStepStart&)>;
// The blobs or files of the counted step done so far, and their bytes.
using VerifyProgress = verify_blobs::PassFigures;
using VerifyProgressHook = verify_blobs::PassFiguresHook;

struct VerifyHooks {
  VerifyProgressHook progress = {};
  VerifyStepHook step = {};
};

// One verification: the repository it reads, in which mode, and what it tells on its way. The
// run takes its own copy of everything but the repository, which is the caller's and outlives it.
struct VerifyRequest {
  const restore_reader::RestoreReader& repository;
  VerifyMode mode = VerifyMode::full;
  verify_report::VerifyOptions options = {};
  StatusUpdate status_update = nullptr;
  VerifyHooks hooks = {};
};

// A verify run, from its request to its report. It owns what its passes hand to each other: the
// referenced loose objects, image blocks and blobs the manifests name, the blobs the file pass
// will read, the keys of the readable manifests, the blob pass's outcome (with its location map,
// proved locations and deferred packs) and the findings of each pass.
//
// run() shares out the descriptors the open-files limit leaves it (descriptor_plan: the workers
// and the packs the file pass keeps open fit under it, or the run is refused before anything is
// read), reads every snapshot manifest and image capture manifest (`read_manifests`), then checks
// the loose objects (`check_objects`), the blobs (`check_blobs`), in full mode the files
// (`check_files`) and the image chains (`check_images`), and builds the report from its members
// (`report`), deciding its health; a run whose options allow it then tells the status update and
// sends the verify_completed telemetry event.
//
// Memory, in the order it is released (a repository of a million files peaks at the blob pass,
// which holds the referenced sets and the location map, and again in the file pass's threads):
//   objects: the referenced loose objects and image blocks, once they are checked (their number
//            is kept for the report).
//   blobs:   the blobs the file pass reads and the referenced blobs, once the blob pass is through
//            (their number is kept), and in quick mode the location map; the freed memory is
//            returned to the system before the file pass's threads start.
//   files:   the location map, the proved locations and the deferred packs move into the file
//            pass and end with it; then the manifest keys, and the pooled buffers of packs read
//            whole.
//   images:  the names of the unreadable image manifests, once the chains are checked.
//
// One thread at a time; the passes over packs and files start and join their own workers.
class VerifyOperation {
 public:
  explicit VerifyOperation(VerifyRequest request);
  VerifyOperation(const VerifyOperation&) = delete;
  VerifyOperation& operator=(const VerifyOperation&) = delete;

  // Runs the passes. Once: a second call is refused with an error and does nothing.
  engine_error::Result<verify_report::VerifyReport> run();

 private:
  // What the run was asked to do and how: fixed from its request to its report. The state in
  // flight, which the passes hand to each other, is the members after it.
  struct Settings {
    VerifyMode mode;
    verify_report::VerifyOptions options;
    StatusUpdate status_update;
    VerifyHooks hooks;
    // Every setting the run takes from the environment, read once.
    VerifyEnvironment environment;
  };
  struct ManifestTally;

  bool full() const { return settings_.mode == VerifyMode::full; }
  void tell(const VerifyStepStart& start) const;
  engine_error::Result<void> read_manifests();
  void read_snapshot(const std::string& key);
  void take_entry(const records::repo_records::ManifestEntry& entry, ManifestTally& tally);
  engine_error::Result<void> read_image_manifests();
  engine_error::Result<void> check_objects();
  engine_error::Result<void> check_blobs();
  void check_files();
  engine_error::Result<void> check_images();
  verify_report::VerifyReport report();

  const restore_reader::RestoreReader& repository_;
  const Settings settings_;
  bool ran_ = false;
  // The run's one identity check: every repository artifact it reads goes through this reader.
  const restore_reader::repo_artifacts::ArtifactReader artifacts_;
  const store::RepositoryStore store_;
  // The blobs the file pass will read from their packs (files it rebuilds rather than knows from
  // the blob pass) are collected when packs are read whole: their packs' checks are left to it.
  const bool collect_file_pass_reads_;
  // The workers and the open packs the passes keep to, shared out when the run starts.
  descriptor_plan::DescriptorPlan descriptors_;

  // The report's counts and its snapshot findings, from the manifests on.
  verify_report::VerifyReport report_;
  HashSet referenced_objects_;
  HashSet referenced_image_blocks_;
  size_t referenced_object_count_ = 0;
  verify_blobs::IdSet referenced_blobs_;
  size_t referenced_blob_count_ = 0;
  verify_blobs::IdSet file_pass_reads_;
  std::set<std::string> failed_image_manifests_;
  // (full) The readable snapshot manifests, and the files and bytes the file pass will rebuild.
  std::vector<std::string> loaded_keys_;
  uint64_t rebuilt_files_ = 0;
  uint64_t rebuilt_bytes_ = 0;
  LooseObjectOutcome loose_;
  verify_blobs::BlobVerificationOutcome blobs_;
  std::vector<std::string> notes_;
  verify_image::ImageChainSummary images_;
};

// A run of VerifyOperation.
engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, VerifyMode mode,
    const verify_report::VerifyOptions& options, StatusUpdate status_update = nullptr,
    VerifyHooks hooks = {});

}  // namespace qs::verify
