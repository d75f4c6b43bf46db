// The loose-object phase of a verification run: every whole-file object and image block the
// readable manifests reference is read back from the `objects` folder (image blocks also from
// the image packs) and its content digest compared with its identity; the object files actually
// present are listed, counted, and those nobody references reported as orphans.
//
// Runs on the calling thread. Only the listing of the objects folder can fail the run; every
// per-object failure becomes an entry of the outcome.
#pragma once
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "engine_error/result.h"
#include "image_pack_store/image_pack_store.h"
#include "restore_reader/restore_reader.h"
#include "store/object_store.h"
#include "verify_report/verify_report.h"

namespace qs::verify {

namespace legacy_objects {

struct ListedObjectFile {
  std::string name;  // invalid UTF-8 replaced
  uint64_t size = 0;
  bool operator==(const ListedObjectFile&) const = default;
};

// The files three levels beneath `objects` (objects/<first>/<second>/<name>), sorted by name.
// Folders are entered only when they are real directories; at the third level directories,
// links and names beginning ".tmp" are skipped. An objects folder that does not exist lists
// nothing; an objects folder reached through a link is refused, since listing it could report
// files from outside the repository; a folder that cannot be opened or read is an Io error.
engine_error::Result<std::vector<ListedObjectFile>> list_legacy_object_files(
    const restore_reader::RestoreReader& reader);

}  // namespace legacy_objects

// Ordered sets: every later list derived from them comes out sorted.
using HashSet = std::set<std::string, std::less<>>;

struct LooseObjectOutcome {
  std::vector<std::string> missing_objects;
  std::vector<verify_report::CorruptItem> corrupt_objects;
  std::vector<verify_report::UnreadableItem> unreadable_objects;
  std::vector<std::string> orphan_objects;
  uint64_t object_count = 0;
  uint64_t object_bytes = 0;
  uint64_t verified_count = 0;
  uint64_t image_only_block_count = 0;
};

enum class ObjectRole { whole_file, image_block };

// The image-block reader's state for one phase: the image pack map and the data pack read last.
using ImageBlockReadCache = image_pack_store::ImagePackReadCache;

// Checks one referenced hash and records exactly one outcome into `out`; an image block without
// a loose object is read from the image packs through `cache`.
void check_loose_object(const store::ObjectStore& objects, ImageBlockReadCache& cache,
                        const restore_reader::RestoreReader& reader, std::string_view hash,
                        ObjectRole role, LooseObjectOutcome& out);

// Packed image blocks are checked grouped by data pack, so that with the one-pack cache every
// data pack is read once however the block hashes interleave. `cache` (when given) is the
// phase's image-block cache, for callers that inspect it afterwards.
engine_error::Result<LooseObjectOutcome> verify_loose_objects(
    const restore_reader::RestoreReader& reader, const HashSet& referenced_objects,
    const HashSet& referenced_image_blocks, ImageBlockReadCache* cache = nullptr);
}  // namespace qs::verify
