/*
 * Opens packs and reads single blobs out of them by one of two roads. A local pack of an unkeyed
 * store stays on disk: its footer and trailer are read and the descriptor is kept for later reads.
 * Any other pack is read whole into a pooled buffer, hashed, unsealed if the store has keys, and
 * parsed there. On both roads parse_pack_footer proves where the trailer lies before finish_open
 * parses it, and the content is attached last. read_pack_blob then chooses its way of reading by
 * what the content variant holds.
 */
#include "pack/reader.h"

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "compression/compression.h"
#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "pack/pack.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qs::pack::reader {
namespace {

namespace msg {
constexpr const char* bad_magic = "bad pack magic: {}";
constexpr const char* entry_out_of_bounds = "blob entry out of bounds in pack {}";
constexpr const char* corrupt_trailer_bounds = "corrupt pack trailer bounds: {}";
constexpr const char* fill_failed = "failed to fill whole buffer";
constexpr const char* invalid_pack_id = "invalid pack id: {}";
constexpr const char* noncanonical_path = "pack path does not end in a canonical BLAKE3 identity: {}";
constexpr const char* too_small = "pack too small: {}";
constexpr const char* noncanonical_blob = "pack {} contains a noncanonical blob identity {}";
constexpr const char* identity_mismatch = "stored pack identity mismatch: key declares {}, stored bytes hash to {}";
constexpr const char* unsupported_version = "unsupported pack version {} in {}";
}  // namespace msg

constexpr std::string_view k_magic = "PCPK";

// A label without a slash is returned whole, so a bare pack id and a path ending in that id give
// the same result: "x/y/abc" and "abc" both give "abc".
std::string_view last_component(std::string_view label) {
  auto slash = label.find_last_of('/');
  return slash == std::string_view::npos ? label : label.substr(slash + 1);
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Trailer parse and the entry rules, shared by the in-memory and the in-place roads. All
// identities are checked before any lengths so the first report is the same on both roads.
engine_error::Result<OpenedPack> finish_open(std::span<const uint8_t> trailer_bytes,
                                             std::string_view label) {
  records::repo_records::PackTrailer trailer =
      QS_TRY(records::repo_records::parse_pack_trailer_json(as_text(trailer_bytes)));
  // The id is taken from the label, not from the trailer, so a caller must pass either the id
  // itself or a path whose last component is the id.
  std::string_view id = last_component(label);
  if (!pack::is_canonical_id(id)) {
    return engine_error::EngineError::message(
        util::fmt(msg::noncanonical_path, label));
  }
  for (const auto& entry : trailer.entries) {
    if (!pack::is_canonical_id(entry.hash)) {
      return engine_error::EngineError::message(
          util::fmt(msg::noncanonical_blob, label, entry.hash));
    }
  }
  for (const auto& entry : trailer.entries) {
    // Only the lengths are judged here. An entry's offset is compared with the start of the
    // trailer when read_pack_blob is asked for it.
    QS_CHECK(pack::check_blob_lengths(entry.len, entry.uncompressed_len, entry.compression));
  }
  OpenedPack opened;
  opened.entries = std::move(trailer.entries);
  opened.id = std::string(id);
  return opened;
}

// Relaxed order is enough because the number is only a tally: no other data is published through
// it.
std::atomic<uint64_t> whole_pack_reads{0};

// The footer, the trailer and the entry rules of a whole pack in memory; the content is the
// caller's to attach.
engine_error::Result<OpenedPack> parse_in_memory(std::span<const uint8_t> all, std::string_view label) {
  // This must come before last(), which is undefined on a span shorter than the footer.
  if (all.size() < k_pack_footer_len)
    return engine_error::EngineError::message(util::fmt(msg::too_small, label));
  PackFooter footer = QS_TRY(parse_pack_footer(all.last(k_pack_footer_len), all.size(), label));
  OpenedPack opened = QS_TRY(finish_open(all.subspan(footer.trailer_offset, footer.trailer_len), label));
  opened.body_end = footer.trailer_offset;
  return opened;
}

// Shared by pread_exact and the streamed reader in read_pack_blob, so a file that ends early gives
// the same error whichever way a blob is read.
engine_error::EngineError short_read() {
  return engine_error::EngineError::io(engine_error::IoError::with_message(
      engine_error::IoErrorKind::unexpected_eof, msg::fill_failed));
}

}  // namespace

engine_error::Result<void> pread_exact(const platform::Fd& fd, std::span<uint8_t> out,
                                       uint64_t offset) {
  // One pread may return fewer bytes than asked, so the loop goes on from where it stopped: for 24
  // bytes at offset 976, a first read of 10 is followed by one for 14 at 986. An empty span
  // succeeds without any read.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = QS_TRY(platform::pread(fd, out.subspan(done), offset + done));
    if (n == 0) return short_read();
    done += n;
  }
  return engine_error::success();
}

engine_error::Result<PackFooter> parse_pack_footer(std::span<const uint8_t> footer, uint64_t size,
                                                   std::string_view label) {
  if (footer.size() != k_pack_footer_len || size < k_pack_footer_len) {
    return engine_error::EngineError::message(util::fmt(msg::too_small, label));
  }
  if (std::memcmp(footer.data(), k_magic.data(), 4) != 0) {
    return engine_error::EngineError::message(util::fmt(msg::bad_magic, label));
  }
  // The fields sit at fixed places: magic in bytes 0 to 3, version in 4 to 7, trailer offset in 8
  // to 15 and trailer length in 16 to 23.
  uint32_t version = util::bytes::load_le32(footer.data() + 4);
  if (version != k_pack_version_1) {
    return engine_error::EngineError::message(
        util::fmt(msg::unsupported_version, version, label));
  }
  PackFooter out{util::bytes::load_le64(footer.data() + 8), util::bytes::load_le64(footer.data() + 16)};
  uint64_t body = size - k_pack_footer_len;
  // The first test keeps the sum from wrapping: offset 900 with length 2^64 - 100 would add up to
  // 800 and seem to fit. In a pack of 1000 bytes the body is 976, so offset 900 with length 76
  // passes and length 77 is refused.
  if (out.trailer_len > std::numeric_limits<uint64_t>::max() - out.trailer_offset || out.trailer_offset > body ||
      out.trailer_offset + out.trailer_len > body) {
    return engine_error::EngineError::message(util::fmt(msg::corrupt_trailer_bounds, label));
  }
  return out;
}

// The span is a view into the pack's own content, so it must not outlive that content.
std::optional<std::span<const uint8_t>> bytes_in_memory(const OpenedPack& pack) {
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&pack.content)) return std::span<const uint8_t>(*bytes);
  if (const auto* pooled = std::get_if<pack_buffers::PackBuffer>(&pack.content)) return pooled->content();
  return std::nullopt;
}

// Counts capacity rather than content size, so spare room in a buffer is included.
uint64_t memory_held(const OpenedPack& pack) {
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&pack.content)) return bytes->capacity();
  if (const auto* pooled = std::get_if<pack_buffers::PackBuffer>(&pack.content)) return pooled->capacity();
  return 0;
}

uint64_t whole_pack_read_count() { return whole_pack_reads.load(std::memory_order_relaxed); }

engine_error::Result<OpenedPack> parse_pack_bytes(std::vector<uint8_t> bytes,
                                                  std::string_view label) {
  // Parsing reads the bytes through a span, so they are moved into the result only once it has
  // succeeded.
  OpenedPack opened = QS_TRY(parse_in_memory(bytes, label));
  opened.content = std::move(bytes);
  return opened;
}

engine_error::Result<OpenedPack> open_pack_file(const std::filesystem::path& path) {
  // Other openers keep read, write and delete access: Linux file opens never lock them out.
  platform::Fd fd = QS_TRY(platform::open_regular_file(path, platform::FollowLinks::no));
  // The size is asked of the open descriptor, not of the path, so it describes the same file that
  // the reads below use.
  platform::FileStat st = QS_TRY(platform::stat_fd(fd));
  std::string label = path.string();
  if (st.size < k_pack_footer_len)
    return engine_error::EngineError::message(util::fmt(msg::too_small, label));
  uint8_t footer_bytes[k_pack_footer_len];
  // The offset cannot wrap below zero because shorter files were turned away just above.
  QS_CHECK(pread_exact(fd, footer_bytes, st.size - k_pack_footer_len));
  PackFooter footer = QS_TRY(parse_pack_footer(footer_bytes, st.size, label));
  // The footer's bounds are proved against the file's size, so this allocation is bounded by
  // bytes that really exist.
  std::vector<uint8_t> trailer(footer.trailer_len);
  QS_CHECK(pread_exact(fd, trailer, footer.trailer_offset));
  OpenedPack opened = QS_TRY(finish_open(trailer, label));
  opened.body_end = footer.trailer_offset;
  // The descriptor is handed over last, since the trailer read needs it; later blob reads go
  // through it.
  opened.content = std::move(fd);
  return opened;
}

engine_error::Result<OpenedPack> open_stored_pack(const store::RepositoryStore& store,
                                                  std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return engine_error::EngineError::message(util::fmt(msg::invalid_pack_id, pack_id));
  if (!store.keys) {
    if (auto path = store::repo_store::local_path_for_key(store, *key))
      return open_pack_file(*path);
  }
  // Read into a pooled buffer, proved, and unsealed where it lies: a whole pack is never held as
  // ciphertext and plaintext at once, nor copied.
  pack_buffers::PackBuffer buffer;
  // Counted before the read starts, so a read that fails is counted as well.
  whole_pack_reads.fetch_add(1, std::memory_order_relaxed);
  // The callback learns the object's size and supplies the room for it. The buffer is declared
  // outside so that it outlives the callback, and only the first `length` bytes are used, as the
  // room may be larger.
  uint64_t length = QS_TRY(store::repo_store::read_object_into(
      store, *key, [&](uint64_t size) -> engine_error::Result<std::span<uint8_t>> {
        buffer = QS_TRY(pack_buffers::take_pack_buffer(size));
        return buffer.room();
      }));
  std::span<uint8_t> stored = buffer.room().first(static_cast<size_t>(length));
  // The id is the hash of the bytes as stored, which for a sealed pack is the ciphertext. It has
  // to be computed before the unsealing below, which works in this same memory.
  std::string digest = hashing::blake3_hex(stored);
  if (digest != pack_id) {
    return engine_error::EngineError::message(
        util::fmt(msg::identity_mismatch,
                  pack_id, digest));
  }
  std::span<uint8_t> plain = stored;
  if (store.keys) {
    plain = QS_TRY(crypto::sealed_file::open_sealed_span_in_place(
        store.keys->encryption_subkey(), crypto::sealed_file::aad_bytes(store.keys->label(crypto::ArtifactKind::pack)),
        stored));
  }
  OpenedPack opened = QS_TRY(parse_in_memory(plain, pack_id));
  // The plaintext may begin part way into the buffer, so its start is recorded as a distance from
  // the start of the room. This needs `plain` to lie inside the buffer, and must be done before
  // the buffer is moved.
  buffer.set_content(static_cast<size_t>(plain.data() - buffer.room().data()), plain.size());
  opened.content = std::move(buffer);
  return opened;
}

uint64_t stored_pack_read_bytes(const store::RepositoryStore& store, std::string_view pack_id) {
  auto key = pack::pack_storage_key(pack_id);
  if (!key) return 0;
  // Repeats the choice open_stored_pack makes between its two roads; a change to one must be made
  // to the other, or the estimate no longer matches what is held.
  if (!store.keys && store::repo_store::local_path_for_key(store, *key)) return 0;
  engine_error::Result<uint64_t> size = store::repo_store::object_size(store, *key);
  return size.ok() ? size.value() : 0;
}

engine_error::Result<std::vector<uint8_t>> read_pack_blob(const OpenedPack& pack, uint64_t offset,
                                                          uint64_t len, uint64_t uncompressed_len,
                                                          uint8_t compression) {
  QS_CHECK(pack::check_blob_lengths(len, uncompressed_len, pack::compression_from_code(compression)));
  // The overflow test comes first so that the sum can be trusted. With body_end 900, offset 800
  // and length 100 pass, while length 101 is refused. The in-memory subspan below relies on this
  // bound.
  if (len > std::numeric_limits<uint64_t>::max() - offset || offset + len > pack.body_end) {
    return engine_error::EngineError::message(
        util::fmt(msg::entry_out_of_bounds, pack.id));
  }
  if (auto bytes = bytes_in_memory(pack)) {
    return compression::decompress_exact(compression, bytes->subspan(offset, len), uncompressed_len);
  }
  const platform::Fd& fd = std::get<platform::Fd>(pack.content);
  // An uncompressed blob is read straight into a vector that is then given away, so there is no
  // second buffer.
  if (compression == compression::k_compression_none) {
    std::vector<uint8_t> stored(len);
    QS_CHECK(pread_exact(fd, stored, offset));
    return compression::decompress_exact_owned(compression, std::move(stored), uncompressed_len);
  }
  uint64_t position = offset;
  const uint64_t end = offset + len;
  // Feeds the decompressor piece by piece and never past the blob: for 50 stored bytes and a
  // 32-byte buffer, full reads give 32, then 18, then 0 for the end. The position is local to this
  // call, so threads sharing the descriptor do not disturb each other. A zero from pread while
  // bytes are still due is an error, not an end.
  compression::StoredReader next = [&](std::span<uint8_t> out) -> engine_error::Result<size_t> {
    uint64_t left = end - position;
    if (left == 0) return size_t{0};
    if (out.size() > left) out = out.first(static_cast<size_t>(left));
    size_t n = QS_TRY(platform::pread(fd, out, position));
    if (n == 0) return short_read();
    position += n;
    return n;
  };
  return compression::decompress_exact_streamed(next, uncompressed_len);
}

}  // namespace qs::pack::reader
