/*
 * Opens stored packs through a cache and fixes how the shared cache weighs them. A lookup names a
 * pack id and passes an open callback, which runs when the id is not cached. The single-thread
 * cache hands out plain pointers into its own map, while the shared cache hands out counted
 * references and also gets a callback that estimates the bytes to be read.
 */
#include "blob_store/pack_reader_cache.h"

namespace qs::blob_store::pack_reader_cache {

engine_error::Result<const pack::reader::OpenedPack*> PackReaderCache::get_or_open(
    std::string_view id,
    const std::function<engine_error::Result<pack::reader::OpenedPack>()>& open) {
  // The queue and the map are asked separately, so a queued id that has no entry falls through to
  // the open.
  if (core_.touch(id)) {
    if (auto* found = core_.find(id)) return static_cast<const pack::reader::OpenedPack*>(found);
  }
  auto opened = open();
  if (!opened.ok()) return std::move(opened).take_error();
  // Eviction waits for a successful open, so a failed one costs no cached pack. It comes before
  // the insert to keep the map within its limit, and it can end the life of a pointer handed out
  // earlier.
  core_.evict_one();
  return static_cast<const pack::reader::OpenedPack*>(&core_.insert(id, std::move(opened).value()));
}

PackReaderCache new_pack_reader_cache(uint64_t capacity) { return PackReaderCache(capacity); }

engine_error::Result<const pack::reader::OpenedPack*> cached_pack_reader(
    PackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id) {
  return cache.get_or_open(pack_id, [&] { return pack::reader::open_stored_pack(store, pack_id); });
}

SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity) { return SharedPackReaderCache(capacity); }

SharedPackReaderCache new_shared_pack_reader_cache(uint64_t capacity, uint64_t byte_limit) {
  return SharedPackReaderCache(
      capacity, byte_limit, [](const pack::reader::OpenedPack& pack) -> uint64_t {
        // The entry list is weighed by its element count on top of what the pack itself reports.
        return pack::reader::memory_held(pack) + pack.entries.size() * sizeof(records::repo_records::PackEntry);
      });
}

engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id) {
  return cache.get_or_open(
      pack_id, [&] { return pack::reader::open_stored_pack(store, pack_id); },
      [&] { return pack::reader::stored_pack_read_bytes(store, pack_id); });
}

engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_blob_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id) {
  return cache.get_or_open(
      pack_id,
      [&] {
        auto pack = pack::reader::open_stored_pack(store, pack_id);
        // The trailer's list was checked by the open; a hash text per blob of every cached pack
        // would otherwise grow with the snapshot.
        if (pack.ok()) std::vector<records::repo_records::PackEntry>().swap(pack.value().entries);
        return pack;
      },
      [&] { return pack::reader::stored_pack_read_bytes(store, pack_id); });
}

engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> shared_pack_reader(
    SharedPackReaderCache& cache, const store::RepositoryStore& store, std::string_view pack_id,
    const PackOpened& opened) {
  if (!opened) return shared_pack_reader(cache, store, pack_id);
  return cache.get_or_open(
      pack_id,
      [&] {
        auto pack = pack::reader::open_stored_pack(store, pack_id);
        // Runs outside the cache's lock and on a failed open too, so the callback must check the
        // result before using the pack.
        opened(pack_id, pack);
        return pack;
      },
      [&] { return pack::reader::stored_pack_read_bytes(store, pack_id); });
}

}  // namespace qs::blob_store::pack_reader_cache
