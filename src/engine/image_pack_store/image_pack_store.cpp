/*
 * Finds and reads blocks stored inside image packs, on two paths that share the same bounded file
 * reads, identity checks and slicing. A single lookup searches the sorted indexes, reads the pack
 * and returns the stored frame after a trial decode. A verification run instead loads the indexes
 * into one map held in its cache, then decodes blocks out of the most recently read pack. On both
 * paths a pack's stored bytes are hashed before being unsealed, and an entry's bounds are checked
 * before its frame is touched.
 */
#include "image_pack_store/image_pack_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "crypto/sealed_file.h"
#include "fs/confined_fs.h"
#include "hashing/blake3.h"
#include "image/image_object.h"
#include "platform/platform.h"
#include "fs/bound.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_pack_store {

namespace {

namespace fs = std::filesystem;

namespace msg {
constexpr const char* index_not_bounded = "image pack index {} is not a regular bounded file ({} bytes)";
constexpr const char* bad_pack_identity =
    "image pack identity is not a canonical 64-character BLAKE3 identity: {}";
constexpr const char* pack_not_bounded = "image pack {} is not a regular bounded file ({} bytes)";
constexpr const char* pack_identity_mismatch =
    "stored image pack identity mismatch: key declares {}, bytes hash to {}";
constexpr const char* entry_overflows = "image pack {} entry {} overflows bounds";
constexpr const char* entry_out_of_bounds = "image pack {} entry {} is out of bounds";
constexpr const char* decoded_length = "image block {} decoded to {} bytes, expected {}";
constexpr const char* decoded_hash = "image block {} decoded with plaintext hash {}";
}  // namespace msg

// The kind of one listed entry, without following a link.
engine_error::Result<platform::FileKind> entry_kind(const platform::Fd& dir,
                                                    const platform::DirEntry& entry) {
  // A directory listing does not report the kind on every filesystem, so a separate stat fills it
  // in when needed.
  if (entry.kind_known) return entry.kind;
  platform::FileStat st = QS_TRY(platform::stat_at_nofollow(dir, entry.name));
  return st.kind;
}

// Collects the entries three levels beneath `dir`: folders are entered at the first two levels
// (links skipped, other entries ignored); at the third every entry that is neither a folder nor
// a link is taken.
engine_error::Result<void> walk(const platform::Fd& dir, const fs::path& path, int level,
                                std::vector<fs::path>& out) {
  // Started at level 1 on the index folder, it enters ab at level 2 and ab/12 at level 3, where
  // index/ab/12/name is collected. The recursion therefore never goes deeper than three folders.
  platform::DirReader reader = QS_TRY(platform::DirReader::open(dir));
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(reader.next());
    if (!entry) break;
    platform::FileKind kind = QS_TRY(entry_kind(dir, *entry));
    if (level < 3) {
      if (kind != platform::FileKind::directory) continue;
      platform::Fd child = QS_TRY(::qs::fs::confined_fs::open_child_directory(dir, entry->name));
      QS_CHECK(walk(child, path / entry->name, level + 1, out));
    } else if (kind != platform::FileKind::directory && kind != platform::FileKind::symlink) {
      out.push_back(path / entry->name);
    }
  }
  return engine_error::success();
}

// The opened file's metadata against a size limit, then the whole file. Anything but a regular
// file is refused, a link included: nothing under image-packs may lead out of the repository, and
// a device or FIFO must not be read without end.
engine_error::Result<std::vector<uint8_t>> read_bounded(const platform::FileStat& entry,
                                                        engine_error::Result<platform::Fd> opened,
                                                        const fs::path& path, uint64_t limit,
                                                        const char* refusal) {
  // Tested before `opened` is looked at, because callers pass an empty descriptor for anything
  // that is not a regular file. A file of exactly `limit` bytes is accepted.
  if (entry.kind != platform::FileKind::regular || entry.size > limit) {
    return engine_error::EngineError::message(util::fmt(refusal, path.native(), entry.size));
  }
  platform::Fd file = QS_TRY(std::move(opened));
  // The name may have been replaced or the file may have grown since the first stat, so the
  // descriptor that will actually be read is checked again.
  platform::FileStat st = QS_TRY(platform::stat_fd(file));
  if (st.kind != platform::FileKind::regular || st.size > limit) {
    return engine_error::EngineError::message(util::fmt(refusal, path.native(), st.size));
  }
  return ::qs::fs::bound::read_to_end(file, st.size);
}

engine_error::Result<std::vector<uint8_t>> read_bounded_file(const fs::path& path, uint64_t limit,
                                                             const char* refusal) {
  platform::FileStat entry = QS_TRY(platform::stat_path_nofollow(path));
  // Only a regular file is opened; for other kinds the placeholder descriptor is never used, since
  // read_bounded refuses on the kind first.
  auto opened = entry.kind == platform::FileKind::regular
                    ? platform::open_regular_file(path, platform::FollowLinks::no)
                    : engine_error::Result<platform::Fd>(platform::Fd());
  return read_bounded(entry, std::move(opened), path, limit, refusal);
}

// An id starting "ab12" maps to base/ab/12. The second substr throws when the id has fewer than
// two characters, so the id must be checked before the call.
fs::path shard_path(const fs::path& base, std::string_view id) {
  return base / std::string(id.substr(0, 2)) / std::string(id.substr(2, 2));
}

}  // namespace

engine_error::Result<std::vector<fs::path>> list_image_pack_indexes(
    const fs::path& repository_root) {
  const fs::path index_dir = repository_root / "image-packs" / "index";
  std::optional<platform::Fd> dir =
      QS_TRY(::qs::fs::confined_fs::open_repository_folder(repository_root, "image-packs/index"));
  if (!dir) return std::vector<fs::path>();
  std::vector<fs::path> out;
  QS_CHECK(walk(*dir, index_dir, 1, out));
  // Directory order is arbitrary. Sorting makes it repeatable which index supplies a block that
  // several of them list.
  std::sort(out.begin(), out.end());
  return out;
}

engine_error::Result<records::image_records::ImagePackIndex> read_image_pack_index(
    const fs::path& index_path, const KeySetPtr& key_set) {
  // The limit applies to the bytes on disk, so for a sealed index it is the sealed size that
  // counts.
  std::vector<uint8_t> bytes = QS_TRY(read_bounded_file(index_path, k_max_index_file_size, msg::index_not_bounded));
  if (key_set) {
    bytes = QS_TRY(crypto::sealed_file::open_sealed_buffer(
        key_set->encryption_subkey(), key_set->label(crypto::ArtifactKind::index), bytes));
  }
  records::image_records::ImagePackIndex index =
      QS_TRY(records::image_records::parse_image_pack_index(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // Ties the declared pack id to the file's name and folders, so callers can take index.pack_id as
  // a canonical id from here on.
  QS_CHECK(validate_image_pack_index(index_path, index));
  return index;
}

engine_error::Result<std::vector<uint8_t>> read_image_data_pack(const fs::path& repository_root,
                                                                const KeySetPtr& key_set,
                                                                std::string_view pack_id) {
  // Must come before the id is used in a path: 64 lowercase hex characters leave no room for a
  // separator or a dot.
  if (!util::text::is_lower_hex(pack_id, 64)) {
    return engine_error::EngineError::message(
        util::fmt(msg::bad_pack_identity, util::text::escape_quoted(pack_id)));
  }
  const fs::path shard = shard_path(fs::path("image-packs") / "data", pack_id);
  const fs::path path = repository_root / shard / std::string(pack_id);
  std::optional<platform::Fd> dir =
      QS_TRY(::qs::fs::confined_fs::open_repository_folder(repository_root, shard.native()));
  if (!dir) {
    // Absent: the system's own not-found error for the pack, as a read of it would give.
    auto absent = platform::stat_path_nofollow(path);
    // Should the pack appear between the failed folder lookup and this stat, there is no error to
    // pass on, and the line below still reports it as not found.
    if (!absent.ok()) return std::move(absent).take_error();
    return engine_error::EngineError::io(engine_error::IoError::from_kind(engine_error::IoErrorKind::not_found));
  }
  platform::FileStat entry = QS_TRY(platform::stat_at_nofollow(*dir, pack_id));
  auto opened = entry.kind == platform::FileKind::regular
                    ? platform::open_at(*dir, pack_id, O_RDONLY | O_NONBLOCK)
                    : engine_error::Result<platform::Fd>(platform::Fd());
  std::vector<uint8_t> stored =
      QS_TRY(read_bounded(entry, std::move(opened), path, k_max_data_pack_size, msg::pack_not_bounded));
  // The digest covers the stored bytes, so with a key set it is the sealed form that must match
  // the id, and a mismatch is reported before any unsealing.
  const std::string digest = hashing::blake3_hex(stored);
  if (digest != pack_id)
    return engine_error::EngineError::message(util::fmt(msg::pack_identity_mismatch, pack_id, digest));
  if (!key_set) return stored;
  return crypto::sealed_file::open_sealed_buffer(
      key_set->encryption_subkey(), key_set->label(crypto::ArtifactKind::pack), stored);
}

namespace {

// The frame of an entry within its pack's plaintext.
engine_error::Result<std::span<const uint8_t>> slice_entry(
    std::span<const uint8_t> pack, std::string_view pack_id,
    const records::image_records::ImagePackIndexEntry& entry) {
  uint64_t end = 0;
  // Without this check an offset of 2^64 - 1 and a size of 2 would wrap to an end of 1 and pass
  // the bounds test below.
  if (__builtin_add_overflow(entry.offset, entry.stored_size, &end)) {
    return engine_error::EngineError::message(util::fmt(msg::entry_overflows, pack_id, entry.hash));
  }
  // Index validation never sees the pack's length, so it is compared here. In a pack of 100 bytes,
  // offset 60 with size 40 ends at 100 and passes; size 41 is refused.
  if (end > pack.size())
    return engine_error::EngineError::message(
        util::fmt(msg::entry_out_of_bounds, pack_id, entry.hash));
  return pack.subspan(entry.offset, entry.stored_size);
}

}  // namespace

engine_error::Result<std::optional<ImagePackLocation>> find_packed_block(
    const fs::path& repository_root, const KeySetPtr& key_set, std::string_view block_hash) {
  std::vector<fs::path> indexes = QS_TRY(list_image_pack_indexes(repository_root));
  // Indexes are read one at a time until a match. An unreadable index ahead of the match fails the
  // lookup, while those after it are not opened.
  for (const auto& path : indexes) {
    records::image_records::ImagePackIndex index = QS_TRY(read_image_pack_index(path, key_set));
    for (const auto& entry : index.entries) {
      if (entry.hash == block_hash) {
        return std::optional<ImagePackLocation>(
            ImagePackLocation{std::make_shared<const std::string>(index.pack_id), entry});
      }
    }
  }
  return std::optional<ImagePackLocation>();
}

engine_error::Result<std::optional<std::vector<uint8_t>>> read_packed_block(
    const fs::path& repository_root, const KeySetPtr& key_set, std::string_view block_hash) {
  std::optional<ImagePackLocation> location = QS_TRY(find_packed_block(repository_root, key_set, block_hash));
  // A block that no index lists is an empty result and not an error, unlike in
  // read_block_from_any_store.
  if (!location) return std::optional<std::vector<uint8_t>>();
  const std::string& pack_id = *location->pack_id;
  const records::image_records::ImagePackIndexEntry& entry = location->entry;
  std::vector<uint8_t> pack = QS_TRY(read_image_data_pack(repository_root, key_set, pack_id));

  std::span<const uint8_t> frame = QS_TRY(slice_entry(pack, pack_id, entry));

  // Decoded only to prove the length and hash; `raw` is then dropped and the frame returned as
  // stored.
  std::vector<uint8_t> raw = QS_TRY(image::image_object::decode_image_object_slice(frame));
  if (raw.size() != entry.plaintext_size) {
    return engine_error::EngineError::message(
        util::fmt(msg::decoded_length, entry.hash, raw.size(), entry.plaintext_size));
  }
  const std::string digest = hashing::blake3_hex(raw);
  if (digest != entry.hash)
    return engine_error::EngineError::message(util::fmt(msg::decoded_hash, entry.hash, digest));
  // The frame is a view into the local `pack`, so its bytes are copied out before that buffer is
  // freed.
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(frame.begin(), frame.end()));
}

engine_error::Result<ImagePackMap> load_image_pack_map(const fs::path& repository_root,
                                                       const KeySetPtr& key_set) {
  std::vector<fs::path> indexes = QS_TRY(list_image_pack_indexes(repository_root));
  ImagePackMap map;
  map.reserve(indexes.size());
  for (const auto& path : indexes) {
    records::image_records::ImagePackIndex index = QS_TRY(read_image_pack_index(path, key_set));
    map.reserve(map.size() + index.entries.size());
    // One string is shared by all locations from this index, which saves a 64-character copy per
    // block.
    auto pack_id = std::make_shared<const std::string>(index.pack_id);
    for (auto& entry : index.entries) {
      // Copied out first because the entry, hash included, is moved into the location in the next
      // statement.
      std::string hash = entry.hash;
      // A later index replaces an earlier one here, whereas find_packed_block stops at the first.
      // With a hash listed in the first and third indexes, the map points to the third and the
      // single search to the first.
      map.insert_or_assign(std::move(hash), ImagePackLocation{pack_id, std::move(entry)});
    }
  }
  return map;
}

engine_error::Result<const ImagePackMap*> cached_image_pack_map(ImagePackReadCache& cache,
                                                                const fs::path& repository_root,
                                                                const KeySetPtr& key_set) {
  if (cache.load_failure) return engine_error::EngineError::message(*cache.load_failure);
  if (!cache.block_map) {
    auto loaded = load_image_pack_map(repository_root, key_set);
    if (!loaded.ok()) {
      // Only the text is kept, so an I/O error from the load reaches callers as a plain message,
      // on the first call as on later ones.
      cache.load_failure = engine_error::display_engine_error(loaded.error());
      return engine_error::EngineError::message(*cache.load_failure);
    }
    cache.block_map = std::move(loaded).value();
  }
  // The pointer refers into the cache and holds only while the cache lives and its map is not
  // replaced.
  return &*cache.block_map;
}

engine_error::Result<std::vector<uint8_t>> read_block_from_any_store(
    ImagePackReadCache& cache, const fs::path& repository_root, const KeySetPtr& key_set,
    const LooseBlock& loose, std::string_view block_hash) {
  // The loose object wins as soon as its path can be statted. If reading it then fails, that error
  // is returned and the packs are not tried.
  if (platform::stat_path(loose.path).ok()) return loose.read_decoded();
  const ImagePackMap* map = QS_TRY(cached_image_pack_map(cache, repository_root, key_set));
  auto found = map->find(std::string(block_hash));
  if (found == map->end())
    return engine_error::EngineError::io(
        engine_error::IoError::from_kind(engine_error::IoErrorKind::not_found));
  const ImagePackLocation& location = found->second;
  // Only one pack is kept, so the order of requests decides the cost: blocks from packs A, A, B, A
  // cause three reads, the last one repeating A.
  if (!cache.last_pack_id || *cache.last_pack_id != *location.pack_id) {
    // A failed read returns before the cache is touched, so the remembered id and bytes still
    // belong together.
    std::vector<uint8_t> pack = QS_TRY(read_image_data_pack(repository_root, key_set, *location.pack_id));
    ++cache.data_pack_reads;
    cache.last_pack_id = *location.pack_id;
    cache.last_pack_bytes = std::make_shared<const std::vector<uint8_t>>(std::move(pack));
  }
  // Holding a reference of its own keeps the bytes alive while `frame` points into them.
  std::shared_ptr<const std::vector<uint8_t>> pack = cache.last_pack_bytes;
  std::span<const uint8_t> frame = QS_TRY(slice_entry(*pack, *location.pack_id, location.entry));
  return image::image_object::decode_image_object_slice(frame);
}

}  // namespace qs::image_pack_store
