#include "index/rebuild.h"

#include "pack/any_format.h"
#include "pack/pack.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"

namespace qs::index {

engine_error::Result<pack_index::BlobLocationMap> rebuild_blob_map_from_packs(
    const store::RepositoryStore& store) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "packs/"));
  pack_index::BlobLocationMap map;
  const bool try_v3 = store.keys != nullptr && store.pack_format > 2;
  for (const auto& key : keys) {
    auto slash = key.find_last_of('/');
    std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    if (name.starts_with(".tmp-")) continue;
    QS_CHECK(pack::verify_stored_pack_identity(store, name));
    auto pack_id = std::make_shared<const std::string>(name);
    // A pack that is no valid format-3 pack is read as format 1; only that reader's report is shown.
    pack::AnyFormatPack opened = pack::open_stored_pack_any_format(store, name, try_v3);
    if (opened.v3) {
      const auto& entries = opened.v3->entries();
      map.reserve_more(entries.size());
      for (const auto& e : entries) {
        map.insert_if_absent(
            e.hash,
            pack_index::BlobLocation{pack_id, 0, e.stored_len, e.uncompressed_len, e.frame_offset,
                                     e.frame_len, pack::compression_from_code(e.compression)});
      }
      continue;
    }
    if (!opened.v1) return *opened.v1_error;
    map.reserve_more(opened.v1->entries.size());
    for (const auto& e : opened.v1->entries) {
      map.insert_if_absent(
          e.hash, pack_index::BlobLocation{pack_id, e.offset, e.len, e.uncompressed_len, 0, 0,
                                           e.compression});
    }
  }
  return map;
}

}  // namespace qs::index
