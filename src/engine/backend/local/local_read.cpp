// The read operations of LocalBackend: whole, bounded, ranged, identity-proving and existence.
// Every object is opened as one regular child of its folder, shared with writers, and closed
// before the call returns.
#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "backend/local/local_backend.h"
#include "fs/local_fs.h"
#include "hashing/blake3.h"
#include "util/format.h"

namespace qs::backend::local {

namespace {

namespace msg {
constexpr const char* exceeds_limit = "backend object {} exceeds the {}-byte read limit";
constexpr const char* changed_size =
    "backend object {} changed size during bounded descriptor read; no truncated or grown payload "
    "was accepted";
constexpr const char* fill_failed = "failed to fill whole buffer";
constexpr const char* identity_size_mismatch =
    "backend object {} failed authoritative identity proof: expected {} bytes, found {} bytes";
constexpr const char* identity_digest_mismatch =
    "backend object {} failed authoritative identity proof at {}: expected BLAKE3 {}, found "
    "BLAKE3 {}";
constexpr const char* size_overflow = "repository object size overflowed";
}  // namespace msg

constexpr size_t k_read_chunk = 64 * 1024;
constexpr size_t k_verify_chunk = 1024 * 1024;

struct OpenedObject {
  KeyParent where;
  platform::Fd file;
};

engine_error::Result<OpenedObject> open_object(const LocalBackend& backend, std::string_view key) {
  KeyParent where = QS_TRY(resolve_key_parent(backend, key));
  platform::Fd file = QS_TRY(fs::confined_fs::open_child_file_for_read(where.parent, where.name));
  return OpenedObject{std::move(where), std::move(file)};
}

// Reads from the descriptor's position to its end, or until `cap` bytes were read.
engine_error::Result<std::vector<uint8_t>> read_to_end(const platform::Fd& file, uint64_t size_hint,
                                                       uint64_t cap) {
  std::vector<uint8_t> out;
  // One byte past the expected end: the read that finds the end then needs no larger buffer, and
  // an object read whole is never copied into one twice its size.
  uint64_t expected = std::min<uint64_t>(size_hint, cap);
  out.reserve(static_cast<size_t>(expected < std::numeric_limits<uint64_t>::max() ? expected + 1 : expected));
  uint64_t total = 0;
  while (total < cap) {
    uint64_t room = out.capacity() > total ? out.capacity() - total : k_read_chunk;
    size_t want = static_cast<size_t>(std::min<uint64_t>({k_read_chunk, room, cap - total}));
    out.resize(static_cast<size_t>(total) + want);
    size_t got = QS_TRY(platform::read(file, std::span<uint8_t>(out.data() + total, want)));
    total += got;
    out.resize(static_cast<size_t>(total));
    if (got == 0) break;
  }
  return out;
}

}  // namespace

engine_error::Result<std::vector<uint8_t>> read(const LocalBackend& backend, std::string_view key) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  platform::FileStat st = QS_TRY(platform::stat_fd(object.file));
  return read_to_end(object.file, st.size, std::numeric_limits<uint64_t>::max());
}

engine_error::Result<uint64_t> read_into(const LocalBackend& backend, std::string_view key,
                                         const ReadTarget& target) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  platform::FileStat st = QS_TRY(platform::stat_fd(object.file));
  std::span<uint8_t> room = QS_TRY(target(st.size));
  // The size is known, so the whole object is asked for in one read (the system may answer it in
  // pieces), not in small steps into a buffer that grows.
  std::span<uint8_t> wanted = room.first(static_cast<size_t>(st.size));
  size_t total = 0;
  while (total < wanted.size()) {
    size_t got = QS_TRY(platform::read(object.file, wanted.subspan(total)));
    if (got == 0) return static_cast<uint64_t>(total);
    total += got;
  }
  uint8_t probe = 0;
  if (QS_TRY(platform::read(object.file, std::span<uint8_t>(&probe, 1))) == 0) return static_cast<uint64_t>(total);
  // The object grew while it was read: read it again whole, as `read` would.
  std::vector<uint8_t> bytes = QS_TRY(read(backend, key));
  room = QS_TRY(target(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), room.begin());
  return static_cast<uint64_t>(bytes.size());
}

engine_error::Result<std::vector<uint8_t>> read_bounded(const LocalBackend& backend,
                                                        std::string_view key, uint64_t limit) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  platform::FileStat before = QS_TRY(platform::stat_fd(object.file));
  if (before.size > limit)
    return engine_error::EngineError::message(util::fmt(msg::exceeds_limit, key, limit));
  // One byte past the limit is enough to notice a file that grew while it was read.
  uint64_t cap = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  std::vector<uint8_t> bytes = QS_TRY(read_to_end(object.file, before.size, cap));
  platform::FileStat after = QS_TRY(platform::stat_fd(object.file));
  if (before.size != after.size || before.size != bytes.size()) {
    return engine_error::EngineError::message(util::fmt(msg::changed_size, key));
  }
  return bytes;
}

namespace {

engine_error::EngineError unexpected_end() {
  return engine_error::EngineError::io_message(engine_error::IoErrorKind::unexpected_eof, msg::fill_failed);
}

// A range that cannot lie inside the file is refused before its buffer is allocated, so a
// damaged length field never asks for an impossible allocation.
engine_error::Result<void> check_range(const OpenedObject& object, uint64_t offset, uint64_t length) {
  platform::FileStat st = QS_TRY(platform::stat_fd(object.file));
  if (offset > st.size || length > st.size - offset) return unexpected_end();
  return engine_error::success();
}

engine_error::Result<void> fill_range(const OpenedObject& object, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t got = QS_TRY(platform::pread(object.file, out.subspan(done), offset + done));
    if (got == 0) return unexpected_end();
    done += got;
  }
  return engine_error::success();
}

}  // namespace

engine_error::Result<std::vector<uint8_t>> read_range(const LocalBackend& backend,
                                                      std::string_view key, uint64_t offset,
                                                      uint64_t length) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  if (length == 0) return std::vector<uint8_t>();
  QS_CHECK(check_range(object, offset, length));
  std::vector<uint8_t> out(static_cast<size_t>(length));
  QS_CHECK(fill_range(object, offset, out));
  return out;
}

engine_error::Result<void> read_range_into(const LocalBackend& backend, std::string_view key,
                                           uint64_t offset, std::span<uint8_t> out) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  if (out.empty()) return engine_error::success();
  QS_CHECK(check_range(object, offset, out.size()));
  return fill_range(object, offset, out);
}

engine_error::Result<void> read_verified(const LocalBackend& backend, std::string_view key,
                                         const ExpectedObjectIdentity& expected) {
  OpenedObject object = QS_TRY(open_object(backend, key));
  platform::FileStat st = QS_TRY(platform::stat_fd(object.file));
  if (st.size != expected.size) {
    return engine_error::EngineError::message(
        util::fmt(msg::identity_size_mismatch, key, expected.size, st.size));
  }
  hashing::Blake3Hasher hasher;
  std::vector<uint8_t> buffer(k_verify_chunk);
  uint64_t count = 0;
  for (;;) {
    size_t got = QS_TRY(platform::read(object.file, buffer));
    if (got == 0) break;
    if (count > std::numeric_limits<uint64_t>::max() - got) {
      return engine_error::EngineError::message(msg::size_overflow);
    }
    count += got;
    hasher.update(std::span<const uint8_t>(buffer.data(), got));
  }
  hashing::Digest found = hasher.finalize();
  if (count != expected.size || found != expected.blake3) {
    return engine_error::EngineError::message(
        util::fmt(msg::identity_digest_mismatch, key, object.where.path.native(),
                  hashing::digest_hex(expected.blake3), hashing::digest_hex(found)));
  }
  return fs::local_fs::flush_directory_best_effort(object.where.parent.fd());
}

engine_error::Result<bool> exists(const LocalBackend& backend, std::string_view key) {
  auto where = resolve_key_parent(backend, key);
  if (!where.ok()) {
    if (where.error().is_io_not_found()) return false;
    return std::move(where).take_error();
  }
  auto file = fs::confined_fs::open_child_file_for_read(where->parent, where->name);
  if (file.ok()) return true;
  if (file.error().is_io_not_found()) return false;
  return std::move(file).take_error();
}

}  // namespace qs::backend::local
