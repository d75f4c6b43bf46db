/*
 * Looks for one hash in one shard by giving the streaming scanner a sink that refers to the
 * caller's slot. The slot doubles as the stop flag, so one already filled on entry means the
 * document is parsed but no blob is compared.
 */
#include "pack_index/record_find.h"

#include "hashing/keyed_text.h"
#include "pack_index/record_scan.h"

namespace qs::pack_index::record_find {
namespace {

struct FindSink {
  std::string_view wanted;
  const hashing::KeyedTextSet& excluded_packs;
  std::optional<BlobLocation>& slot;

  bool done() const { return slot.has_value(); }
  bool excluded(std::string_view pack_id) const { return excluded_packs.find(pack_id) != excluded_packs.end(); }
  engine_error::Result<void> on_blob(const records::repo_records::RequiredBlobRef& b,
                                     const std::shared_ptr<const std::string>& pack_id) {
    // Comparing first means that bad ranges on some other hash do not fail this lookup.
    if (b.hash.view() != wanted) return engine_error::success();
    QS_CHECK(check_blob_location(wanted, b.offset, b.len, b.uncompressed_len, b.compression, b.frame_file_offset,
                                 b.frame_len));
    // From here done() is true, so a later duplicate cannot replace this location.
    slot = BlobLocation{pack_id, b.offset, b.len, b.uncompressed_len, b.frame_file_offset, b.frame_len, b.compression};
    return engine_error::success();
  }
};

}  // namespace

engine_error::Result<void> find_location(json::Reader& r, std::string_view hash,
                                         const hashing::KeyedTextSet& excluded,
                                         std::optional<BlobLocation>& slot) {
  FindSink sink{hash, excluded, slot};
  return detail::scan_shard(r, sink);
}

}  // namespace qs::pack_index::record_find
