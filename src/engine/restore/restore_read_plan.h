// Read planning of a restore: once per restore, before any worker starts, decide which packs are
// read whole through the shared pack-reader cache and which by the byte ranges of their chunks,
// weighing how much of a pack the restore needs against its size, how many files need it, and
// what the storage can do. QUORRELSTONE_RESTORE_READ_MODE forces a mode;
// QUORRELSTONE_RESTORE_RANGE_DENSITY_THRESHOLD and QUORRELSTONE_RESTORE_MAX_FILES_PER_PACK_FOR_RANGE
// tune the automatic choice for remote storage. The restore reads them once when it starts
// (restore_environment) and hands the parsed values to the planning.
//
// A finished RestoreReadPlan is read-only and may be read by every file-job worker at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/repository_backend.h"
#include "hashing/keyed_text.h"
#include "pack_index/blob_location.h"
#include "records/repo/snapshot.h"
#include "restore_entries/job_chunks.h"
#include "restore/plan.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore::restore_read_plan {

inline constexpr std::string_view k_read_mode_variable = "QUORRELSTONE_RESTORE_READ_MODE";
inline constexpr std::string_view k_density_threshold_variable = "QUORRELSTONE_RESTORE_RANGE_DENSITY_THRESHOLD";
inline constexpr std::string_view k_max_files_variable = "QUORRELSTONE_RESTORE_MAX_FILES_PER_PACK_FOR_RANGE";
inline constexpr double k_default_density_threshold = 0.6;
inline constexpr uint64_t k_default_max_files_per_pack = 1;

enum class RestoreReadMode { range, whole_pack, automatic };

// What the repository allows: without keys; keys with packs sealed whole (pack format below 3);
// keys with format-3 frames.
enum class RepositoryClass { no_keys, keys_whole_packs, keys_frames };

RepositoryClass repository_class_of(const store::RepositoryStore& store);

// The part of a planned file job the planning reads: its chunk list, when it has one (a file
// stored as one legacy object has none).
struct ReadPlanJob {
  const std::vector<records::repo_records::ChunkRef>* chunks = nullptr;
  const restore_entries::JobChunkList* list = nullptr;  // in place of `chunks`: a file job's own list
};

struct PackReadDemand {
  uint64_t files = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

struct ReadTuning {
  double density_threshold = k_default_density_threshold;
  uint64_t max_files_per_pack_for_range = k_default_max_files_per_pack;
};

struct RestoreReadPlan {
  hashing::KeyedTextMap<bool> whole_pack;
  bool default_whole_pack = false;
};

// The texts of the variables, as read (nothing when unset).
RestoreReadMode read_mode_from_text(const std::optional<std::string>& value);
double density_threshold_from_text(const std::optional<std::string>& value);
uint64_t max_files_from_text(const std::optional<std::string>& value);

bool decide_pack_reads(RepositoryClass repository_class, backend::StorageTraits traits,
                       std::optional<uint64_t> pack_size, const PackReadDemand& demand,
                       const ReadTuning& tuning);

// Where the packs are read from: the store (for the size of a local pack file), what its keys
// allow, and what its storage can do.
struct PackStorage {
  const store::RepositoryStore& store;
  RepositoryClass repository_class;
  backend::StorageTraits traits;
};

// The read plan of a restore in `mode`; `tuning` weighs the automatic choice.
RestoreReadPlan plan_restore_reads(std::span<const ReadPlanJob> jobs, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning);

// As above, over a restore's file jobs, each made whole in turn.
RestoreReadPlan plan_restore_reads(const restore::FileJobList& jobs, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning);
// As above, over the jobs `for_each_job` hands to its visitor, one at a time.
using JobVisitor = std::function<void(const std::function<void(const ReadPlanJob&)>&)>;
RestoreReadPlan plan_restore_reads(const JobVisitor& for_each_job, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning);

bool whole_pack_for_job(const RestoreReadPlan& plan, const ReadPlanJob& job,
                        const pack_index::BlobLocationMap& locations);

std::optional<uint64_t> local_pack_file_size(const store::RepositoryStore& store,
                                             std::string_view pack_id);

}  // namespace qs::restore::restore_read_plan
