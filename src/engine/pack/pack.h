// Pack identities and storage keys, the rules every stored blob's lengths obey, and the
// whole-pack identity check that verification uses. Shared by the readers of both pack formats
// and by the pack-index checks, so that every reader refuses a blob with the same sentence.
//
// All functions are stateless and safe from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "records/repo/pack_records.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack {

using records::repo_records::BlobCompression;

// The largest uncompressed length a stored blob may declare (4 MiB).
inline constexpr uint64_t k_max_blob_len = 4194304;

// Exactly 64 characters of 0-9 and a-f: the form of every pack and blob identity.
bool is_canonical_id(std::string_view id);

// "packs/<2>/<2>/<id>", or nothing when the id is not canonical.
std::optional<std::string> pack_storage_key(std::string_view pack_id);

// The length rules of one stored blob: uncompressed length 1..=4 MiB, stored length equal to it
// without compression and strictly between 0 and it under zstd.
engine_error::Result<void> check_blob_lengths(uint64_t len, uint64_t uncompressed_len,
                                              BlobCompression compression);

// Any compression code other than 0 is zstd.
inline BlobCompression compression_from_code(uint8_t code) {
  return code == 0 ? BlobCompression::None : BlobCompression::Zstd;
}
inline uint8_t compression_code(BlobCompression c) { return static_cast<uint8_t>(c); }

// Succeeds when the stored bytes of the pack hash to its id (streamed from the file when the
// store has a local path, else read whole).
engine_error::Result<void> verify_stored_pack_identity(const store::RepositoryStore& store,
                                                       std::string_view pack_id);

}  // namespace qs::pack
