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
// The object store asks read_packed_block for a block whose loose object is missing.
//
// Thread safety: no state is kept between calls; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"
#include "engine_error/result.h"
#include "records/image_pack_index.h"

namespace qs::image_pack_store {

inline constexpr uint64_t k_max_index_file_size = 67108864;
inline constexpr uint64_t k_max_data_pack_size = 536870912;

using KeySetPtr = std::shared_ptr<const crypto::UnlockedKeySet>;

// Where one packed block lies.
struct ImagePackLocation {
  std::shared_ptr<const std::string> pack_id;
  image_records::ImagePackIndexEntry entry;
};

// The index files three levels beneath image-packs/index, in path order; empty when the folder
// does not exist.
Result<std::vector<std::filesystem::path>> list_image_pack_indexes(const std::filesystem::path& repository_root);
// Reads, opens (with a key set), parses and validates one index file.
Result<image_records::ImagePackIndex> read_image_pack_index(const std::filesystem::path& index_path,
                                                            const KeySetPtr& key_set);
// The consistency checks of an index read from `index_path`, in their fixed order.
Result<void> validate_image_pack_index(const std::filesystem::path& index_path,
                                       const image_records::ImagePackIndex& index);
// The plaintext of one data pack, after its stored bytes were proven to hash to its id.
Result<std::vector<uint8_t>> read_image_data_pack(const std::filesystem::path& repository_root,
                                                  const KeySetPtr& key_set, std::string_view pack_id);
// The first entry listing `block_hash`, searching the indexes in path order.
Result<std::optional<ImagePackLocation>> find_packed_block(const std::filesystem::path& repository_root,
                                                           const KeySetPtr& key_set, std::string_view block_hash);
// The stored frame of a packed block, checked to decode to its declared length and hash but
// returned undecoded; nothing when no index lists the block.
Result<std::optional<std::vector<uint8_t>>> read_packed_block(const std::filesystem::path& repository_root,
                                                              const KeySetPtr& key_set,
                                                              std::string_view block_hash);

}  // namespace qs::image_pack_store
