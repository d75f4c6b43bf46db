/*
 * Declares the JSON form of a pack index and its entries, and reads them either from a reader in
 * mid-document or from the bytes of a whole document. Both ways go through the same static
 * declarations, so they accept the same fields.
 */
#include "records/image/image_pack_index.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<ImagePackIndexEntry>& json_record_def(const ImagePackIndexEntry*) {
  // Every field is required, so a positional entry holds all four elements, in this order: the
  // hash, the offset, then the stored size ahead of the plaintext size.
  static const json::RecordDef<ImagePackIndexEntry> def{"ImagePackIndexEntry", Strictness::lenient, {
      field<&ImagePackIndexEntry::hash>("hash", Presence::required),
      field<&ImagePackIndexEntry::offset>("offset", Presence::required),
      field<&ImagePackIndexEntry::stored_size>("stored_size", Presence::required),
      field<&ImagePackIndexEntry::plaintext_size>("plaintext_size", Presence::required),
  }};
  return def;
}

const json::RecordDef<ImagePackIndex>& json_record_def(const ImagePackIndex*) {
  // An index needs its `entries` key even when there is nothing to list.
  static const json::RecordDef<ImagePackIndex> def{"ImagePackIndex", Strictness::lenient, {
      field<&ImagePackIndex::version>("version", Presence::required),
      field<&ImagePackIndex::pack_id>("pack_id", Presence::required),
      field<&ImagePackIndex::entries>("entries", Presence::required),
  }};
  return def;
}

engine_error::Result<ImagePackIndex> deserialize_image_pack_index(json::Reader& r) {
  return json::read_one<ImagePackIndex>(r);
}

engine_error::Result<ImagePackIndexEntry> deserialize_image_pack_index_entry(json::Reader& r) {
  return json::read_one<ImagePackIndexEntry>(r);
}

// Expects the index to be the entire document, unlike deserialize_image_pack_index, which stops
// after one value.
engine_error::Result<ImagePackIndex> parse_image_pack_index(std::string_view bytes) {
  return json::parse_document<ImagePackIndex>(bytes);
}

}  // namespace qs::records::image_records
