/*
 * Checks pack ids, blob lengths and stored pack contents, and derives the storage key from an id.
 * To verify a pack, its key comes from pack_storage_key, which refuses a malformed id, and the
 * bytes under that key are hashed and compared with the id. The two checks that return a Result
 * word their refusals as messages, while pack_storage_key yields nothing and leaves the wording to
 * its caller.
 */
#include "pack/pack.h"

#include "hashing/blake3.h"
#include "hashing/blake3_file.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::pack {

namespace {

namespace msg {
constexpr const char* invalid_pack_identity = "invalid stored pack identity {}";
constexpr const char* invalid_uncompressed_length = "pack blob declares invalid uncompressed length {}; expected 1..={}";
constexpr const char* inconsistent_stored_length = "pack blob stored length {} is inconsistent with {} and uncompressed length {}";
constexpr const char* identity_mismatch = "stored pack identity mismatch: key declares {}, stored bytes hash to {}";
}  // namespace msg

}  // namespace

bool is_canonical_id(std::string_view id) { return util::text::is_lower_hex(id, 64); }

std::optional<std::string> pack_storage_key(std::string_view pack_id) {
  if (!is_canonical_id(pack_id)) return std::nullopt;
  std::string key = "packs/";
  // 76 is the exact length: 6 for `packs/`, 2 + 1 + 2 + 1 for the two prefix levels, and 64 for
  // the id.
  key.reserve(76);
  key.append(pack_id.substr(0, 2));
  key += '/';
  key.append(pack_id.substr(2, 2));
  key += '/';
  key.append(pack_id);
  return key;
}

engine_error::Result<void> check_blob_lengths(uint64_t len, uint64_t uncompressed_len,
                                              BlobCompression compression) {
  if (uncompressed_len < 1 || uncompressed_len > k_max_blob_len) {
    return engine_error::EngineError::message(
        util::fmt(msg::invalid_uncompressed_length,
                  uncompressed_len, k_max_blob_len));
  }
  // With an uncompressed length of 100, None needs a stored length of 100 and the compressed case
  // 1 to 99. An uncompressed length of 1 therefore passes only with None.
  bool consistent = compression == BlobCompression::None ? len == uncompressed_len
                                                         : (len > 0 && len < uncompressed_len);
  if (!consistent) {
    return engine_error::EngineError::message(util::fmt(
        msg::inconsistent_stored_length, len,
        records::repo_records::blob_compression_name(compression), uncompressed_len));
  }
  return engine_error::success();
}

engine_error::Result<void> verify_stored_pack_identity(const store::RepositoryStore& store,
                                                       std::string_view pack_id) {
  auto key = pack_storage_key(pack_id);
  if (!key)
    return engine_error::EngineError::message(
        util::fmt(msg::invalid_pack_identity, pack_id));
  std::string digest;
  if (auto path = store::repo_store::local_path_for_key(store, *key)) {
    digest = QS_TRY(hashing::blake3_hex_of_file(*path));
  } else {
    std::vector<uint8_t> bytes = QS_TRY(store::repo_store::read_object(store, *key));
    digest = hashing::blake3_hex(bytes);
  }
  if (digest != pack_id) {
    return engine_error::EngineError::message(
        util::fmt(msg::identity_mismatch,
                  pack_id, digest));
  }
  return engine_error::success();
}

}  // namespace qs::pack
