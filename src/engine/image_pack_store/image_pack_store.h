// image_pack_store: image blocks stored packed. An image data pack holds many stored frames one
// after another; its index lists each block's hash and where its frame lies in the pack's
// plaintext:
//   image-packs/data/<aa>/<bb>/<pack id>         the pack (sealed with the pack label when the
//                                                repository is encrypted)
//   image-packs/index/<aa>/<bb>/<pack id>.json   its ImagePackIndex (sealed with the index label)
// The pack id is the BLAKE3 digest of the pack file as stored. Everything here only reads, and
// every check refuses a damaged, misplaced or foreign file rather than skipping it: one bad index
// makes every packed lookup fail.
//
// The object store asks read_packed_block for a block whose loose object is missing; that single
// search reads every index on each call. Verification instead goes through
// read_block_from_any_store with an ImagePackReadCache: the block map is loaded once per run
// (the last index listing a hash wins) and the plaintext of the data pack read last is kept, so
// consecutive blocks of one pack read it once. A failed map load is remembered and fails every
// later packed lookup of the run with the same text.
//
// Thread safety: the functions keep no state between calls and are callable from any thread; an
// ImagePackReadCache belongs to one run and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"
#include "engine_error/result.h"
#include "hashing/keyed_text.h"
#include "records/image/image_pack_index.h"

namespace qs::image_pack_store {

inline constexpr uint64_t k_max_index_file_size = 67108864;
inline constexpr uint64_t k_max_data_pack_size = 536870912;

using KeySetPtr = std::shared_ptr<const crypto::UnlockedKeySet>;

// Where one packed block lies.
struct ImagePackLocation {
  std::shared_ptr<const std::string> pack_id;
  records::image_records::ImagePackIndexEntry entry;
};

using ImagePackMap = hashing::KeyedTextMap<ImagePackLocation>;

// The state of one verification run's packed-block reads; created empty by the run.
struct ImagePackReadCache {
  std::optional<std::string> load_failure;
  std::optional<ImagePackMap> block_map;
  std::optional<std::string> last_pack_id;
  std::shared_ptr<const std::vector<uint8_t>> last_pack_bytes;
  // How many data packs this cache has read, for callers that watch the cost of a run.
  uint64_t data_pack_reads = 0;
};

// The loose side of a block lookup, which the object store above this module supplies: where
// the loose object of the block lies, and its read with the frame decoded.
struct LooseBlock {
  std::filesystem::path path;
  std::function<engine_error::Result<std::vector<uint8_t>>()> read_decoded;
};

// The index files three levels beneath image-packs/index, in path order; empty when the folder
// does not exist.
engine_error::Result<std::vector<std::filesystem::path>> list_image_pack_indexes(
    const std::filesystem::path& repository_root);
// Reads, opens (with a key set), parses and validates one index file.
engine_error::Result<records::image_records::ImagePackIndex> read_image_pack_index(
    const std::filesystem::path& index_path, const KeySetPtr& key_set);
// The consistency checks of an index read from `index_path`, in their fixed order.
engine_error::Result<void> validate_image_pack_index(
    const std::filesystem::path& index_path, const records::image_records::ImagePackIndex& index);
// The plaintext of one data pack, after its stored bytes were proven to hash to its id.
engine_error::Result<std::vector<uint8_t>> read_image_data_pack(
    const std::filesystem::path& repository_root, const KeySetPtr& key_set,
    std::string_view pack_id);
// The first entry listing `block_hash`, searching the indexes in path order.
engine_error::Result<std::optional<ImagePackLocation>> find_packed_block(
    const std::filesystem::path& repository_root, const KeySetPtr& key_set,
    std::string_view block_hash);
// The stored frame of a packed block, checked to decode to its declared length and hash but
// returned undecoded; nothing when no index lists the block.
engine_error::Result<std::optional<std::vector<uint8_t>>> read_packed_block(
    const std::filesystem::path& repository_root, const KeySetPtr& key_set,
    std::string_view block_hash);

// Every entry of every index, keyed by block hash; where several indexes list a hash, the last
// in path order wins.
engine_error::Result<ImagePackMap> load_image_pack_map(const std::filesystem::path& repository_root,
                                                       const KeySetPtr& key_set);
// The cache's block map, loading it on first use; a failed load is kept and returned as the same
// Message on every later call.
engine_error::Result<const ImagePackMap*> cached_image_pack_map(
    ImagePackReadCache& cache, const std::filesystem::path& repository_root,
    const KeySetPtr& key_set);
// The raw bytes of a block: from its loose object when that exists, else decoded from its
// packed frame through the cache (a block listed nowhere is the Io not-found error). The caller
// hashes the result; its length and digest are not compared here.
engine_error::Result<std::vector<uint8_t>> read_block_from_any_store(
    ImagePackReadCache& cache, const std::filesystem::path& repository_root,
    const KeySetPtr& key_set, const LooseBlock& loose, std::string_view block_hash);

}  // namespace qs::image_pack_store
