#include "pack_index/resolve.h"

#include "hashing/keyed_text.h"
#include "pack/pack.h"
#include "pack_index/record_find.h"
#include "pack_index/record_load.h"
#include "util/format.h"

namespace qs::pack_index {
namespace {

namespace msg {
constexpr const char* noncanonical_blob = "restore requested a noncanonical blob identity {}";
}  // namespace msg

engine_error::Result<void> check_requested(std::string_view hash) {
  if (!pack::is_canonical_id(hash)) {
    return engine_error::EngineError::message(
        util::fmt(msg::noncanonical_blob, hash));
  }
  return engine_error::success();
}

engine_error::Result<bool> pack_present(const store::RepositoryStore& store,
                                        const std::string& pack_id) {
  // Ids in a location were checked canonical when the location was read.
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return false;
  return store::repo_store::object_exists(store, *key);
}

engine_error::Result<void> check_all_requested(const WantedKeys& wanted) {
  // A key held as bytes was lower-case hexadecimal text.
  for (const auto& hash : wanted.texts()) QS_CHECK(check_requested(hash));
  return engine_error::success();
}

// Reads the index shards one after the other, in the listing's order, with `read` (a record
// reader of json::Reader&), until `done()` answers true. Keys are accepted one at a time as the
// listing is walked, so a bad key after the shard that completed the answer is never met.
template <class Read, class Done>
engine_error::Result<void> read_shards_until(const store::RepositoryStore& store, Read&& read, Done&& done) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "index/"));
  for (const auto& key : keys) {
    auto identity = QS_TRY(parse_shard_key(key));
    if (!identity) continue;
    OpenedShard shard = QS_TRY(open_shard(store, *identity, ShardRoad::stream_when_local));
    QS_CHECK(with_shard_reader(shard, read));
    if (done()) break;
  }
  return engine_error::success();
}

}  // namespace

engine_error::Result<BlobLocationMap> resolve_blob_locations(const store::RepositoryStore& store,
                                                             const WantedKeys& wanted) {
  QS_CHECK(check_all_requested(wanted));
  BlobLocationMap map;
  if (wanted.empty()) return map;
  map.reserve_more(wanted.size());
  // Presence is asked as the shards are read, of the pack of each wanted hash not yet placed: a
  // hash whose first location lies in a missing pack takes its next one in the same pass, where
  // looking each such hash up again would read every shard once per missing blob.
  record_load::PackPresence presence([&](const std::string& pack_id) { return pack_present(store, pack_id); });
  QS_CHECK(read_shards_until(
      store, [&](json::Reader& r) { return record_load::load_present_locations(r, wanted, presence, map); },
      [&] { return map.size() >= wanted.size(); }));
  return map;
}

engine_error::Result<std::optional<BlobLocation>> resolve_blob_location(
    const store::RepositoryStore& store, std::string_view hash) {
  QS_CHECK(check_requested(hash));
  hashing::KeyedTextSet excluded;
  for (;;) {
    std::optional<BlobLocation> slot;
    QS_CHECK(read_shards_until(
        store, [&](json::Reader& r) { return record_find::find_location(r, hash, excluded, slot); },
        [&] { return slot.has_value(); }));
    if (!slot) return std::optional<BlobLocation>{};
    if (QS_TRY(pack_present(store, *slot->pack_id))) return slot;
    excluded.insert(*slot->pack_id);
  }
}

}  // namespace qs::pack_index
