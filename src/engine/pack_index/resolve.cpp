#include "pack_index/resolve.h"

#include <utility>
#include <variant>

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
// listing is walked, so a bad key after the shard that completed the answer is never met. A shard
// damaged in itself ends the walk and is answered: one whose bytes do not prove or unseal, or
// whose document the reader refuses (a file that fails to read comes back as its Io error, never
// as a fault of the document).
template <class Read, class Done>
engine_error::Result<std::optional<DamagedShard>> read_shards_until(const store::RepositoryStore& store, Read&& read,
                                                                    Done&& done) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "index/"));
  for (const auto& key : keys) {
    auto identity = QS_TRY(parse_shard_key(key));
    if (!identity) continue;
    OrDamagedShard<OpenedShard> opened =
        QS_TRY(open_shard_unless_damaged(store, *identity, ShardRoad::stream_when_local));
    if (auto* damaged = std::get_if<DamagedShard>(&opened)) return std::optional(std::move(*damaged));
    engine_error::Result<void> read_through = with_shard_reader(std::get<OpenedShard>(opened), read);
    if (!read_through.ok()) {
      if (read_through.error().kind() != engine_error::EngineError::Kind::Json) {
        return std::move(read_through).take_error();
      }
      return std::optional(DamagedShard{util::fmt("index/{}.json", *identity), std::move(read_through).take_error()});
    }
    if (done()) break;
  }
  return std::optional<DamagedShard>();
}

// A lookup's answer, or, where it met a damaged shard, that shard's error.
template <class T>
engine_error::Result<T> unless_damaged(engine_error::Result<OrDamagedShard<T>> located) {
  if (!located.ok()) return std::move(located).take_error();
  if (auto* damaged = std::get_if<DamagedShard>(&located.value())) return std::move(damaged->error);
  return std::move(std::get<T>(located.value()));
}

}  // namespace

engine_error::Result<OrDamagedShard<BlobLocationMap>> locate_blob_locations(const store::RepositoryStore& store,
                                                                            const WantedKeys& wanted) {
  using Answer = OrDamagedShard<BlobLocationMap>;
  QS_CHECK(check_all_requested(wanted));
  BlobLocationMap map;
  if (wanted.empty()) return Answer(std::move(map));
  map.reserve_more(wanted.size());
  // Presence is asked as the shards are read, of the pack of each wanted hash not yet placed: a
  // hash whose first location lies in a missing pack takes its next one in the same pass, where
  // looking each such hash up again would read every shard once per missing blob.
  record_load::PackPresence presence([&](const std::string& pack_id) { return pack_present(store, pack_id); });
  std::optional<DamagedShard> damaged = QS_TRY(read_shards_until(
      store, [&](json::Reader& r) { return record_load::load_present_locations(r, wanted, presence, map); },
      [&] { return map.size() >= wanted.size(); }));
  if (damaged) return Answer(std::move(*damaged));
  return Answer(std::move(map));
}

engine_error::Result<BlobLocationMap> resolve_blob_locations(const store::RepositoryStore& store,
                                                             const WantedKeys& wanted) {
  return unless_damaged(locate_blob_locations(store, wanted));
}

engine_error::Result<OrDamagedShard<std::optional<BlobLocation>>> locate_blob_location(
    const store::RepositoryStore& store, std::string_view hash) {
  using Answer = OrDamagedShard<std::optional<BlobLocation>>;
  QS_CHECK(check_requested(hash));
  hashing::KeyedTextSet excluded;
  for (;;) {
    std::optional<BlobLocation> slot;
    std::optional<DamagedShard> damaged = QS_TRY(read_shards_until(
        store, [&](json::Reader& r) { return record_find::find_location(r, hash, excluded, slot); },
        [&] { return slot.has_value(); }));
    if (damaged) return Answer(std::move(*damaged));
    if (!slot) return Answer(std::optional<BlobLocation>{});
    if (QS_TRY(pack_present(store, *slot->pack_id))) return Answer(std::move(slot));
    excluded.insert(*slot->pack_id);
  }
}

engine_error::Result<std::optional<BlobLocation>> resolve_blob_location(
    const store::RepositoryStore& store, std::string_view hash) {
  return unless_damaged(locate_blob_location(store, hash));
}

}  // namespace qs::pack_index
