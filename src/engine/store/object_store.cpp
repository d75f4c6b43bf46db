/*
 * Locates, reads and hashes loose objects, and buffers writes to an open file. A read checks the
 * identity, derives the stored name, opens the shard folder by descriptor and then opens the child
 * file in it. Whether the store holds a key set decides both the name and whether the bytes must
 * be unsealed before use. Image blocks may also come from the pack store when no loose object is
 * found, and are then decoded the same way. The buffered writer is independent of the store and
 * needs a final flush from its owner.
 */
#include "store/object_store.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/sealed_file.h"
#include "fs/bound.h"
#include "fs/confined_fs.h"
#include "hashing/blake3.h"
#include "hashing/blake3_file.h"
#include "image/image_object.h"
#include "image_pack_store/image_pack_store.h"
#include "store/bound/object_directories.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::store {

namespace {

namespace msg {
constexpr const char* invalid_identity =
    "invalid object identity {}: expected 64 lowercase hexadecimal BLAKE3 characters";
}  // namespace msg
// Cannot coincide with a shard folder, because object_path takes at most two characters for each
// shard level.
constexpr const char* k_invalid_identity_folder = ".invalid-identity";

// The repository root above an objects root, when there is one: a bare relative name or the
// file system root has none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& objects_root) {
  std::filesystem::path parent = objects_root.parent_path();
  if (parent.empty() || parent == objects_root) return std::nullopt;
  return parent;
}

// The read functions call this before deriving a name: an unkeyed store uses the identity
// unchanged as a file name, so unchecked text could carry path separators.
engine_error::Result<void> check_identity(std::string_view identity) {
  if (is_canonical_identity(identity)) return engine_error::success();
  return engine_error::EngineError::message(
      util::fmt(msg::invalid_identity, util::text::escape_quoted(identity)));
}

// Dereferences the key set, so callers must have tested keyed() first.
engine_error::Result<std::vector<uint8_t>> open_sealed_object(const ObjectStore& store,
                                                              std::span<const uint8_t> sealed) {
  return crypto::sealed_file::open_sealed_buffer(
      store.key_set->encryption_subkey(), store.key_set->label(crypto::ArtifactKind::image_object),
      sealed);
}

}  // namespace

ObjectStore open_object_store(std::filesystem::path objects_root,
                              std::shared_ptr<const crypto::UnlockedKeySet> key_set) {
  // Taken before objects_root is moved into the result. For repo/objects the parity root becomes
  // repo/parity/objects; without a parent it is a relative path.
  auto parent = parent_of(objects_root);
  std::filesystem::path parity = parent ? *parent / "parity" / "objects" : std::filesystem::path("parity/objects");
  return ObjectStore{std::move(objects_root), std::move(parity), std::move(key_set)};
}

bool is_canonical_identity(std::string_view identity) {
  return util::text::is_lower_hex(identity, 64);
}

// Does not check the identity itself; callers must have established that it is canonical.
std::string stored_name(const ObjectStore& store, std::string_view identity) {
  if (store.keyed()) return crypto::keyed_object_name(*store.key_set, identity);
  return std::string(identity);
}

// Hashing the name gives a fixed-length hex file name, so text such as ../x cannot act as path
// components.
std::filesystem::path invalid_identity_path(const ObjectStore& store, std::string_view name) {
  return store.objects_root / k_invalid_identity_folder / hashing::blake3_hex(name);
}

std::filesystem::path object_path(const ObjectStore& store, std::string_view identity) {
  if (!is_canonical_identity(identity)) return invalid_identity_path(store, identity);
  std::string name = stored_name(store, identity);
  // In an unkeyed store, an identity starting with 3fa9 gives 3f/a9/ followed by the full
  // identity.
  return store.objects_root / name.substr(0, 2) / name.substr(2, 2) / name;
}

// Looks at the directory entry alone: the content is neither read nor authenticated, and a block
// that exists just in a pack answers false.
bool contains_object(const ObjectStore& store, std::string_view identity) {
  if (!is_canonical_identity(identity)) return false;
  std::string name = stored_name(store, identity);
  auto shard = bound::open_object_shard_directory(store.objects_root, name, fs::confined_fs::Create::no);
  if (!shard.ok()) return false;
  auto kind = fs::confined_fs::inspect_child_entry(shard->fd(), name);
  return kind.ok() && *kind == fs::confined_fs::DirectoryEntryKind::regular_file;
}

ObjectReader ObjectReader::from_memory(std::vector<uint8_t> content) {
  ObjectReader reader;
  reader.memory_ = std::move(content);
  return reader;
}

// The reader takes ownership of the descriptor, and its validity is what selects file reading over
// memory reading in the methods below.
ObjectReader ObjectReader::from_file(platform::Fd file) {
  ObjectReader reader;
  reader.file_ = std::move(file);
  return reader;
}

engine_error::Result<size_t> ObjectReader::read(std::span<uint8_t> out) {
  if (file_.valid()) return platform::read(file_, out);
  // position_ never passes the end of memory_, so the subtraction cannot wrap. With 10 bytes held,
  // position 8 and room for 4, n is 2, and the next call returns 0.
  size_t n = std::min(out.size(), memory_.size() - position_);
  // Skipped for zero bytes, when either pointer may be null.
  if (n != 0) std::memcpy(out.data(), memory_.data() + position_, n);
  position_ += n;
  return n;
}

engine_error::Result<std::vector<uint8_t>> ObjectReader::read_to_end() {
  if (file_.valid()) return fs::bound::read_to_end(file_, 0);
  std::vector<uint8_t> rest(memory_.begin() + static_cast<std::ptrdiff_t>(position_), memory_.end());
  position_ = memory_.size();
  return rest;
}

engine_error::Result<ObjectReader> read_object(const ObjectStore& store,
                                               std::string_view identity) {
  QS_CHECK(check_identity(identity));
  std::string name = stored_name(store, identity);
  fs::BoundDirectory shard =
      QS_TRY(bound::open_object_shard_directory(store.objects_root, name, fs::confined_fs::Create::no));
  if (store.keyed()) {
    // The sealed bytes are loaded whole because nothing may be handed out before unsealing has
    // succeeded.
    std::vector<uint8_t> sealed = QS_TRY(fs::bound::read_child_bytes(shard, name));
    std::vector<uint8_t> plain = QS_TRY(open_sealed_object(store, sealed));
    return ObjectReader::from_memory(std::move(plain));
  }
  platform::Fd file = QS_TRY(fs::confined_fs::open_child_file_for_read(shard, name));
  return ObjectReader::from_file(std::move(file));
}

engine_error::Result<std::vector<uint8_t>> read_object_bytes(const ObjectStore& store,
                                                             std::string_view identity) {
  QS_CHECK(check_identity(identity));
  std::string name = stored_name(store, identity);
  fs::BoundDirectory shard =
      QS_TRY(bound::open_object_shard_directory(store.objects_root, name, fs::confined_fs::Create::no));
  // Returns the object as stored apart from the seal: an image-object frame, if there is one, is
  // still in place.
  std::vector<uint8_t> stored = QS_TRY(fs::bound::read_child_bytes(shard, name));
  if (!store.keyed()) return stored;
  return open_sealed_object(store, stored);
}

engine_error::Result<std::vector<uint8_t>> read_object_or_packed_block(const ObjectStore& store,
                                                                       std::string_view identity) {
  QS_CHECK(check_identity(identity));
  auto loose = read_object_bytes(store, identity);
  std::vector<uint8_t> bytes;
  if (loose.ok()) {
    bytes = std::move(loose).value();
  } else {
    auto repository_root = parent_of(store.objects_root);
    // The pack is consulted just when the loose object is missing. A loose object that is
    // unreadable or fails to unseal reports its own error, so a packed copy does not hide the
    // damage. A store without a parent folder has no repository root to search.
    if (!loose.error().is_io_not_found() || !repository_root) return std::move(loose).take_error();
    auto packed = QS_TRY(image_pack_store::read_packed_block(*repository_root, store.key_set, identity));
    // With no packed copy either, the caller receives the original "not found" error of the loose
    // read.
    if (!packed) return std::move(loose).take_error();
    bytes = std::move(*packed);
  }
  return image::image_object::decode_image_object(std::move(bytes));
}

image_pack_store::LooseBlock loose_image_block(const ObjectStore& store, std::string_view identity) {
  return image_pack_store::LooseBlock{
      object_path(store, identity),
      [&store, id = std::string(identity)]() { return read_object_or_packed_block(store, id); }};
}

engine_error::Result<std::string> object_file_content_hash(const ObjectStore& store,
                                                           const std::filesystem::path& file) {
  platform::Fd fd = QS_TRY(platform::open_regular_file(file, platform::FollowLinks::yes));
  // Sealed bytes say nothing about the content identity, so a keyed object is unsealed in memory
  // and its plaintext hashed.
  if (store.keyed()) {
    std::vector<uint8_t> sealed =
        QS_TRY(fs::bound::read_to_end(fd, QS_TRY(platform::stat_fd(fd)).size));
    std::vector<uint8_t> plain = QS_TRY(open_sealed_object(store, sealed));
    return image::image_object::hash_image_object_content(plain);
  }
  std::array<uint8_t, image::image_object::k_frame_magic.size()> head{};
  size_t got = 0;
  // One read may deliver fewer bytes than asked, so the loop continues until the magic is complete
  // or the file ends. A file shorter than the magic leaves got below head.size() and is hashed as
  // plain content.
  while (got < head.size()) {
    size_t n = QS_TRY(platform::read(fd, std::span<uint8_t>(head).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  if (got == head.size() && image::image_object::is_framed(head)) {
    std::vector<uint8_t> rest =
        QS_TRY(fs::bound::read_to_end(fd, QS_TRY(platform::stat_fd(fd)).size));
    // The probe has already moved the file position past the magic, so those bytes are put back in
    // front to give the hash function the complete frame.
    rest.insert(rest.begin(), head.begin(), head.end());
    return image::image_object::hash_image_object_content(rest);
  }
  // Unframed content is hashed from the file by path, without first being collected in a buffer
  // here.
  return hashing::blake3_hex_of_file(file);
}

// Expecting a full capacity reserves the whole buffer at once.
BufferedFileWriter::BufferedFileWriter(const platform::Fd& file, size_t capacity)
    : BufferedFileWriter(file, capacity, capacity) {}

// expected_bytes sizes the first allocation and limits nothing: 300 expected bytes reserve 300,
// and later writes may grow the buffer. The file is held by reference and must outlive the writer.
BufferedFileWriter::BufferedFileWriter(const platform::Fd& file, size_t capacity, uint64_t expected_bytes)
    : file_(file), capacity_(capacity) {
  // Nothing expected, nothing allocated: an empty file costs no buffer at all.
  buffer_.reserve(static_cast<size_t>(std::min<uint64_t>(capacity_, expected_bytes)));
}

engine_error::Result<void> BufferedFileWriter::write(std::span<const uint8_t> bytes) {
  // Earlier bytes must reach the file before these, also when these bypass the buffer below. If
  // the flush fails, none of the new bytes are taken.
  if (bytes.size() > capacity_ - buffer_.size()) QS_CHECK(flush());
  // The buffer is empty here: either the flush above emptied it, or exactly capacity_ bytes
  // arrived with nothing buffered. Direct writing therefore keeps the order.
  if (bytes.size() >= capacity_) {
    while (!bytes.empty()) {
      // A write may accept part of the span, so the loop advances by what was taken. An error
      // midway leaves the earlier part in the file.
      size_t n = QS_TRY(platform::write_some(file_, bytes));
      bytes = bytes.subspan(n);
    }
    return engine_error::success();
  }
  const size_t needed = buffer_.size() + bytes.size();
  // With 900 bytes held in a 1000-byte allocation, adding 200 needs 1100 and reserves 2000. needed
  // cannot exceed capacity_, because anything larger was flushed or written directly above.
  if (needed > buffer_.capacity()) {
    // Grown by doubling as a vector would, but never past the capacity it may hold.
    buffer_.reserve(std::min(capacity_, std::max(needed, 2 * buffer_.capacity())));
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return engine_error::success();
}

engine_error::Result<void> BufferedFileWriter::flush() {
  size_t written = 0;
  engine_error::Result<void> outcome = engine_error::success();
  while (written < buffer_.size()) {
    auto n = platform::write_some(file_, std::span<const uint8_t>(buffer_).subspan(written));
    if (!n.ok()) {
      // The error is kept instead of returned at once, so that the erase below still runs.
      outcome = std::move(n).take_error();
      break;
    }
    written += *n;
  }
  // Drops exactly what the file accepted. If 6 of 10 bytes went out before a failure, 4 stay, and
  // a repeated flush continues there without writing the first 6 twice.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return outcome;
}

}  // namespace qs::store
