// Packs of format version 1: the blobs back to back, a JSON PackTrailer listing them, and a
// 24-byte footer ("PCPK", version 1, trailer offset and length, little-endian) that locates the
// trailer. In an encrypted repository the whole pack file is one sealed buffer.
//
// An OpenedPack owns either the whole plaintext pack in memory or an open read handle on the
// local pack file; every entry has passed the entry rules when it is handed out. It is read-only
// afterwards and its blob reads are positioned, so one OpenedPack may serve several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "pack/pack_buffers.h"
#include "platform/platform.h"
#include "records/repo/pack_records.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack::reader {

inline constexpr uint64_t k_pack_footer_len = 24;
inline constexpr uint32_t k_pack_version_1 = 1;

struct PackFooter {
  uint64_t trailer_offset = 0;
  uint64_t trailer_len = 0;
};

struct OpenedPack {
  std::vector<records::repo_records::PackEntry> entries;
  std::string id;
  // The plaintext pack held in memory (in a buffer of its own or a pooled one), or the open local
  // pack file.
  std::variant<std::vector<uint8_t>, platform::Fd, pack_buffers::PackBuffer> content;
  // Where the trailer begins: every blob ends at or before it.
  uint64_t body_end = 0;
};

// The plaintext of a pack held in memory; nothing when it is read in place.
std::optional<std::span<const uint8_t>> bytes_in_memory(const OpenedPack& pack);
// The memory an opened pack holds for its content (0 when it is read in place).
uint64_t memory_held(const OpenedPack& pack);

// How many times a pack was read whole from its store (by open_stored_pack) since the process
// started: verification reads each pack once, and tests hold it to that.
uint64_t whole_pack_read_count();

// Checks the last 24 bytes of a pack of `size` bytes; `label` (a path or an id) names it.
engine_error::Result<PackFooter> parse_pack_footer(std::span<const uint8_t> footer, uint64_t size,
                                                   std::string_view label);

// A whole plaintext pack in memory; the id is the label's last path component.
engine_error::Result<OpenedPack> parse_pack_bytes(std::vector<uint8_t> bytes,
                                                  std::string_view label);

// A local unkeyed pack file, opened in place: only its footer and trailer are read.
engine_error::Result<OpenedPack> open_pack_file(const std::filesystem::path& path);

// The pack `pack_id` of the store: in place when the store is unkeyed and local, else read whole,
// proved against its id, unsealed when the store holds keys, and parsed in memory.
engine_error::Result<OpenedPack> open_stored_pack(const store::RepositoryStore& store,
                                                  std::string_view pack_id);

// The bytes that open_stored_pack holds at most for `pack_id`: its stored size when it reads the
// pack whole (a sealed pack is unsealed in its own buffer), 0 when it opens it in place or the
// pack cannot be sized (the open then reports why).
uint64_t stored_pack_read_bytes(const store::RepositoryStore& store, std::string_view pack_id);

// The content of one blob, exactly `uncompressed_len` bytes (not hashed here).
engine_error::Result<std::vector<uint8_t>> read_pack_blob(const OpenedPack& pack, uint64_t offset,
                                                          uint64_t len, uint64_t uncompressed_len,
                                                          uint8_t compression);

// Reads exactly `out.size()` bytes at `offset`; end of file is "failed to fill whole buffer".
engine_error::Result<void> pread_exact(const platform::Fd& fd, std::span<uint8_t> out,
                                       uint64_t offset);

}  // namespace qs::pack::reader
