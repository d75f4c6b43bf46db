/*
 * Lists what lies in the objects folder, re-hashes everything the manifests reference, and reports
 * the difference between the two. The listing is taken first and is the one step whose error ends
 * the run. Each referenced hash then goes through a single check that files it as verified,
 * corrupt, missing or unreadable in a shared outcome: whole files first, then loose image blocks,
 * then packed ones in pack order through one shared cache. Finally the listed names are compared
 * with the names the references are stored under, which leaves the orphans.
 */
#include "verify/legacy_objects.h"

#include <fcntl.h>

#include <algorithm>
#include <tuple>

#include "crypto/key_set.h"
#include "fs/confined_fs.h"
#include "hashing/blake3.h"
#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "util/text.h"

namespace qs::verify {

namespace legacy_objects {
namespace {

// Fills `st` even when the listing already knows the kind, because the walk takes the file size
// from it. A failed stat matters for the kind only when the listing does not know it; the entry is
// then `other`, so it is not entered as a folder but is still listed at the third level.
platform::FileKind kind_of(const platform::Fd& dir, const platform::DirEntry& entry,
                           engine_error::Result<platform::FileStat>& st) {
  st = platform::stat_at_nofollow(dir, entry.name);
  if (entry.kind_known) return entry.kind;
  return st.ok() ? st->kind : platform::FileKind::other;
}

// `level` is 1 for the objects folder itself, so for objects/ab/cd/name the calls run at levels 1,
// 2 and 3 and the file is added by the third. Recursion stops there. An error at any depth ends
// the whole walk, and entries arrive in directory order, so the caller has to sort.
engine_error::Result<void> walk(const platform::Fd& dir, int level,
                                std::vector<ListedObjectFile>& out) {
  platform::DirReader entries = QS_TRY(platform::DirReader::open(dir));
  for (;;) {
    std::optional<platform::DirEntry> entry = QS_TRY(entries.next());
    if (!entry) return engine_error::success();
    engine_error::Result<platform::FileStat> st = platform::FileStat{};
    platform::FileKind kind = kind_of(dir, *entry, st);
    if (level < 3) {
      // Only real folders are entered; links and files at these levels are not objects.
      if (kind != platform::FileKind::directory) continue;
      // O_DIRECTORY makes the open fail if the name has stopped being a directory since it was
      // listed.
      platform::Fd child = QS_TRY(platform::open_at(dir, entry->name, O_RDONLY | O_DIRECTORY));
      QS_CHECK(walk(child, level + 1, out));
      continue;
    }
    if (kind == platform::FileKind::directory || kind == platform::FileKind::symlink) continue;
    if (entry->name.starts_with(".tmp")) continue;
    // The size the listing reports; an entry that vanished between listing and stat counts 0.
    uint64_t size = st.ok() ? st->size : 0;
    out.push_back(ListedObjectFile{util::text::to_valid_utf8(entry->name), size});
  }
}

}  // namespace

engine_error::Result<std::vector<ListedObjectFile>> list_legacy_object_files(
    const restore_reader::RestoreReader& reader) {
  std::vector<ListedObjectFile> out;
  std::optional<platform::Fd> dir =
      QS_TRY(fs::confined_fs::open_repository_folder(reader.path, "objects"));
  if (!dir) return out;
  QS_CHECK(walk(*dir, 1, out));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace legacy_objects

void check_loose_object(const store::ObjectStore& objects, ImageBlockReadCache& cache,
                        const restore_reader::RestoreReader& reader, std::string_view hash,
                        ObjectRole role, LooseObjectOutcome& out) {
  const std::filesystem::path path = store::object_path(objects, hash);
  engine_error::Result<std::string> digest = std::string();
  // A loose file takes precedence: once it is there, a wrong digest or a read error in it is final
  // and the image packs are not tried.
  if (platform::stat_path(path).ok()) {
    digest = store::object_file_content_hash(objects, path);
  } else if (role == ObjectRole::image_block) {
    engine_error::Result<std::vector<uint8_t>> block = image_pack_store::read_block_from_any_store(
        cache, reader.path, reader.key_set, store::loose_image_block(objects, hash), hash);
    if (block.ok()) {
      digest = hashing::blake3_hex(*block);
    } else {
      // The reader's error is kept as it is, since its kind decides below between missing and
      // unreadable.
      digest = std::move(block).take_error();
    }
  } else {
    digest = engine_error::EngineError::io(
        engine_error::IoError::from_kind(engine_error::IoErrorKind::not_found));
  }
  if (digest.ok()) {
    if (*digest == hash) {
      ++out.verified_count;
    } else {
      out.corrupt_objects.push_back(verify_report::CorruptItem{std::string(hash), std::move(digest).value()});
    }
  } else if (digest.error().is_io_not_found()) {
    out.missing_objects.emplace_back(hash);
  } else {
    out.unreadable_objects.push_back(
        verify_report::UnreadableItem{std::string(hash), engine_error::display_engine_error(digest.error())});
  }
}

engine_error::Result<LooseObjectOutcome> verify_loose_objects(
    const restore_reader::RestoreReader& reader, const HashSet& referenced_objects,
    const HashSet& referenced_image_blocks, ImageBlockReadCache* cache) {
  const store::ObjectStore objects = store::open_object_store(reader.path / "objects", reader.key_set);
  std::vector<legacy_objects::ListedObjectFile> files = QS_TRY(legacy_objects::list_legacy_object_files(reader));
  ImageBlockReadCache own_cache;
  ImageBlockReadCache& blocks = cache != nullptr ? *cache : own_cache;

  LooseObjectOutcome out;
  // Both totals come from the listing, so they include orphans and do not depend on what is
  // referenced.
  out.object_count = files.size();
  for (const auto& file : files) out.object_bytes += file.size;

  for (const auto& hash : referenced_objects) {
    check_loose_object(objects, blocks, reader, hash, ObjectRole::whole_file, out);
  }
  // Loose image blocks first; the others in the order their frames lie in the data packs.
  std::vector<std::string_view> packed;
  for (const auto& hash : referenced_image_blocks) {
    // A hash in both sets was already checked as a whole file; a second check would record it
    // twice. With objects {a, b} and blocks {b, c}, only c is checked here and the image-only
    // count is 1.
    if (referenced_objects.contains(hash)) continue;
    ++out.image_only_block_count;
    if (platform::stat_path(store::object_path(objects, hash)).ok()) {
      check_loose_object(objects, blocks, reader, hash, ObjectRole::image_block, out);
    } else {
      packed.push_back(hash);
    }
  }
  if (!packed.empty()) {
    auto map = image_pack_store::cached_image_pack_map(blocks, reader.path, reader.key_set);
    // Without a map the blocks keep their hash order and are still checked one by one, so a
    // failure is recorded per block instead of ending the run.
    if (map.ok()) {
      // (listed nowhere, pack id, offset): blocks no index lists come last and end up missing.
      using Place = std::tuple<bool, std::string_view, uint64_t, std::string_view>;
      std::vector<Place> places;
      places.reserve(packed.size());
      for (std::string_view hash : packed) {
        auto found = (*map)->find(std::string(hash));
        if (found == (*map)->end()) {
          places.emplace_back(true, std::string_view(), 0, hash);
        } else {
          places.emplace_back(false, *found->second.pack_id, found->second.entry.offset, hash);
        }
      }
      // For example, (false, p1, 40) sorts before (false, p2, 0), and both before any (true, ...).
      std::sort(places.begin(), places.end());
      // Only the hash views are kept; they borrow from the caller's set, not from the cached map.
      for (size_t i = 0; i < places.size(); ++i) packed[i] = std::get<3>(places[i]);
    }
    for (std::string_view hash : packed) check_loose_object(objects, blocks, reader, hash, ObjectRole::image_block, out);
  }
  // Entries were added phase by phase, and packed blocks in pack order, so these lists need
  // sorting; the orphans follow the listing's name order.
  verify_report::sort_texts(out.missing_objects);
  verify_report::sort_by_hash(out.corrupt_objects);
  verify_report::sort_by_hash(out.unreadable_objects);

  // The names the referenced hashes are stored under; blobs live in packs, so chunk hashes
  // play no part.
  hashing::KeyedTextSet expected;
  for (const HashSet* set : {&referenced_objects, &referenced_image_blocks}) {
    for (const auto& hash : *set) {
      // With a key set, files are named by a keyed form of the hash, so comparing plain hashes
      // would make referenced files look like orphans.
      expected.insert(reader.key_set ? crypto::keyed_object_name(*reader.key_set, hash) : hash);
    }
  }
  for (const auto& file : files) {
    if (!expected.contains(file.name)) out.orphan_objects.push_back(file.name);
  }
  return out;
}
}  // namespace qs::verify
