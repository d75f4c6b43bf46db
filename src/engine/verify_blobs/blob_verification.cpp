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

}  // namespace

engine_error::Result<BlobVerificationOutcome> run_blob_verification(
    const restore_reader::RestoreReader& reader, const IdSet& referenced, bool full,
    std::optional<uint64_t> requested_workers, const IdSet* file_pass_reads, const PassProgress& progress) {
  return run_blob_verification_on_store(restore_reader::open_repository_store(reader), referenced, full,
                                        requested_workers, file_pass_reads, progress);
}

engine_error::Result<BlobVerificationOutcome> run_blob_verification_on_store(
    const store::RepositoryStore& store, const IdSet& referenced, bool full,
    std::optional<uint64_t> requested_workers, const IdSet* file_pass_reads, const PassProgress& progress) {
  const size_t cap = worker_cap(store);
  const bool remote = store.backend && store.backend->storage_traits().remote;
  pack_index::BlobLocationMap map = QS_TRY(index::load_blob_map_from_durable_index(store));

  BlobVerificationOutcome outcome;
  if (map.empty() && !referenced.empty()) {
    if (full) {
      std::vector<std::string> names = QS_TRY(list_stored_packs(store));
      return indexless::verify_blobs_without_index(store, names, referenced, cap, requested_workers);
    }
    if (remote) {
      outcome.notes.emplace_back(msg::quick_remote_no_index_note);
      outcome.verification_incomplete = true;
      return outcome;
    }
    map = QS_TRY(index::rebuild_blob_map_from_packs(store));
    outcome.verification_incomplete = true;
  } else if (map.empty() && !full && !remote) {
    map = QS_TRY(index::rebuild_blob_map_from_packs(store));
  }
  if (outcome.verification_incomplete) outcome.notes.emplace_back(indexless::msg::index_unavailable);

  // Grouping by pack: each referenced pack is then touched once, however many blobs it holds.
  // Packs are far fewer than blobs: the table is left to grow with the packs met.
  hashing::KeyedTextMap<IdList> by_pack;
  referenced.for_each([&](std::string_view id) {
    pack_index::FoundLocation location = map.find(id);
    if (location == nullptr || !location->pack_id || !pack::pack_storage_key(*location->pack_id)) {
      outcome.missing_blobs.emplace_back(id);
      return;
    }
    by_pack[*location->pack_id].add(id, location);
  });

  if (!full) {
    for (const auto& [pack_id, ids] : by_pack) {
      bool exists =
          QS_TRY(store::repo_store::object_exists(store, *pack::pack_storage_key(pack_id)));
      if (!exists) {
        for (std::string& id : ids.to_texts(map)) outcome.missing_blobs.push_back(std::move(id));
      }
    }
    std::map<std::string, bool> marked;
    for (const auto& [id, location] : map) {
      if (!location.pack_id) continue;
      bool& is_referenced = marked[*location.pack_id];
      is_referenced = is_referenced || referenced.contains(id);
    }
    for (const auto& [pack_id, is_referenced] : marked) {
      if (is_referenced) continue;
      if (remote) {
        outcome.orphan_packs.push_back(pack_id);
        continue;
      }
      std::optional<std::string> key = pack::pack_storage_key(pack_id);
      if (!key) continue;
      if (QS_TRY(store::repo_store::object_exists(store, *key)))
        outcome.orphan_packs.push_back(pack_id);
    }
    outcome.notes.emplace_back(msg::quick_note);
    if (remote) outcome.notes.emplace_back(msg::quick_remote_note);
    sort_outcome(outcome);
    outcome.blob_map = std::move(map);
    return outcome;
  }

  outcome.notes.emplace_back(indexless::msg::full_note);
  std::vector<std::string> names = QS_TRY(list_stored_packs(store));
  IdSet stored(names.begin(), names.end());
  IdSet covered;
  std::vector<PackWork> work;
  // Only packs read whole and unsealed are worth leaving to the file pass: its ranged and framed
  // reads never read a pack whole.
  const bool defer = file_pass_reads != nullptr && !file_pass_reads->empty() &&
                     !blob_store::range_restore::verification_reads_ranges(store);
  for (auto& [pack_id, ids] : by_pack) {
    if (!stored.contains(pack_id)) {
      for (std::string& id : ids.to_texts(map)) outcome.missing_blobs.push_back(std::move(id));
      continue;
    }
    covered.insert(pack_id);
    if (defer) {
      std::vector<std::string> texts = ids.to_texts(map);
      if (std::any_of(texts.begin(), texts.end(), [&](const std::string& id) { return file_pass_reads->contains(id); })) {
        outcome.deferred_packs.push_back(DeferredPack{pack_id, std::move(texts)});
        continue;
      }
    }
    work.push_back(PackWork{pack_id, std::move(ids)});
  }
  // Sorted, so that the file pass finds them by id and checks the ones it never opened in order.
  std::sort(outcome.deferred_packs.begin(), outcome.deferred_packs.end(),
            [](const DeferredPack& a, const DeferredPack& b) { return a.pack_id < b.pack_id; });
  if (progress.counted) {
    uint64_t blobs = 0, bytes = 0;
    for (const PackWork& item : work) {
      blobs += item.referenced.size();
      bytes += item.referenced.stored_bytes;
    }
    progress.counted(blobs, bytes);
  }
  const bool version3 = version3_flag(store);
  util::byte_budget::ByteBudget budget(k_whole_pack_bytes);
  std::mutex proved_mutex;
  outcome.corrupt_blobs = run_parallel_pass<CorruptItem>(
      work, verify_worker_count(work.size(), cap, requested_workers), [&](const PackWork& item, std::vector<CorruptItem>& out) {
        WholePackHold hold(budget, store, item.pack_id, version3);
        std::vector<uint32_t> proved;
        const std::vector<std::string> ids = item.referenced.to_texts(map);
        verify_referenced_pack_blobs(store, item.pack_id, IdViews(ids.begin(), ids.end()), out,
                                     [&](const records::repo_records::PackEntry& entry) {
                                       pack_index::FoundLocation at = map.find(entry.hash);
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
          outcome.proved_locations.insert(outcome.proved_locations.end(), proved.begin(), proved.end());
        }
        if (progress.done) progress.done(item.referenced.size(), item.referenced.stored_bytes);
      });
  std::sort(outcome.proved_locations.begin(), outcome.proved_locations.end());

  std::vector<std::string> uncovered;
  for (const auto& name : names) {
    if (!covered.contains(name)) uncovered.push_back(name);
  }
  std::vector<AuthenticationResult> authenticated = run_parallel_pass<AuthenticationResult>(
      uncovered, verify_worker_count(uncovered.size(), cap, requested_workers),
      [&](const std::string& name, std::vector<AuthenticationResult>& out) {
        WholePackHold hold(budget, store, name, version3);
        out.push_back(authenticate_stored_pack(store, name, referenced, version3));
      });
  for (auto& result : authenticated) {
    if (auto* orphan = std::get_if<OrphanPack>(&result)) outcome.orphan_packs.push_back(std::move(orphan->name));
    if (auto* unreadable = std::get_if<UnreadableItem>(&result)) {
      outcome.unreadable_packs.push_back(std::move(*unreadable));
    }
  }

  IdSet failed(outcome.missing_blobs.begin(), outcome.missing_blobs.end());
  for (const auto& item : outcome.corrupt_blobs) failed.insert(item.hash);
  referenced.for_each([&](std::string_view id) {
    if (!failed.contains(id)) ++outcome.verified_blob_count;
  });
  sort_outcome(outcome);
  outcome.blob_map = std::move(map);
  return outcome;
}

}  // namespace qs::verify_blobs
