// file_jobs: the files of a restore plan, restored by a pool of scoped worker threads. One call
// prepares what every job shares (the legacy object store, the chunk locations, the optional
// prefetch, the read plan, one pack-reader cache and one segment-index cache, the job order, the
// worker count); the workers take jobs one at a time in the order of the pack and offset of
// their first chunk and restore each through file_target. The first failing file stops the
// pool: no job is taken after it, and a file is never published half-written. A stop hook may
// end the run between files.
//
// Threads: the engine's one worker pool; the call blocks until every worker has ended. The hooks
// are called on the workers (on the caller's thread when one worker runs the jobs), possibly
// several at once, and outside every lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "restore/blob_lookup.h"
#include "restore/descriptor_budget.h"
#include "restore/plan.h"
#include "restore/file_target.h"
#include "restore/restore_environment.h"
#include "restore_reader/restore_reader.h"
#include "restore_target/target_roots.h"

namespace qs::restore {

// A set of job indices of one run, one byte per job. Workers may insert and erase at once as long
// as no two touch one index (each job belongs to one worker); reading waits for the run's end.
class JobIndexSet {
 public:
  JobIndexSet() = default;
  explicit JobIndexSet(size_t jobs) : flags_(jobs, 0) {}
  void insert(size_t index) { flags_[index] = 1; }
  void erase(size_t index) { flags_[index] = 0; }
  bool contains(size_t index) const { return index < flags_.size() && flags_[index] != 0; }
  // The number of members.
  size_t size() const { return static_cast<size_t>(std::count(flags_.begin(), flags_.end(), uint8_t{1})); }
  bool empty() const { return std::find(flags_.begin(), flags_.end(), uint8_t{1}) == flags_.end(); }

 private:
  std::vector<uint8_t> flags_;
};

struct FileJobsOutcome {
  std::vector<std::pair<std::filesystem::path, std::string>> failures;  // in the order they happened
  std::vector<std::string> warnings;
  // Indices into the run's jobs.
  JobIndexSet published;
  JobIndexSet attempted;  // started and not dropped unpublished
  uint64_t files_written = 0;
  uint64_t bytes_written = 0;
  bool cancelled = false;
};

struct RestoreProgress {
  uint64_t files_completed = 0;
  uint64_t files_total = 0;
  uint64_t bytes_completed = 0;
};

using ProgressHook = std::function<void(const RestoreProgress&)>;
using StopHook = std::function<bool()>;

// Whether run_file_jobs checks the planned targets (no two jobs at one target, none outside the
// roots) itself, or its caller has checked them once for the whole restore.
enum class TargetCheck { here, done_by_caller };

}  // namespace qs::restore

namespace qs::restore::file_jobs {

inline constexpr size_t k_max_workers = 64;
inline constexpr size_t k_local_workers = 8;
// How many files (and, past its first file, bytes) a worker writes before it flushes and
// publishes them: k_batch_files_synced where one syncfs makes them all durable, k_batch_files
// where each file holds its descriptor for a flush of its own; fewer when the folders they are
// written into would hold more than the worker's share of the open-files limit.
inline constexpr size_t k_batch_files = 32;
inline constexpr size_t k_batch_files_synced = 256;
inline constexpr uint64_t k_batch_bytes = 16777216;
inline constexpr size_t k_remote_many_workers = 32;
inline constexpr uint64_t k_shared_pack_cache_capacity = 64;
// Packs held in memory (sealed whole) count against this many bytes while they are alive (being
// opened, cached, or still read), so that memory stays the same whatever the size of the
// repository.
inline constexpr uint64_t k_shared_pack_cache_bytes = 64ull << 20;

// How a run of file jobs goes, beyond the jobs and their roots.
struct FileJobsOptions {
  restore::FileMetadata file_metadata = restore::FileMetadata::leave;
  restore::ProgressHook progress = {};
  restore::StopHook stop = {};
  // The restore's prefetch, read-plan and worker settings.
  restore::RestoreEnvironment environment = {};
  // The chunk locations of the jobs, resolved by the caller and shared for the run; none: the run
  // resolves them itself, asking `database` first when there is one. The program's own restore
  // (RestoreOperation) always hands them in: its preflight has already proved them under the
  // lock, and its commands open no index database. Resolving here serves a caller that runs file
  // jobs on their own.
  std::optional<std::reference_wrapper<const pack_index::BlobLocationMap>> locations = std::nullopt;
  blob_lookup::IndexDatabase database = std::nullopt;
  restore::TargetCheck target_check = restore::TargetCheck::here;
  // The descriptors the workers, their rounds, the folders awaiting their flush and the packs
  // kept open share; none: a plan is made at the start from the open-files limit, the descriptors
  // open then and the folder cache of the roots (too few refuse the run before any job starts).
  std::optional<descriptor_budget::DescriptorPlan> descriptors = std::nullopt;
};

// An error only for a failure before any job starts; failures of single files are in the outcome.
engine_error::Result<restore::FileJobsOutcome> run_file_jobs(const restore_reader::RestoreReader& repository,
                                                             const restore::FileJobList& jobs,
                                                             restore_target::RestoreTargetRoots& roots,
                                                             const FileJobsOptions& options);

// The job indices in the order the jobs are taken (4 bytes a job while the files are written);
// nothing when the jobs are to be taken in list order.
std::optional<std::vector<uint32_t>> order_jobs_by_pack(
    const restore::FileJobList& jobs, const pack_index::BlobLocationMap& locations);

// Where a run's data travels: on this machine, or over a network (a remote backend, packs or a
// target on a network location), where more workers hide the latency of each read.
enum class DataPath { local, remote };

// The workers for `job_count` jobs: the `requested` count (from the restore environment), else
// the job count (at most 64 jobs) or 32 for remote data, else 8; never above the job count (at
// least 1) or 64.
size_t worker_count(std::optional<uint64_t> requested, size_t job_count, DataPath data_path);

std::string describe_cancellation(uint64_t planned, uint64_t restored, uint64_t skipped_existing);

}  // namespace qs::restore::file_jobs
