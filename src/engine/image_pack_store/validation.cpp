/*
 * Checks a parsed pack index against its own path first and its entry list second, returning the
 * first failure. The path checks build on each other: the file name yields a stem, the stem must
 * equal the declared pack id, and the two folders above must match the stem's first four
 * characters. The entries must then cover the pack from offset 0 without a break. Nothing is read
 * from disk, so whether the pack exists or is long enough is left to the code that reads it.
 */
#include <set>

#include "image_pack_store/image_pack_store.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_pack_store {

namespace {

namespace msg {
constexpr const char* bad_version = "unsupported image pack index version {} in {}";
constexpr const char* bad_pack_id = "image pack index identity is not a canonical 64-character BLAKE3 identity: {}";
constexpr const char* bad_path = "image pack index path is not canonical: {}";
constexpr const char* bad_file_name =
    "image pack index filename is not a canonical 64-character BLAKE3 identity: {}";
constexpr const char* other_pack = "image pack index {} declares pack {}, expected {}";
constexpr const char* outside_shards = "image pack index {} is stored outside its identity shards";
constexpr const char* no_entries = "image pack index has no entries";
constexpr const char* bad_block = "image block identity is not a canonical 64-character BLAKE3 identity: {}";
constexpr const char* duplicate_block = "image pack index contains duplicate block {}";
constexpr const char* not_tiled = "image pack entry {} has a gap, overlap, or empty body";
constexpr const char* bounds_overflow = "image pack entry bounds overflowed";
}  // namespace msg

constexpr std::string_view k_extension = ".json";

bool canonical(std::string_view s) { return util::text::is_lower_hex(s, 64); }

}  // namespace

engine_error::Result<void> validate_image_pack_index(
    const std::filesystem::path& index_path, const records::image_records::ImagePackIndex& index) {
  const std::string path = index_path.native();
  if (index.version != 1)
    return engine_error::EngineError::message(util::fmt(msg::bad_version, index.version, path));
  if (!canonical(index.pack_id))
    return engine_error::EngineError::message(
        util::fmt(msg::bad_pack_id, util::text::escape_quoted(index.pack_id)));

  const std::string file_name = index_path.filename().native();
  // The suffix test also protects the subtraction below, which would wrap for a name shorter than
  // the extension.
  if (!util::text::is_valid_utf8(file_name) || !file_name.ends_with(k_extension)) {
    return engine_error::EngineError::message(util::fmt(msg::bad_path, path));
  }
  const std::string stem = file_name.substr(0, file_name.size() - k_extension.size());
  if (!canonical(stem))
    return engine_error::EngineError::message(
        util::fmt(msg::bad_file_name, util::text::escape_quoted(stem)));
  if (stem != index.pack_id)
    return engine_error::EngineError::message(util::fmt(msg::other_pack, path, index.pack_id, stem));

  // The grandparent folder names the id's first pair of characters, the parent its second.
  const std::filesystem::path parent = index_path.parent_path();
  // For a stem starting "ab12" the file must lie in a folder 12 inside a folder ab. Folders
  // further up are not compared.
  if (parent.parent_path().filename().native() != stem.substr(0, 2) ||
      parent.filename().native() != stem.substr(2, 2)) {
    return engine_error::EngineError::message(util::fmt(msg::outside_shards, path));
  }

  if (index.entries.empty()) return engine_error::EngineError::message(msg::no_entries);
  // Holds views into the entries' own strings, which outlive this set because the index is not
  // changed here.
  std::set<std::string_view> seen;
  uint64_t end = 0;
  for (const auto& entry : index.entries) {
    if (!canonical(entry.hash))
      return engine_error::EngineError::message(
          util::fmt(msg::bad_block, util::text::escape_quoted(entry.hash)));
    if (!seen.insert(entry.hash).second)
      return engine_error::EngineError::message(util::fmt(msg::duplicate_block, entry.hash));
    // `end` is where the previous entry stopped, so entries must be listed in pack order. With
    // sizes 10 and 20 the offsets must be 0 and 10; a second offset of 11 would leave a gap and 9
    // would overlap.
    if (entry.stored_size == 0 || entry.offset != end)
      return engine_error::EngineError::message(util::fmt(msg::not_tiled, entry.hash));
    // Moves `end` to the start expected of the next entry. A sum beyond 64 bits is refused, since
    // a wrapped value would let later entries restart at low offsets.
    if (__builtin_add_overflow(end, entry.stored_size, &end))
      return engine_error::EngineError::message(msg::bounds_overflow);
  }
  return engine_error::success();
}

}  // namespace qs::image_pack_store
