#include "restore/file_jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "blob_store/pack_reader_cache.h"
#include "blob_store/range_restore.h"
#include "hashing/keyed_text.h"
#include "restore/file_target.h"
#include "restore/preflight.h"
#include "restore/restore_read_plan.h"
#include "restore/snapshot_checks.h"
#include "restore_target/dirs.h"
#include "restore_target/target_identity.h"
#include "store/object_store.h"
#include "util/format.h"
#include "util/worker_pool.h"

namespace qs::restore::file_jobs {

namespace {

namespace msg {
constexpr std::string_view cancelled =
    "Restore cancelled at a safe checkpoint: {} restored, {} existing skipped, {} remaining (not attempted).";
// Beside the folder's path.
constexpr std::string_view folder_misplaced =
    "restore directory was moved, renamed or replaced during the restore; the files restored into it are not under "
    "the restore target and are not counted as restored";
}  // namespace msg

using restore::FileJobsOutcome;
using restore_entries::RestoreFileJob;

// 16 bytes per job while the jobs are put in order: its first chunk's pack as its rank among the
// packs the jobs read (by pack id), not the id itself.
struct JobOrderKey {
  static constexpr uint32_t k_no_pack = UINT32_MAX;  // the first chunk has no location
  uint32_t pack = k_no_pack;
  uint32_t index = 0;
  uint64_t offset = 0;  // of the first chunk in its pack
};

// Jobs without a location (k_no_pack, the highest rank) come last.
bool key_less(const JobOrderKey& a, const JobOrderKey& b) {
  if (a.pack != b.pack) return a.pack < b.pack;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.index < b.index;
}

std::vector<std::string> required_hashes(const pack_index::WantedKeys& set) {
  std::vector<std::string> out;
  out.reserve(set.size());
  set.for_each_text([&](std::string_view hash) { out.emplace_back(hash); });
  std::sort(out.begin(), out.end());
  return out;
}

DataPath data_path_of(const store::RepositoryStore& store, const restore::FileJobList& jobs) {
  if (store.backend && store.backend->storage_traits().remote) return DataPath::remote;
  if (auto packs = store::repo_store::local_path_for_key(store, "packs");
      packs && restore_target::is_network_location(*packs)) {
    return DataPath::remote;
  }
  if (jobs.empty()) return DataPath::local;
  const std::filesystem::path first = jobs.target(0);
  std::filesystem::path parent = first.has_parent_path() ? first.parent_path() : first;
  return restore_target::is_network_location(parent) ? DataPath::remote : DataPath::local;
}

// What the workers of one run share.
struct RunState {
  const restore::FileJobList& jobs;
  const std::optional<std::vector<uint32_t>>& order;
  std::optional<std::reference_wrapper<const store::ObjectStore>> legacy;
  const store::RepositoryStore& store;
  const pack_index::BlobLocationMap& locations;
  const restore_read_plan::RestoreReadPlan& read_plan;
  std::optional<std::reference_wrapper<const blob_store::range_restore::PrefetchedBlobs>> prefetched;
  blob_store::pack_reader_cache::SharedPackReaderCache& packs;
  blob_store::range_restore::SegmentIndexCache& segment_indexes;
  restore_target::RestoreTargetRoots& roots;
  restore::PendingFolderFlushes& folder_flushes;
  restore::OwedFileSystemSyncs& owed_syncs;
  // Descriptors one worker's round may hold open: its staged files' folders and the files that
  // wait for a flush of their own.
  size_t round_descriptors;
  bool packs_in_place;
  restore::FileMetadata file_metadata;
  const restore::ProgressHook& progress;
  const restore::StopHook& stop_hook;

  // The state in flight, each member initialised here: the run is made from its inputs alone.
  std::atomic<bool> cancelled{false};
  std::atomic<uint64_t> files_written{0};
  std::atomic<uint64_t> bytes_written{0};
  std::mutex failures_mutex{}, warnings_mutex{};
  // Each job belongs to one batch and so to one worker, which alone touches its index.
  restore::JobIndexSet attempted{}, published{};
  // Published jobs whose folder's flush is the sync of its whole file system at the run's end.
  restore::JobIndexSet owed_folder_flush{};
  std::vector<std::pair<std::filesystem::path, std::string>> failures{};
  std::vector<std::string> warnings{};
  // Folders found out of place (their path keys, each once, guarded by failures_mutex): they come
  // first among the failures, since every later one in them follows from the move.
  std::vector<std::string> misplaced{};
  // The folders the run published into or failed a file in, by their ids in the roots: each is
  // looked at once more before the outcome is reported.
  std::mutex folders_mutex{};
  std::unordered_set<uint32_t> folders_written{};
};

// Consecutive jobs (in pack order) that one worker writes before it waits for any of them to
// reach the device: the flushes of a batch then mostly find their bytes already written.
struct JobBatch {
  size_t first = 0;
  size_t end = 0;
};

// Batches of at most k_batch_files_synced files and, past the first file, k_batch_bytes bytes;
// smaller when there are too few jobs to keep every worker busy with several batches. What a
// batch holds open does not bound it: its rounds are (see file_batch_worker).
std::vector<JobBatch> batch_jobs(const RunState& s, size_t workers) {
  const size_t count = s.jobs.size();
  const size_t per_batch =
      std::clamp<size_t>(count / (std::max<size_t>(workers, 1) * 4), 1, k_batch_files_synced);
  std::vector<JobBatch> batches;
  JobBatch batch;
  uint64_t bytes = 0;
  for (size_t n = 0; n < count; ++n) {
    const uint64_t size = s.jobs[s.order ? (*s.order)[n] : n].size;
    if (n > batch.first && (n - batch.first >= per_batch || bytes + size > k_batch_bytes)) {
      batch.end = n;
      batches.push_back(batch);
      batch = JobBatch{n, n};
      bytes = 0;
    }
    bytes += size;
  }
  batch.end = count;
  if (count > 0) batches.push_back(batch);
  return batches;
}

void record_failure(RunState& s, const std::filesystem::path& target,
                    const engine_error::EngineError& error) {
  std::lock_guard<std::mutex> lock(s.failures_mutex);
  s.failures.emplace_back(target, error.to_string());
}

void record_misplaced(RunState& s, std::string folder) {
  std::lock_guard<std::mutex> lock(s.failures_mutex);
  if (std::find(s.misplaced.begin(), s.misplaced.end(), folder) == s.misplaced.end())
    s.misplaced.push_back(std::move(folder));
}

// The folder a target path lies in, as its text (its path key is made from it).
std::string_view folder_text(const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return {};
  return std::string_view(target).substr(0, slash == 0 ? 1 : slash);
}

// Looks at the folders a round is about to publish into (and the one a file of it failed in),
// each from its root down (restore_target::FolderPlaceCheck), and adds them to the folders the
// run looks at again at its end. A folder moved, renamed or replaced since it was opened would
// take the files wherever it went; false, with the failure recorded, when one was.
bool round_folders_in_place(RunState& s, const std::vector<std::pair<size_t, file_target::StagedFile>>& staged,
                            const std::optional<std::pair<size_t, engine_error::EngineError>>& stage_failure) {
  restore_target::FolderPlaceCheck check(s.roots);
  std::vector<uint32_t> ids;
  std::optional<std::string_view> previous;
  std::string failed_target;
  auto look = [&](std::string_view folder) {
    // Pack order mostly keeps a folder's files together: a folder is looked up once per run of them.
    if (previous && *previous == folder) return true;
    previous = folder;
    const std::string key = restore_target::path_key(folder);
    ids.push_back(s.roots.key_id(key));
    engine_error::Result<std::optional<std::string>> moved = check.misplaced(key);
    if (!moved.ok()) {
      record_failure(s, std::filesystem::path(std::string(folder)), moved.error());
      return false;
    }
    if (*moved) {
      record_misplaced(s, std::move(**moved));
      return false;
    }
    return true;
  };
  for (const auto& [index, file] : staged) {
    if (!look(folder_text(file.staging.target_path().native()))) return false;
  }
  // A file that failed in a folder the restore never placed (one it could not make) has no place
  // to be out of.
  if (stage_failure) {
    failed_target = s.jobs.target(stage_failure->first).make_text();
    const std::string_view folder = folder_text(failed_target);
    if (s.roots.recorded(std::filesystem::path(std::string(folder))) && !look(folder)) return false;
  }
  std::lock_guard<std::mutex> lock(s.folders_mutex);
  s.folders_written.insert(ids.begin(), ids.end());
  return true;
}

// A job that was staged but is dropped unpublished (its staging file goes with it) counts as not
// attempted, as it would had each file been finished before the next one started.
void forget_attempt(RunState& s, size_t index) { s.attempted.erase(index); }

// One batch of the pool, in rounds: each job is staged (the stop hook first: a cancellation never
// interrupts a file), then the round made durable (one syncfs per file system whose syncfs covers
// its files; the others' files flush one by one) and each staged file published in the same
// order. A round ends at the batch's end, once k_batch_files files hold their own handle for
// their flush, or once its folders and such files reach the worker's share of descriptors. The
// first failure ends the batch and stops the pool. Answers whether the pool goes on.
bool file_batch_worker(RunState& s, const JobBatch& batch) {
  size_t n = batch.first;
  while (n < batch.end) {
    file_target::BatchSync sync;
    std::vector<std::pair<size_t, file_target::StagedFile>> staged;
    std::optional<std::pair<size_t, engine_error::EngineError>> stage_failure;
    bool cancelled = false;
    size_t own_flush = 0;
    // The distinct folders the round's staged files hold open.
    std::unordered_set<const fs::BoundDirectory*> folders;
    for (; n < batch.end && own_flush < k_batch_files && folders.size() + own_flush < s.round_descriptors; ++n) {
      if (s.stop_hook && s.stop_hook()) {
        cancelled = true;
        break;
      }
      const size_t index = s.order ? (*s.order)[n] : n;
      const restore_entries::RestoreFileJob& job = s.jobs[index];
      s.attempted.insert(index);
      bool whole = s.packs_in_place ||
                   restore_read_plan::whole_pack_for_job(
                       s.read_plan, restore_read_plan::ReadPlanJob{nullptr, job.chunks ? &*job.chunks : nullptr},
                       s.locations);
      engine_error::Result<file_target::StagedFile> written =
          file_target::stage_file({.legacy_store = s.legacy,
                                   .store = s.store,
                                   .locations = s.locations,
                                   .job = job,
                                   .packs = s.packs,
                                   .segment_indexes = s.segment_indexes,
                                   .roots = s.roots,
                                   .file_metadata = s.file_metadata,
                                   .prefetched = s.prefetched,
                                   .pack_read = whole ? restore::PackRead::whole_pack : restore::PackRead::ranges},
                                  sync);
      if (!written.ok()) {
        stage_failure.emplace(index, std::move(written).take_error());
        break;
      }
      // Pack order often returns to a folder met a few files before: it holds no second handle. A
      // file its batch's sync covers keeps its folder's handle while the round's share allows one
      // more (its folder is then not opened again to publish it), and lets go of it past that.
      const fs::BoundDirectory* folder = &written->staging.parent();
      if (!written->batch_flushed) {
        ++own_flush;
        folders.insert(folder);
      } else if (!folders.contains(folder)) {
        if (folders.size() + own_flush + 1 < s.round_descriptors) {
          folders.insert(folder);
        } else {
          written->staging.let_go_of_parent(s.roots);
        }
      }
      staged.emplace_back(index, std::move(written).value());
    }

    // A failed flush of the round fails it as a failed flush of its first file would: nothing of
    // it is published, its staging files go, and the files after the first count as not attempted.
    if (!staged.empty()) {
      if (engine_error::Result<void> synced = sync.flush(); !synced.ok()) {
        record_failure(s, s.jobs.target(staged.front().first), synced.error());
        for (size_t later = 1; later < staged.size(); ++later) forget_attempt(s, staged[later].first);
        if (stage_failure) forget_attempt(s, stage_failure->first);
        return false;
      }
      sync.owe_folder_flushes(s.owed_syncs);
    }
    // Publishing into a folder that moved away would leave its files outside the target: the
    // round is dropped whole, as for a failed flush, and the pool stops.
    if ((!staged.empty() || stage_failure) && !round_folders_in_place(s, staged, stage_failure)) {
      for (const auto& file : staged) forget_attempt(s, file.first);
      if (stage_failure) forget_attempt(s, stage_failure->first);
      return false;
    }
    for (size_t k = 0; k < staged.size(); ++k) {
      const size_t index = staged[k].first;
      const restore_entries::RestoreFileJob& job = s.jobs[index];
      const bool by_file_system = staged[k].second.batch_flushed;
      const file_target::FolderFlush flush =
          by_file_system ? file_target::FolderFlush(file_target::FolderFlushByFileSystem{})
                         : file_target::FolderFlush(file_target::FolderFlushPending{s.folder_flushes, s.jobs, index});
      engine_error::Result<std::optional<std::string>> finished =
          file_target::finish_staged_file(std::move(staged[k].second), job, flush);
      if (!finished.ok()) {
        record_failure(s, job.target_path, finished.error());
        for (size_t later = k + 1; later < staged.size(); ++later) forget_attempt(s, staged[later].first);
        if (stage_failure) forget_attempt(s, stage_failure->first);
        return false;
      }
      if (*finished) {
        std::lock_guard<std::mutex> lock(s.warnings_mutex);
        s.warnings.push_back(std::move(**finished));
      }
      s.published.insert(index);
      if (by_file_system) s.owed_folder_flush.insert(index);
      uint64_t files = s.files_written.fetch_add(1) + 1;
      uint64_t bytes = s.bytes_written.fetch_add(job.size) + job.size;
      if (s.progress) s.progress(restore::RestoreProgress{files, s.jobs.size(), bytes});
    }
    if (stage_failure) {
      record_failure(s, s.jobs.target(stage_failure->first), stage_failure->second);
      return false;
    }
    if (cancelled) {
      s.cancelled.store(true);
      return false;
    }
  }
  return true;
}

// Looks once more at every folder the run published into, for a folder moved after its last
// round: a file is never counted as restored when it is not under the target at the end. The
// files published into a folder out of place (or below one) no longer count as published, and
// each such folder comes first among the failures. Runs after the workers have ended.
void look_again_at_folders(RunState& s) {
  restore_target::FolderPlaceCheck check(s.roots);
  std::vector<uint32_t> ids(s.folders_written.begin(), s.folders_written.end());
  // In the order the roots handed the ids out, not the set's.
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    const std::string key = s.roots.key_text(id);
    engine_error::Result<std::optional<std::string>> moved = check.misplaced(key);
    if (!moved.ok()) {
      s.failures.emplace_back(key, moved.error().to_string());
    } else if (*moved) {
      record_misplaced(s, std::move(**moved));
    }
  }
  if (s.misplaced.empty()) return;
  // Each published file's folder is looked up once; a folder that cannot be looked at does not
  // count as in place.
  std::unordered_map<uint32_t, bool> in_place;
  for (size_t index = 0; index < s.jobs.size(); ++index) {
    if (!s.published.contains(index)) continue;
    const std::string target = s.jobs.target(index).make_text();
    const std::string key = restore_target::path_key(folder_text(target));
    auto [known, fresh] = in_place.try_emplace(s.roots.key_id(key), false);
    if (fresh) {
      engine_error::Result<std::optional<std::string>> moved = check.misplaced(key);
      known->second = moved.ok() && !*moved;
    }
    if (known->second) continue;
    s.published.erase(index);
    s.files_written.fetch_sub(1);
    s.bytes_written.fetch_sub(s.jobs[index].size);
  }
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
  failures.reserve(s.misplaced.size() + s.failures.size());
  for (const std::string& folder : s.misplaced) failures.emplace_back(folder, std::string(msg::folder_misplaced));
  for (auto& failure : s.failures) failures.push_back(std::move(failure));
  s.failures = std::move(failures);
}

}  // namespace

size_t worker_count(std::optional<uint64_t> requested, size_t job_count, DataPath data_path) {
  std::optional<uint64_t> wish = requested;
  if (!wish) {
    if (data_path == DataPath::remote) {
      wish = job_count <= k_max_workers ? std::max<uint64_t>(job_count, 1) : k_remote_many_workers;
    } else {
      wish = k_local_workers;
    }
  }
  uint64_t workers = std::min<uint64_t>({*wish, std::max<uint64_t>(job_count, 1), k_max_workers});
  return static_cast<size_t>(workers);
}

std::optional<std::vector<uint32_t>> order_jobs_by_pack(
    const restore::FileJobList& jobs, const pack_index::BlobLocationMap& locations) {
  // (An index beyond 32 bits would not fit a key: such a list is taken in its own order.)
  if (jobs.empty() || locations.empty() || jobs.size() > JobOrderKey::k_no_pack) return std::nullopt;
  std::vector<JobOrderKey> keys;
  keys.reserve(jobs.size());
  // Each pack gets a provisional number as it is first met (its id viewed in the map, which
  // outlives the keys), and then its rank among the packs' ids.
  hashing::KeyedTextViewMap<uint32_t> packs;
  for (size_t i = 0; i < jobs.size(); ++i) {
    JobOrderKey key;
    key.index = static_cast<uint32_t>(i);
    const restore_entries::RestoreFileJob job = jobs[i];
    if (job.chunks && !job.chunks->empty()) {
      auto found = job.chunks->find_in(locations, 0);
      if (found && found->pack_id) {
        key.pack = packs.try_emplace(std::string_view(*found->pack_id), static_cast<uint32_t>(packs.size()))
                       .first->second;
        key.offset = found->offset;
      }
    }
    keys.push_back(key);
  }
  std::vector<std::pair<std::string_view, uint32_t>> by_id(packs.begin(), packs.end());
  std::sort(by_id.begin(), by_id.end());
  std::vector<uint32_t> rank(by_id.size());
  for (size_t r = 0; r < by_id.size(); ++r) rank[by_id[r].second] = static_cast<uint32_t>(r);
  for (JobOrderKey& key : keys) {
    if (key.pack != JobOrderKey::k_no_pack) key.pack = rank[key.pack];
  }
  if (std::is_sorted(keys.begin(), keys.end(), key_less)) return std::nullopt;
  std::sort(keys.begin(), keys.end(), key_less);
  std::vector<uint32_t> order(keys.size());
  for (size_t n = 0; n < keys.size(); ++n) order[n] = keys[n].index;
  return order;
}

std::string describe_cancellation(uint64_t planned, uint64_t restored, uint64_t skipped_existing) {
  uint64_t remaining = planned > restored ? planned - restored : 0;
  return util::fmt(msg::cancelled, restored, skipped_existing, remaining);
}

engine_error::Result<FileJobsOutcome> run_file_jobs(const restore_reader::RestoreReader& repository,
                                                    const restore::FileJobList& jobs,
                                                    restore_target::RestoreTargetRoots& roots,
                                                    const FileJobsOptions& options) {
  const restore::RestoreEnvironment& environment = options.environment;
  if (options.target_check == restore::TargetCheck::here) {
    restore_target::target_identity::PlannedTargetCheck planned(
        roots.paths(), [&jobs](uint64_t i) { return std::filesystem::path(jobs.target(i)); });
    planned.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) QS_CHECK(planned.claim(jobs.target(i), i));
  }
  if (jobs.empty()) return FileJobsOutcome{};
  const descriptor_budget::DescriptorPlan plan =
      options.descriptors ? *options.descriptors
                          : QS_TRY(descriptor_budget::plan_descriptors_now({.target_roots = roots.paths().size()},
                                                                          roots.folder_limit()));
  const uint64_t limit = plan.limit;

  std::optional<store::ObjectStore> legacy;
  if (std::any_of(jobs.begin(), jobs.end(), [](const restore_entries::RestoreFileJob& j) { return !j.chunks.has_value(); })) {
    legacy = store::open_object_store(repository.path / "objects", repository.key_set);
  }
  store::RepositoryStore store = restore_reader::open_repository_store(repository);

  pack_index::BlobLocationMap resolved;
  if (!options.locations) resolved = QS_TRY(preflight::resolve_chunks_to_packs(repository, jobs, options.database));
  const pack_index::BlobLocationMap& locations = options.locations ? options.locations->get() : resolved;

  std::optional<blob_store::range_restore::PrefetchedBlobs> prefetched;
  // The prefetch serves only a switched-on restore of a few files: the texts it reads are made
  // for those alone, never for every chunk of a large restore.
  if (environment.selected_range_prefetch && jobs.size() >= blob_store::range_restore::k_prefetch_min_files &&
      jobs.size() <= blob_store::range_restore::k_prefetch_max_files) {
    std::vector<std::vector<records::repo_records::ChunkRef>> texts;
    std::vector<blob_store::range_restore::PrefetchJob> prefetch_jobs;
    texts.reserve(jobs.size());
    for (const restore_entries::RestoreFileJob& job : jobs) {
      if (job.chunks) texts.push_back(job.chunks->texts());
      prefetch_jobs.push_back({job.chunks ? &texts.back() : nullptr});
    }
    std::vector<std::string> hashes = required_hashes(snapshot_checks::distinct_job_chunk_hashes(jobs));
    prefetched = QS_TRY(blob_store::range_restore::plan_selected_range_prefetch(
        store, prefetch_jobs, locations, hashes, environment.selected_range_prefetch));
  }

  backend::StorageTraits traits =
      store.backend ? store.backend->storage_traits() : backend::StorageTraits{};
  restore_read_plan::RestoreReadPlan read_plan = restore_read_plan::plan_restore_reads(
      jobs, locations,
      {.store = store, .repository_class = restore_read_plan::repository_class_of(store), .traits = traits},
      environment.read_mode, environment.read_tuning);

  // Of the two caches only one keeps pack files open in a run: the packs of a local repository
  // without keys are read in place, those of a keyed one are read whole (format 1) or keep their
  // file open behind their segment index (format 3). Each may keep the plan's share.
  blob_store::pack_reader_cache::SharedPackReaderCache packs =
      blob_store::pack_reader_cache::new_shared_pack_reader_cache(
          std::min<uint64_t>(k_shared_pack_cache_capacity, plan.open_packs), k_shared_pack_cache_bytes);
  blob_store::range_restore::SegmentIndexCache segment_indexes(
      std::min<uint64_t>(blob_store::range_restore::k_segment_index_cache_limit, plan.open_packs));

  std::optional<std::vector<uint32_t>> order;
  if (jobs.size() > 1) order = order_jobs_by_pack(jobs, locations);

  size_t workers = worker_count(environment.file_concurrency, jobs.size(), data_path_of(store, jobs));
  // Each worker holds files, folders and packs open: under a low open-files limit, fewer workers,
  // and never more than the plan's share holds.
  workers = std::min<size_t>({workers, static_cast<size_t>(std::max<uint64_t>(limit / 32, 1)),
                              plan.most_file_workers()});

  // Each folder is flushed once, after the run's last file in it and before the outcome is
  // reported, not after every file published into it.
  restore::PendingFolderFlushes folder_flushes(
      std::min(restore_target::folder_cache_limit(limit), plan.waiting_folders));
  // Where one syncfs covers a folder's file system, the names published into it are made durable
  // by that file system's sync at the end (each batch's own sync already carries the names of the
  // batches before it), not by a flush of each folder.
  restore::OwedFileSystemSyncs owed_syncs;
  // A quarter of the open-files limit is shared among the workers' rounds, within what the plan
  // leaves each worker; the folder cache, the folders awaiting their flush and the packs take the
  // rest.
  const size_t round_descriptors =
      std::min<size_t>(static_cast<size_t>(std::max<uint64_t>(limit / (4 * std::max<size_t>(workers, 1)), 1)),
                       plan.round_descriptors(workers));
  // A local pack without keys is opened in place once, through the shared cache, and each blob
  // read from it at its offset: a ranged read would bind the repository anew for every file.
  const bool packs_in_place =
      !store.keys && store::repo_store::local_path_for_key(store, "packs").has_value();
  RunState state{jobs,
                 order,
                 legacy ? std::optional(std::cref(*legacy)) : std::nullopt,
                 store,
                 locations,
                 read_plan,
                 prefetched ? std::optional(std::cref(*prefetched)) : std::nullopt,
                 packs,
                 segment_indexes,
                 roots,
                 folder_flushes,
                 owed_syncs,
                 round_descriptors,
                 packs_in_place,
                 options.file_metadata,
                 options.progress,
                 options.stop};
  state.attempted = restore::JobIndexSet(jobs.size());
  state.published = restore::JobIndexSet(jobs.size());
  state.owed_folder_flush = restore::JobIndexSet(jobs.size());
  const std::vector<JobBatch> batches = batch_jobs(state, workers);
  // Items never fail (a failed file is recorded and stops the pool), so the pool has no error.
  (void)util::worker_pool::run(workers, batches.size(),
                               [&state, &batches](size_t n) -> engine_error::Result<bool> {
                                 return file_batch_worker(state, batches[n]);
                               });

  if (engine_error::Result<void> created = restore_target::target_roots::flush_created_folders(roots);
      !created.ok()) {
    state.failures.emplace_back(jobs.target(0).parent_path(), created.error().to_string());
  }
  restore::FolderFlushOutcome flushed = file_target::flush_pending_folders(folder_flushes, jobs, workers);
  if (!owed_syncs.empty() && !owed_syncs.sync().ok()) {
    // The file system could not be made durable as a whole: each folder is flushed on its own,
    // and its files proved where that fails too, as for a folder flushed after its files.
    std::vector<size_t> owed;
    for (size_t index = 0; index < jobs.size(); ++index) {
      if (state.owed_folder_flush.contains(index) && state.published.contains(index)) owed.push_back(index);
    }
    restore::FolderFlushOutcome folders = file_target::flush_folders_of(roots, jobs, owed);
    for (auto& warning : folders.warnings) flushed.warnings.push_back(std::move(warning));
    for (auto& failure : folders.failures) flushed.failures.push_back(std::move(failure));
  }
  for (auto& warning : flushed.warnings) state.warnings.push_back(std::move(warning));
  // A file that could not be proved after its folder failed to flush counts as failed, as it
  // does when the flush follows its own publication.
  for (auto& [index, message] : flushed.failures) {
    state.published.erase(index);
    state.files_written.fetch_sub(1);
    state.bytes_written.fetch_sub(jobs[index].size);
    state.failures.emplace_back(jobs.target(index), std::move(message));
  }
  look_again_at_folders(state);

  FileJobsOutcome outcome;
  outcome.failures = std::move(state.failures);
  outcome.warnings = std::move(state.warnings);
  outcome.published = std::move(state.published);
  outcome.attempted = std::move(state.attempted);
  outcome.files_written = state.files_written.load();
  outcome.bytes_written = state.bytes_written.load();
  outcome.cancelled = state.cancelled.load();
  return outcome;
}

}  // namespace qs::restore::file_jobs
