#include "verify_blobs/blob_verification.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "blob_store/range_restore.h"
#include "hashing/keyed_text.h"
#include "index/durable_index.h"
#include "index/rebuild.h"
#include "pack/pack.h"
#include "restore_reader/restore_reader.h"
#include "verify_blobs/indexless/indexless.h"

namespace qs::verify_blobs {

namespace {

struct PackWork {
  std::string pack_id;
  IdList referenced;
};

// One pass over the referenced blobs of a store. It owns the location map it works with and the
// outcome it builds, and hands both back at the end; the referenced ids and the options are the
// caller's and outlive it.
class BlobPass {
 public:
  BlobPass(const store::RepositoryStore& store, const IdSet& referenced, const BlobPassOptions& options)
      : store_(store),
        referenced_(referenced),
        options_(options),
        full_(options.check == BlobCheck::full),
        cap_(std::clamp<size_t>(options.most_workers, 1, worker_cap(store))),
        remote_(store.backend && store.backend->storage_traits().remote) {}

  engine_error::Result<BlobVerificationOutcome> run();

 private:
  // The map from the durable index, or rebuilt from the packs; an outcome when the pass ends there.
  engine_error::Result<std::optional<BlobVerificationOutcome>> load_map();
  // The referenced ids by the pack the map places them in; those it does not place are missing.
  hashing::KeyedTextMap<IdList> group_by_pack();
  engine_error::Result<void> confirm_packs(const hashing::KeyedTextMap<IdList>& by_pack);
  engine_error::Result<void> read_packs(hashing::KeyedTextMap<IdList>& by_pack);
  std::vector<PackWork> plan_reads(hashing::KeyedTextMap<IdList>& by_pack, const IdSet& stored,
                                   IdSet& covered);
  void check_referenced_packs(const std::vector<PackWork>& work, util::byte_budget::ByteBudget& budget,
                              bool version3);
  void authenticate_other_packs(const std::vector<std::string>& names, const IdSet& covered,
                                util::byte_budget::ByteBudget& budget, bool version3);
  BlobVerificationOutcome finish();

  const store::RepositoryStore& store_;
  const IdSet& referenced_;
  const BlobPassOptions& options_;
  const bool full_;
  const size_t cap_;
  const bool remote_;
  pack_index::BlobLocationMap map_;
  BlobVerificationOutcome outcome_;
};

engine_error::Result<BlobVerificationOutcome> BlobPass::run() {
  if (std::optional<BlobVerificationOutcome> ended = QS_TRY(load_map())) return std::move(*ended);
  // Grouping by pack: each referenced pack is then touched once, however many blobs it holds.
  hashing::KeyedTextMap<IdList> by_pack = group_by_pack();
  if (full_) {
    QS_CHECK(read_packs(by_pack));
  } else {
    QS_CHECK(confirm_packs(by_pack));
  }
  return finish();
}

engine_error::Result<std::optional<BlobVerificationOutcome>> BlobPass::load_map() {
  map_ = QS_TRY(index::load_blob_map_from_durable_index(store_));
  if (map_.empty() && !referenced_.empty()) {
    if (full_) {
      std::vector<std::string> names = QS_TRY(list_stored_packs(store_));
      return std::optional(
          indexless::verify_blobs_without_index(store_, names, referenced_, cap_, options_.requested_workers));
    }
    if (remote_) {
      outcome_.notes.emplace_back(msg::quick_remote_no_index_note);
      outcome_.verification_incomplete = true;
      return std::optional(std::move(outcome_));
    }
    map_ = QS_TRY(index::rebuild_blob_map_from_packs(store_));
    outcome_.verification_incomplete = true;
  } else if (map_.empty() && !full_ && !remote_) {
    map_ = QS_TRY(index::rebuild_blob_map_from_packs(store_));
  }
  if (outcome_.verification_incomplete) outcome_.notes.emplace_back(indexless::msg::index_unavailable);
  return std::optional<BlobVerificationOutcome>();
}

hashing::KeyedTextMap<IdList> BlobPass::group_by_pack() {
  // Packs are far fewer than blobs: the table is left to grow with the packs met.
  hashing::KeyedTextMap<IdList> by_pack;
  referenced_.for_each([&](std::string_view id) {
    pack_index::FoundLocation location = map_.find(id);
    if (location == nullptr || !location->pack_id || !pack::pack_storage_key(*location->pack_id)) {
      outcome_.missing_blobs.emplace_back(id);
      return;
    }
    by_pack[*location->pack_id].add(id, location);
  });
  return by_pack;
}

// Quick: every referenced pack is asked for once, and every pack the map names that holds no
// referenced blob is an orphan if it is there.
engine_error::Result<void> BlobPass::confirm_packs(const hashing::KeyedTextMap<IdList>& by_pack) {
  for (const auto& [pack_id, ids] : by_pack) {
    bool exists = QS_TRY(store::repo_store::object_exists(store_, *pack::pack_storage_key(pack_id)));
    if (!exists) {
      for (std::string& id : ids.to_texts(map_)) outcome_.missing_blobs.push_back(std::move(id));
    }
  }
  std::map<std::string, bool> marked;
  for (const auto& [id, location] : map_) {
    if (!location.pack_id) continue;
    bool& is_referenced = marked[*location.pack_id];
    is_referenced = is_referenced || referenced_.contains(id);
  }
  for (const auto& [pack_id, is_referenced] : marked) {
    if (is_referenced) continue;
    if (remote_) {
      outcome_.orphan_packs.push_back(pack_id);
      continue;
    }
    std::optional<std::string> key = pack::pack_storage_key(pack_id);
    if (!key) continue;
    if (QS_TRY(store::repo_store::object_exists(store_, *key))) outcome_.orphan_packs.push_back(pack_id);
  }
  outcome_.notes.emplace_back(msg::quick_note);
  if (remote_) outcome_.notes.emplace_back(msg::quick_remote_note);
  return engine_error::success();
}

// Full: the referenced blobs are read from their packs (but for the packs left to the file pass),
// and every other stored pack is authenticated.
engine_error::Result<void> BlobPass::read_packs(hashing::KeyedTextMap<IdList>& by_pack) {
  outcome_.notes.emplace_back(indexless::msg::full_note);
  std::vector<std::string> names = QS_TRY(list_stored_packs(store_));
  const IdSet stored(names.begin(), names.end());
  IdSet covered;
  const std::vector<PackWork> work = plan_reads(by_pack, stored, covered);
  if (options_.progress.counted) {
    uint64_t blobs = 0, bytes = 0;
    for (const PackWork& item : work) {
      blobs += item.referenced.size();
      bytes += item.referenced.stored_bytes;
    }
    options_.progress.counted(blobs, bytes);
  }
  const bool version3 = version3_flag(store_);
  util::byte_budget::ByteBudget budget(k_whole_pack_bytes);
  check_referenced_packs(work, budget, version3);
  authenticate_other_packs(names, covered, budget, version3);

  IdSet failed(outcome_.missing_blobs.begin(), outcome_.missing_blobs.end());
  for (const auto& item : outcome_.corrupt_blobs) failed.insert(item.hash);
  referenced_.for_each([&](std::string_view id) {
    if (!failed.contains(id)) ++outcome_.verified_blob_count;
  });
  return engine_error::success();
}

// The packs to read, each with its referenced blobs; the ones left to the file pass go to the
// outcome's deferred packs, the ones not stored make their blobs missing. `covered`: every stored
// pack that holds a referenced blob.
std::vector<PackWork> BlobPass::plan_reads(hashing::KeyedTextMap<IdList>& by_pack, const IdSet& stored,
                                           IdSet& covered) {
  std::vector<PackWork> work;
  // Only packs read whole and unsealed are worth leaving to the file pass: its ranged and framed
  // reads never read a pack whole.
  const IdSet* file_pass_reads = options_.file_pass_reads ? &options_.file_pass_reads->get() : nullptr;
  const bool defer = file_pass_reads != nullptr && !file_pass_reads->empty() &&
                     !blob_store::range_restore::verification_reads_ranges(store_);
  for (auto& [pack_id, ids] : by_pack) {
    if (!stored.contains(pack_id)) {
      for (std::string& id : ids.to_texts(map_)) outcome_.missing_blobs.push_back(std::move(id));
      continue;
    }
    covered.insert(pack_id);
    if (defer) {
      std::vector<std::string> texts = ids.to_texts(map_);
      if (std::any_of(texts.begin(), texts.end(),
                      [&](const std::string& id) { return file_pass_reads->contains(id); })) {
        outcome_.deferred_packs.push_back(DeferredPack{pack_id, std::move(texts)});
        continue;
      }
    }
    work.push_back(PackWork{pack_id, std::move(ids)});
  }
  // Sorted, so that the file pass finds them by id and checks the ones it never opened in order.
  std::sort(outcome_.deferred_packs.begin(), outcome_.deferred_packs.end(),
            [](const DeferredPack& a, const DeferredPack& b) { return a.pack_id < b.pack_id; });
  return work;
}

void BlobPass::check_referenced_packs(const std::vector<PackWork>& work, util::byte_budget::ByteBudget& budget,
                                      bool version3) {
  std::mutex proved_mutex;
  PassCounter counter(options_.progress.figures);
  outcome_.corrupt_blobs = run_parallel_pass<CorruptItem>(
      work, verify_worker_count(work.size(), cap_, options_.requested_workers),
      [&](const PackWork& item, std::vector<CorruptItem>& out) {
        WholePackHold hold(budget, store_, item.pack_id, version3);
        std::vector<uint32_t> proved;
        const std::vector<std::string> ids = item.referenced.to_texts(map_);
        verify_referenced_pack_blobs(store_, item.pack_id, IdViews(ids.begin(), ids.end()), out,
                                     [&](const records::repo_records::PackEntry& entry) {
                                       pack_index::FoundLocation at = map_.find(entry.hash);
                                       if (at != nullptr && at.entry() != pack_index::FoundLocation::k_no_entry &&
                                           at->frame_len == 0 && at->pack_id &&
                                           *at->pack_id == item.pack_id && at->offset == entry.offset &&
                                           at->len == entry.len && at->uncompressed_len == entry.uncompressed_len &&
                                           at->compression == entry.compression) {
                                         proved.push_back(static_cast<uint32_t>(at.entry()));
                                       }
                                     });
        {
          std::lock_guard<std::mutex> lock(proved_mutex);
          outcome_.proved_locations.insert(outcome_.proved_locations.end(), proved.begin(), proved.end());
        }
        counter.add(item.referenced.size(), item.referenced.stored_bytes);
      });
  std::sort(outcome_.proved_locations.begin(), outcome_.proved_locations.end());
}

void BlobPass::authenticate_other_packs(const std::vector<std::string>& names, const IdSet& covered,
                                        util::byte_budget::ByteBudget& budget, bool version3) {
  std::vector<std::string> uncovered;
  for (const auto& name : names) {
    if (!covered.contains(name)) uncovered.push_back(name);
  }
  std::vector<AuthenticationResult> authenticated = run_parallel_pass<AuthenticationResult>(
      uncovered, verify_worker_count(uncovered.size(), cap_, options_.requested_workers),
      [&](const std::string& name, std::vector<AuthenticationResult>& out) {
        WholePackHold hold(budget, store_, name, version3);
        out.push_back(authenticate_stored_pack(store_, name, referenced_, version3));
      });
  for (auto& result : authenticated) {
    if (auto* orphan = std::get_if<OrphanPack>(&result)) outcome_.orphan_packs.push_back(std::move(orphan->name));
    if (auto* unreadable = std::get_if<UnreadableItem>(&result)) {
      outcome_.unreadable_packs.push_back(std::move(*unreadable));
    }
  }
}

BlobVerificationOutcome BlobPass::finish() {
  sort_outcome(outcome_);
  outcome_.blob_map = std::move(map_);
  return std::move(outcome_);
}

}  // namespace

engine_error::Result<BlobVerificationOutcome> run_blob_verification(const restore_reader::RestoreReader& reader,
                                                                    const IdSet& referenced,
                                                                    const BlobPassOptions& options) {
  return run_blob_verification_on_store(restore_reader::open_repository_store(reader), referenced, options);
}

engine_error::Result<BlobVerificationOutcome> run_blob_verification_on_store(const store::RepositoryStore& store,
                                                                             const IdSet& referenced,
                                                                             const BlobPassOptions& options) {
  return BlobPass(store, referenced, options).run();
}

}  // namespace qs::verify_blobs
