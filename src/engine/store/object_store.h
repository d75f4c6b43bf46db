// ObjectStore: the loose objects of a repository, one file per object beneath `objects/`, named
// by the BLAKE3 identity of their content (in an encrypted repository by the keyed hash of that
// identity, and sealed). Legacy file contents and image blocks live here; the reader only reads
// them.
//
// Every read descends from the objects root to the object's shard folder by descriptor, one
// component at a time, and opens the object relative to that folder, refusing links and
// anything that is not a regular file. A keyed object is read whole and authenticated before
// any of it is served; an unkeyed object is streamed from its file.
//
// Also here: the buffered writer through which the restore writes file contents.
//
// Thread safety: an ObjectStore is a small immutable value (the key set is shared by reference
// counting) and may be used from any number of threads at once. An ObjectReader and a
// BufferedFileWriter belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"
#include "engine_error/result.h"
#include "image_pack_store/image_pack_store.h"
#include "platform/platform.h"

namespace qs::store {

struct ObjectStore {
  std::filesystem::path objects_root;
  // `<parent of the objects root>/parity/objects`; recorded, never read or written here.
  std::filesystem::path parity_root;
  // Present in an encrypted, unlocked repository: objects are then sealed and keyed-named.
  std::shared_ptr<const crypto::UnlockedKeySet> key_set;

  bool keyed() const { return key_set != nullptr; }
};

// Touches no file and cannot fail.
ObjectStore open_object_store(std::filesystem::path objects_root,
                              std::shared_ptr<const crypto::UnlockedKeySet> key_set);

// Exactly 64 characters of 0-9 and a-f.
bool is_canonical_identity(std::string_view identity);
// The file name of a canonical identity: the keyed object name in a keyed store, else itself.
std::string stored_name(const ObjectStore& store, std::string_view identity);
// `<objects root>/<n0n1>/<n2n3>/<stored name>` for a canonical identity, else
// invalid_identity_path of the unchanged text.
std::filesystem::path object_path(const ObjectStore& store, std::string_view identity);
// `<objects root>/.invalid-identity/<BLAKE3 hex of the name's bytes>`.
std::filesystem::path invalid_identity_path(const ObjectStore& store, std::string_view name);

// True exactly when the identity is canonical and its object is one regular file in its bound
// shard folder; every failure answers false.
bool contains_object(const ObjectStore& store, std::string_view identity);

// A reader over one object's content: the authenticated plaintext from memory (keyed), or the
// open object file (unkeyed).
class ObjectReader {
 public:
  static ObjectReader from_memory(std::vector<uint8_t> content);
  static ObjectReader from_file(platform::Fd file);

  // Fills `out` from the current position; 0 at the end of the content.
  engine_error::Result<size_t> read(std::span<uint8_t> out);
  // Everything from the current position to the end.
  engine_error::Result<std::vector<uint8_t>> read_to_end();

 private:
  ObjectReader() = default;
  std::vector<uint8_t> memory_;
  size_t position_ = 0;
  platform::Fd file_;
};

engine_error::Result<ObjectReader> read_object(const ObjectStore& store, std::string_view identity);
engine_error::Result<std::vector<uint8_t>> read_object_bytes(const ObjectStore& store,
                                                             std::string_view identity);
// The raw content of an image block: its loose object, else its packed copy, decoded from its
// image-object frame.
engine_error::Result<std::vector<uint8_t>> read_object_or_packed_block(const ObjectStore& store,
                                                                       std::string_view identity);
// The loose side of an image block lookup through the image pack store: the block's object path
// and its read (loose object, frame decoded).
image_pack_store::LooseBlock loose_image_block(const ObjectStore& store, std::string_view identity);
// The image-object content hash of an object file given by path, to compare with its identity.
engine_error::Result<std::string> object_file_content_hash(const ObjectStore& store,
                                                           const std::filesystem::path& file);

// The buffer size the restore writes file contents with.
inline constexpr size_t k_restore_write_buffer_size = 4194304;

// Collects writes to an open file in a buffer. A write that does not fit into what is left of
// the buffer first empties the buffer into the file; a write at least as large as the buffer
// goes to the file directly. Interrupted system writes are repeated; a system write that
// accepts nothing fails with the write-zero error; after a failure the bytes not yet written
// stay buffered. The writer borrows the file; the owner calls flush() before it closes, syncs
// or renames it: destruction writes nothing, so an abandoned restore leaves no half-flushed
// tail behind a reported failure.
//
// The buffer is allocated as it fills, never beyond the capacity, starting from the number of
// bytes the owner expects to write: a restore of many small files then pays for a few bytes per
// file instead of a capacity-sized allocation, and more bytes than expected still arrive intact.
class BufferedFileWriter {
 public:
  BufferedFileWriter(const platform::Fd& file, size_t capacity);
  BufferedFileWriter(const platform::Fd& file, size_t capacity, uint64_t expected_bytes);

  engine_error::Result<void> write(std::span<const uint8_t> bytes);
  // Empties the buffer into the file.
  engine_error::Result<void> flush();
  size_t buffered() const { return buffer_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  const platform::Fd& file_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
};

}  // namespace qs::store
