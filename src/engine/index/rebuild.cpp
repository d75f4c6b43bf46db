#include "index/rebuild.h"

#include "pack/any_format.h"
#include "pack/pack.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"

namespace qs::index {
namespace {

enum class DamagedPacks { fail, pass_over };

// A pack's refusal that is its own damage rather than a failure to read it: a sentence that
// carries no failure of the system beneath it.
bool is_damage(const engine_error::EngineError& error) {
  return !error.is_io() && error.condition() == engine_error::EngineError::Condition::none;
}

// The one walk of the stored packs behind both rebuilds: add(hash, location) for every blob of
// every pack, in listing order and then the pack's own order, until done() answers true.
// reserve(n) comes before a pack's n blobs.
template <class Add, class Reserve, class Done>
engine_error::Result<void> for_each_stored_blob(const store::RepositoryStore& store, DamagedPacks damaged,
                                                Add&& add, Reserve&& reserve, Done&& done) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "packs/"));
  const bool try_v3 = store.keys != nullptr && store.pack_format > 2;
  for (const auto& key : keys) {
    if (done()) break;
    auto slash = key.find_last_of('/');
    std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    if (name.starts_with(".tmp-")) continue;
    if (auto proved = pack::verify_stored_pack_identity(store, name); !proved.ok()) {
      // A name that is no pack id names no pack that could be damaged: it is refused either way.
      if (damaged == DamagedPacks::pass_over && pack::pack_storage_key(name) && is_damage(proved.error())) continue;
      return std::move(proved).take_error();
    }
    auto pack_id = std::make_shared<const std::string>(name);
    // A pack that is no valid format-3 pack is read as format 1; only that reader's report is shown.
    pack::AnyFormatPack opened = pack::open_stored_pack_any_format(store, name, try_v3);
    if (opened.v3) {
      const auto& entries = opened.v3->entries();
      reserve(entries.size());
      for (const auto& e : entries) {
        add(e.hash, pack_index::BlobLocation{pack_id, 0, e.stored_len, e.uncompressed_len, e.frame_offset,
                                             e.frame_len, pack::compression_from_code(e.compression)});
      }
      continue;
    }
    if (!opened.v1) {
      if (damaged == DamagedPacks::pass_over && is_damage(*opened.v1_error)) continue;
      return *opened.v1_error;
    }
    reserve(opened.v1->entries.size());
    for (const auto& e : opened.v1->entries) {
      add(e.hash, pack_index::BlobLocation{pack_id, e.offset, e.len, e.uncompressed_len, 0, 0, e.compression});
    }
  }
  return engine_error::success();
}

}  // namespace

engine_error::Result<pack_index::BlobLocationMap> rebuild_blob_map_from_packs(
    const store::RepositoryStore& store) {
  pack_index::BlobLocationMap map;
  QS_CHECK(for_each_stored_blob(
      store, DamagedPacks::fail,
      [&](const std::string& hash, const pack_index::BlobLocation& location) { map.insert_if_absent(hash, location); },
      [&](size_t n) { map.reserve_more(n); }, [] { return false; }));
  return map;
}

engine_error::Result<pack_index::BlobLocationMap> rebuild_wanted_locations_from_packs(
    const store::RepositoryStore& store, const pack_index::WantedKeys& wanted) {
  pack_index::BlobLocationMap map;
  if (wanted.empty()) return map;
  map.reserve_more(wanted.size());
  auto add = [&](const std::string& hash, const pack_index::BlobLocation& location) {
    const pack_index::WantedKeys::Found found = wanted.find(hash);
    if (!found.found) return;
    if (found.referred) {
      map.insert_referred_if_absent(*wanted.source(), found.reference, location);
    } else {
      map.insert_if_absent(hash, location);
    }
  };
  QS_CHECK(for_each_stored_blob(store, DamagedPacks::pass_over, add, [](size_t) {},
                                [&] { return map.size() >= wanted.size(); }));
  return map;
}

}  // namespace qs::index
