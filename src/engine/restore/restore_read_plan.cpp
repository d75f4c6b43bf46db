/*
 * Chooses between reading packs whole and reading byte ranges of them, first for a restore and
 * then for single file jobs. The span and FileJobList planners both feed the visitor-based one,
 * which folds the located chunks into one demand per pack and passes each demand to
 * decide_pack_reads. whole_pack_for_job needs that finished plan: it finds the pack holding most
 * of a job's bytes and returns the plan's answer for it. The text parsers supply the mode and
 * tuning, and fall back to defaults instead of failing.
 */
#include "restore/restore_read_plan.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "hashing/keyed_text.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "util/text.h"

namespace qs::restore::restore_read_plan {
namespace {

// The view borrows the location's own string, so it must not outlive it; a location without a pack
// id gives an empty view.
std::string_view pack_id_of(const pack_index::BlobLocation& location) {
  return location.pack_id ? std::string_view(*location.pack_id) : std::string_view();
}

// The test subtracts instead of adding, so it cannot wrap itself. Offset 100 with length 50 ends
// at 150; an end past the uint64_t maximum is clamped to it.
uint64_t saturating_end(const pack_index::BlobLocation& location) {
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return location.offset > max - location.len ? max : location.offset + location.len;
}

// `list` wins when both pointers are set. At least one must be non-null, which the callers check
// first.
size_t chunk_count(const ReadPlanJob& job) { return job.list ? job.list->size() : job.chunks->size(); }

pack_index::FoundLocation location_of(const ReadPlanJob& job, size_t i,
                                        const pack_index::BlobLocationMap& locations) {
  return job.list ? job.list->find_in(locations, i) : locations.find((*job.chunks)[i].hash);
}

bool whole_by_default(RepositoryClass repository_class) {
  return repository_class == RepositoryClass::keys_whole_packs;
}

}  // namespace

// The keys are tested first, so the pack format matters only when there are some: format 2 gives
// keys_whole_packs, format 3 and up keys_frames.
RepositoryClass repository_class_of(const store::RepositoryStore& store) {
  if (store.keys == nullptr) return RepositoryClass::no_keys;
  return store.pack_format >= 3 ? RepositoryClass::keys_frames : RepositoryClass::keys_whole_packs;
}

// Case and outer blanks are ignored, so " Whole-Pack " selects whole_pack. Unset, badly encoded or
// unknown text means automatic.
RestoreReadMode read_mode_from_text(const std::optional<std::string>& value) {
  if (!value || !util::text::is_valid_utf8(*value)) return RestoreReadMode::automatic;
  std::string mode = util::text::ascii_lower(util::text::trim(*value));
  if (mode == "range") return RestoreReadMode::range;
  if (mode == "whole_pack" || mode == "whole-pack" || mode == "wholepack") return RestoreReadMode::whole_pack;
  return RestoreReadMode::automatic;
}

double density_threshold_from_text(const std::optional<std::string>& value) {
  if (!value) return k_default_density_threshold;
  std::string_view s = util::text::trim(*value);
  // std::from_chars refuses a leading plus, so one is removed: "+0.5" reads as 0.5, while "++0.5"
  // falls back to the default.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double parsed = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
  // from_chars stops at the first character it cannot use; requiring `end` at the end of the text
  // rejects "0.5x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return k_default_density_threshold;
  // from_chars also accepts "inf" and "nan", hence the finite test. The valid range is above 0 up
  // to and including 1.
  if (!std::isfinite(parsed) || !(parsed > 0.0) || parsed > 1.0) return k_default_density_threshold;
  return parsed;
}

uint64_t max_files_from_text(const std::optional<std::string>& value) {
  if (!value) return k_default_max_files_per_pack;
  std::optional<uint64_t> parsed = util::text::parse_count(util::text::trim(*value));
  if (!parsed || *parsed == 0) return k_default_max_files_per_pack;
  return *parsed;
}

// The order of the tests matters: repository class and missing ranged reads settle the answer
// before size or demand is looked at.
bool decide_pack_reads(RepositoryClass repository_class, backend::StorageTraits traits,
                       std::optional<uint64_t> pack_size, const PackReadDemand& demand,
                       const ReadTuning& tuning) {
  if (whole_by_default(repository_class)) return true;
  if (!traits.ranged_reads) return true;
  bool size_known = pack_size.has_value() && *pack_size > 0;
  // The span includes gaps between needed chunks: chunks at 0-10 and 990-1000 give 1000, not 20.
  // An inverted range counts as 0 instead of wrapping.
  uint64_t span = demand.end < demand.start ? 0 : demand.end - demand.start;
  // Storage that is not remote reads whole only when the span reaches the full pack size; with an
  // unknown size it uses ranges.
  if (!traits.remote) return size_known && span >= *pack_size;
  if (size_known) {
    // With a size of 1000 and a threshold of 0.6, a span of 700 is read whole and one of 500 by
    // ranges.
    return static_cast<double>(span) >= static_cast<double>(*pack_size) * tuning.density_threshold;
  }
  // Without a size the file count decides: at the default limit of 1, one file means ranges and
  // two mean the whole pack.
  return demand.files > tuning.max_files_per_pack_for_range;
}

RestoreReadPlan plan_restore_reads(std::span<const ReadPlanJob> jobs, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning) {
  return plan_restore_reads(
      [&jobs](const std::function<void(const ReadPlanJob&)>& visit) {
        for (const ReadPlanJob& job : jobs) visit(job);
      },
      locations, packs, mode, tuning);
}

RestoreReadPlan plan_restore_reads(const restore::FileJobList& jobs, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning) {
  return plan_restore_reads(
      [&jobs](const std::function<void(const ReadPlanJob&)>& visit) {
        for (size_t i = 0; i < jobs.size(); ++i) {
          // This job lives for one iteration, so the pointer given to `visit` is valid only during
          // that call; the visitor must not keep it.
          const restore_entries::RestoreFileJob job = jobs[i];
          visit(ReadPlanJob{nullptr, job.chunks ? &*job.chunks : nullptr});
        }
      },
      locations, packs, mode, tuning);
}

RestoreReadPlan plan_restore_reads(const JobVisitor& for_each_job, const pack_index::BlobLocationMap& locations,
                                   const PackStorage& packs, RestoreReadMode mode, const ReadTuning& tuning) {
  const RepositoryClass repository_class = packs.repository_class;
  const backend::StorageTraits& traits = packs.traits;
  RestoreReadPlan plan;
  // A forced mode leaves the per-pack map empty and answers through the default alone. Forced
  // range still yields to whole packs for keys_whole_packs.
  if (mode != RestoreReadMode::automatic) {
    plan.default_whole_pack = whole_by_default(repository_class) || mode == RestoreReadMode::whole_pack;
    return plan;
  }

  hashing::KeyedTextMap<PackReadDemand> demand;
  for_each_job([&](const ReadPlanJob& job) {
    if (job.chunks == nullptr && job.list == nullptr) return;
    // A set, so a job with five chunks in one pack adds one to that pack's `files`. Its views
    // point at keys of `demand`, which must stay in place while the map grows.
    std::set<std::string_view> packs_of_job;
    for (size_t i = 0, n = chunk_count(job); i < n; ++i) {
      pack_index::FoundLocation location = location_of(job, i, locations);
      // A chunk without a location adds no demand and does not stop the planning.
      if (location == nullptr) continue;
      std::string_view pack_id = pack_id_of(*location);
      // The first chunk sets both bounds, so the zero defaults never enter the min and max below.
      // `files` starts at 0 because it is raised once per job, after the chunk loop.
      auto [it, added] = demand.try_emplace(std::string(pack_id), PackReadDemand{0, location->offset,
                                                                                 saturating_end(*location)});
      if (!added) {
        it->second.start = std::min(it->second.start, location->offset);
        it->second.end = std::max(it->second.end, saturating_end(*location));
      }
      packs_of_job.insert(it->first);
    }
    for (auto pack_id : packs_of_job) demand[std::string(pack_id)].files += 1;
  });

  for (const auto& [pack_id, pack_demand] : demand) {
    // The size is asked only when the decision can depend on it.
    std::optional<uint64_t> size;
    if (!whole_by_default(repository_class) && traits.ranged_reads) size = local_pack_file_size(packs.store, pack_id);
    plan.whole_pack[pack_id] = decide_pack_reads(repository_class, traits, size, pack_demand, tuning);
  }
  // Answers for packs that no visited job demanded, which have no entry in the map.
  plan.default_whole_pack = whole_by_default(repository_class) || !traits.ranged_reads;
  return plan;
}

// One answer covers the whole job, taken from the pack that holds most of its bytes: with 30 bytes
// in one pack and 70 in another, the second decides. No chunk list, or no located chunk, means
// whole.
bool whole_pack_for_job(const RestoreReadPlan& plan, const ReadPlanJob& job,
                        const pack_index::BlobLocationMap& locations) {
  if (job.chunks == nullptr && job.list == nullptr) return true;
  hashing::KeyedTextViewMap<uint64_t> totals;
  for (size_t i = 0, n = chunk_count(job); i < n; ++i) {
    pack_index::FoundLocation location = location_of(job, i, locations);
    if (location == nullptr) continue;
    uint64_t& total = totals[pack_id_of(*location)];
    // The sum stops at the uint64_t maximum, since a wrapped total would make the largest pack
    // look small.
    total = total > std::numeric_limits<uint64_t>::max() - location->len ? std::numeric_limits<uint64_t>::max()
                                                                         : total + location->len;
  }
  if (totals.empty()) return true;
  // Of packs that hold as much, the first by id: the table's order is this process's own.
  auto dominant = totals.begin();
  for (auto it = totals.begin(); it != totals.end(); ++it) {
    if (it->second > dominant->second || (it->second == dominant->second && it->first < dominant->first)) dominant = it;
  }
  if (plan.whole_pack.empty()) return plan.default_whole_pack;
  auto found = plan.whole_pack.find(dominant->first);
  return found == plan.whole_pack.end() ? plan.default_whole_pack : found->second;
}

// Each failing step, from the storage key to the file's stat, gives nothing instead of an error;
// decide_pack_reads then treats the size as unknown.
std::optional<uint64_t> local_pack_file_size(const store::RepositoryStore& store,
                                             std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return std::nullopt;
  auto path = store::repo_store::local_path_for_key(store, *key);
  if (!path) return std::nullopt;
  auto stat = platform::stat_path(*path);
  if (!stat.ok()) return std::nullopt;
  return stat.value().size;
}

}  // namespace qs::restore::restore_read_plan
