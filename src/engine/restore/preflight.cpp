#include "restore/preflight.h"

#include <algorithm>
#include <climits>
#include <limits>

#include "hashing/blake3.h"
#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "restore/file_target.h"
#include "restore/paths.h"
#include "restore/snapshot_checks.h"
#include "restore_target/target_roots.h"
#include "store/object_store.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore::preflight {

namespace {

namespace msg {
constexpr std::string_view no_anchor = "Restore capacity is unknown for {}; no existing target ancestor was found.";
constexpr std::string_view no_free_space =
    "Restore capacity is unknown for {}; the filesystem did not report free space.";
constexpr std::string_view no_volume =
    "Restore capacity is unknown for {}; the target volume identity could not be established.";
constexpr std::string_view insufficient =
    "restore preflight: insufficient free space for {} (requires {} bytes, {} bytes available)";
constexpr std::string_view insufficient_inodes =
    "restore preflight: insufficient free inodes for {} (requires {} inodes, {} inodes available)";
constexpr std::string_view conflicting_sizes =
    "restore preflight rejected legacy object {} for {}: the manifest declares conflicting file sizes {} and {}";
constexpr std::string_view unreadable_legacy = "restore preflight could not read legacy object {} for {}: {}";
constexpr std::string_view missing_legacy = "restore preflight could not find legacy object {} for {}";
constexpr std::string_view legacy_overflow = "legacy restore object byte count overflowed u64";
constexpr std::string_view corrupt_legacy =
    "restore preflight rejected corrupt legacy object {} for {}: expected {} bytes and hash {}, found {} bytes and "
    "hash {}";
constexpr std::string_view unresolved = "restore preflight could not resolve every required chunk to an existing pack";
constexpr std::string_view lost_chunk = "restore preflight lost required chunk {}";
constexpr std::string_view chunk_length =
    "restore preflight rejected chunk {}: manifest length {} does not match pack-index length {}";
constexpr std::string_view name_too_long =
    "restore target name is too long for the target file system: {} ({} bytes; at most {} fit). No files were "
    "started.";
}  // namespace msg

// A name refused as too long is named by its target's path. That path may run to a megabyte (a
// name of the reader's longest string): past 4 KiB, longer than any path one call of the
// system takes, it is named by its first bytes, and its length says the rest.
constexpr size_t k_longest_named_target = 4096;

engine_error::EngineError name_too_long(std::string_view named, uint64_t length, uint64_t fits) {
  return engine_error::EngineError::message(
      util::fmt(msg::name_too_long, util::text::shortened(named, k_longest_named_target), length, fits));
}

// The nearest existing folder at or above `path`, and how many levels down to `path` are
// missing: the restore makes each of them a folder.
struct ProbeFolder {
  std::filesystem::path folder;
  uint64_t missing_levels = 0;
};
std::optional<ProbeFolder> probe_folder(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  uint64_t missing = 0;
  while (!current.empty()) {
    auto st = platform::stat_path(current);
    if (st.ok() && st->kind == platform::FileKind::directory) return ProbeFolder{std::move(current), missing};
    if (!st.ok()) ++missing;
    std::filesystem::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

struct VolumeNeed {
  std::string path;
  uint64_t required = 0;
  uint64_t available = 0;
  uint64_t required_inodes = 0;
  std::optional<uint64_t> available_inodes;  // none: no fixed number, or never reported
};

}  // namespace

engine_error::Result<std::vector<std::string>> check_free_space(
    const std::vector<restore::CapacityRequirement>& needs) {
  return check_free_space(
      needs,
      FolderProbes{[](const std::filesystem::path& folder) {
                     return destination_kind::destination_probe::query_free_space(folder.native());
                   },
                   [](const std::filesystem::path& folder) {
                     return destination_kind::destination_probe::compute_volume_identity(
                         folder.native());
                   }});
}

engine_error::Result<std::vector<std::string>> check_free_space(
    const std::vector<restore::CapacityRequirement>& needs, const FolderProbes& probes) {
  std::vector<std::string> notes;
  hashing::KeyedTextMap<VolumeNeed> volumes;
  std::vector<const VolumeNeed*> in_order;  // as first met: a shortfall is told for the first volume short
  for (const auto& need : needs) {
    auto probe = probe_folder(need.target_path);
    if (!probe) {
      notes.push_back(util::fmt(msg::no_anchor, need.target_path));
      continue;
    }
    auto space = probes.free_space(probe->folder);
    if (!space) {
      notes.push_back(util::fmt(msg::no_free_space, need.target_path));
      continue;
    }
    auto volume = probes.volume_identity(probe->folder);
    if (!volume.ok()) {
      notes.push_back(util::fmt(msg::no_volume, need.target_path));
      continue;
    }
    auto [it, added] = volumes.try_emplace(
        *volume, VolumeNeed{need.target_path, 0, space->available_bytes, 0, space->available_inodes});
    VolumeNeed& v = it->second;
    if (added) in_order.push_back(&v);
    // Each file counts in whole blocks of this file system, and each folder made (the missing
    // levels down to the root too) in what a folder takes there and an inode of its own.
    const uint64_t made_above = probe->missing_levels;
    const uint64_t folder_bytes = space->folder_bytes.value_or(space->block_size);
    v.required = saturating_add(
        saturating_add(v.required, need.bytes_on_blocks(space->block_size, folder_bytes)),
        made_above * folder_bytes);
    v.available = std::min(v.available, space->available_bytes);
    v.required_inodes = saturating_add(saturating_add(v.required_inodes, need.inodes()), made_above);
    if (space->available_inodes && v.available_inodes)
      v.available_inodes = std::min(*v.available_inodes, *space->available_inodes);
  }
  for (const VolumeNeed* v : in_order) {
    if (v->available < v->required)
      return engine_error::EngineError::message(
          util::fmt(msg::insufficient, v->path, v->required, v->available));
    if (v->available_inodes && *v->available_inodes < v->required_inodes)
      return engine_error::EngineError::message(
          util::fmt(msg::insufficient_inodes, v->path, v->required_inodes, *v->available_inodes));
  }
  return notes;
}

namespace {

// The longest name the file system of `path` takes, found at the nearest existing folder at or
// above it, and that folder; nothing when it cannot be measured (the write then reports it).
struct NameRoom {
  const std::filesystem::path* existing = nullptr;
  uint64_t max = 0;
};
// What one check of a restore's names has learned: the name limit of each measured folder, and
// the nearest existing folder of every path walked (so a deep path is walked once, not once per
// folder beneath it).
struct NameChecks {
  hashing::KeyedTextMap<std::optional<uint64_t>> measured;
  hashing::KeyedTextMap<std::filesystem::path> nearest_existing;
  // The highest missing folder of the last walk up a plain path, with the existing folder above
  // it: every folder beneath shares it, and a missing level kept under its whole path would cost
  // memory and time with the square of the depth.
  std::optional<std::pair<std::string, std::filesystem::path>> missing_top;
};

// The nearest existing folder at or above `path`, each path on the way looked at once per check.
// A plain path is walked up on its text; a path is built only for a look at the file system.
// `parsed`, when given, is `text` already parsed (it spares parsing the first level again).
const std::filesystem::path* nearest_existing_folder(std::string_view text, const std::filesystem::path* parsed,
                                                     NameChecks& checks) {
  std::vector<std::string> walked;
  const std::filesystem::path* found = nullptr;
  std::filesystem::path existing;
  if (restore_target::path_text::is_plain_path_text(text)) {
    std::string_view current = text;
    if (const auto& top = checks.missing_top) {
      if (current.starts_with(top->first) && (current.size() == top->first.size() || current[top->first.size()] == '/'))
        return &top->second;
    }
    std::string_view highest_missing;
    // A text too long to be looked at is passed over unparsed, and never asked about: only
    // folders that were looked at are kept.
    if (const restore_target::path_text::LookLimit limit = restore_target::path_text::split_at_look_limit(current);
        !limit.first_too_long.empty()) {
      if (limit.lookable.empty()) return nullptr;
      highest_missing = limit.first_too_long;
      current = limit.lookable;
    }
    while (true) {
      if (auto known = checks.nearest_existing.find(current); known != checks.nearest_existing.end()) {
        found = &known->second;
        break;
      }
      // A text too long to be looked at is passed over unparsed.
      if (current.size() < PATH_MAX) {
        std::filesystem::path current_path =
            parsed != nullptr && current == parsed->native() ? *parsed : std::filesystem::path(current);
        auto st = platform::stat_path(current_path);
        if (st.ok() && st->kind == platform::FileKind::directory) {
          existing = std::move(current_path);
          break;
        }
      }
      highest_missing = current;
      std::string_view parent = restore_target::path_text::parent_text(current);
      if (parent == current || parent.empty()) return nullptr;
      current = parent;
    }
    std::filesystem::path answer = found != nullptr ? *found : existing;
    if (found == nullptr) found = &checks.nearest_existing.emplace(std::string(current), std::move(existing)).first->second;
    if (highest_missing.empty()) return found;
    checks.missing_top.emplace(std::string(highest_missing), std::move(answer));
    return &checks.missing_top->second;
  } else {
    std::filesystem::path current = parsed != nullptr ? *parsed : std::filesystem::path(text);
    while (true) {
      if (auto known = checks.nearest_existing.find(current.native()); known != checks.nearest_existing.end()) {
        found = &known->second;
        break;
      }
      walked.push_back(current.native());
      auto st = platform::stat_path(current);
      if (st.ok() && st->kind == platform::FileKind::directory) {
        existing = std::move(current);
        break;
      }
      std::filesystem::path parent = current.parent_path();
      if (parent == current || parent.empty()) return nullptr;
      current = std::move(parent);
    }
  }
  std::filesystem::path answer = found != nullptr ? *found : std::move(existing);
  for (auto& path_text : walked) {
    auto [it, added] = checks.nearest_existing.emplace(std::move(path_text), answer);
    found = &it->second;
  }
  return found;
}

std::optional<NameRoom> name_room(std::string_view text, const std::filesystem::path* parsed, NameChecks& checks) {
  const std::filesystem::path* existing = nearest_existing_folder(text, parsed, checks);
  if (existing == nullptr) return std::nullopt;
  auto it = checks.measured.find(existing->native());
  if (it == checks.measured.end()) {
    it = checks.measured.emplace(existing->string(), std::nullopt).first;
    auto max = platform::max_name_length(*existing);
    if (max.ok() && *max > 0) it->second = *max;
  }
  if (!it->second) return std::nullopt;
  return NameRoom{existing, *it->second};
}

std::optional<NameRoom> name_room(const std::filesystem::path& path, NameChecks& checks) {
  return name_room(path.native(), &path, checks);
}

// The folders whose names were checked, by their text (views into the caller's list), with the
// existing folder above them (as the length of its text, a prefix of theirs) and its name limit:
// a folder beneath one of them with the same existing folder and limit has only its own name left
// to check, so a deep chain of folders is checked in time with its length, not its square.
struct CheckedFolder {
  size_t existing_length = 0;
  uint64_t max = 0;
};
using CheckedFolders = hashing::KeyedTextViewMap<CheckedFolder>;

// `staging` is what a file's staging name needs beside its own name cut to nothing (0 for a
// folder): a name the folder holds is always given a staging name that fits, by cutting it.
engine_error::Result<void> check_name_length(std::string_view text, const std::filesystem::path* parsed,
                                             size_t staging, NameChecks& checks, CheckedFolders* checked) {
  auto room = name_room(text, parsed, checks);
  if (!room) return engine_error::success();
  std::optional<std::filesystem::path> parsed_here;
  auto path = [&]() -> const std::filesystem::path& {
    if (parsed != nullptr) return *parsed;
    if (!parsed_here) parsed_here.emplace(text);
    return *parsed_here;
  };
  const std::filesystem::path& existing = *room->existing;
  if (auto below = restore_target::path_text::text_below(text, existing.native())) {
    // Each name below the existing folder ends a prefix of the plain path's text.
    size_t start = text.size() - below->size();
    const size_t existing_length = start - 1;
    if (checked != nullptr) {
      // The names down to the parent were checked with the parent, against the same limit.
      std::string_view parent = restore_target::path_text::parent_text(text);
      if (parent.size() > existing_length && parent.size() < text.size()) {
        auto known = checked->find(parent);
        if (known != checked->end() && known->second.existing_length == existing_length &&
            known->second.max == room->max) {
          start = parent.size() + 1;
        }
      }
    }
    while (start <= text.size()) {
      size_t end = std::min(text.find('/', start), text.size());
      uint64_t length = end - start;
      if (length > room->max) return name_too_long(text.substr(0, end), length, room->max);
      start = end + 1;
    }
    if (checked != nullptr) checked->insert_or_assign(text, CheckedFolder{existing_length, room->max});
  } else if (auto relative = restore_target::relative_below(path(), existing)) {
    std::filesystem::path named = existing;
    for (const auto& part : *relative) {
      named /= part;
      uint64_t length = part.native().size();
      if (length > room->max) return name_too_long(named.string(), length, room->max);
    }
  }
  if (staging <= room->max) return engine_error::success();
  uint64_t own = restore_target::path_text::is_plain_path_text(text) ? text.size() - std::min(text.size(), text.rfind('/') + 1)
                                                 : path().filename().native().size();
  return name_too_long(path().string(), own, 0);
}

engine_error::Result<void> check_name_length(const std::filesystem::path& path, size_t staging,
                                             NameChecks& checks) {
  return check_name_length(path.native(), &path, staging, checks, nullptr);
}

}  // namespace

engine_error::Result<void> check_target_name_lengths(
    const restore::FileJobList& jobs,
    const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string_view> texts;
  texts.reserve(folders.size());
  for (const auto& folder : folders) texts.push_back(folder.native());
  return check_target_name_lengths(jobs, texts);
}

engine_error::Result<void> check_target_name_lengths(
    const restore::FileJobList& jobs,
    const std::vector<std::string_view>& folders) {
  NameChecks checks;
  // Folders are checked on their texts, never all parsed: the folders of a deep chain, parsed,
  // would cost time and memory with the square of its depth.
  CheckedFolders checked;
  for (std::string_view folder : folders) QS_CHECK(check_name_length(folder, nullptr, 0, checks, &checked));
  const size_t staging = file_target::staging_name_overhead();
  // A file's folders and their name limit are those of every file beside it: each folder is
  // checked once, and then only each file's own name against the limit found for its folder.
  hashing::KeyedTextMap<std::optional<uint64_t>> folder_limits;
  for (const auto& job : jobs) {
    const std::string text = job.target_path.make_text();
    std::string_view folder = restore_target::path_text::is_plain_path_text(text) ? restore_target::path_text::parent_text(text) : std::string_view();
    if (folder.empty() || folder.size() >= text.size()) {
      QS_CHECK(check_name_length(std::filesystem::path(text), staging, checks));
      continue;
    }
    auto limit = folder_limits.find(folder);
    if (limit == folder_limits.end()) {
      std::filesystem::path folder_path(folder);
      QS_CHECK(check_name_length(folder_path, 0, checks));
      std::optional<NameRoom> room = name_room(folder_path, checks);
      limit = folder_limits.emplace(std::string(folder), room ? std::optional<uint64_t>(room->max) : std::nullopt)
                  .first;
    }
    if (!limit->second) continue;  // not measurable: the write reports what it finds
    const uint64_t max = *limit->second;
    const uint64_t own = text.size() - std::min(text.size(), text.rfind('/') + 1);
    if (own > max || staging > max) return name_too_long(text, own, own > max ? max : 0);
  }
  return engine_error::success();
}

EntryNameCheck::EntryNameCheck(std::filesystem::path target, std::optional<std::string> selection_base)
    : target_(std::move(target)), base_(std::move(selection_base)) {
  NameChecks checks;
  if (std::optional<NameRoom> room = name_room(target_, checks)) limit_ = room->max;
}

bool EntryNameCheck::passes(const records::repo_records::ManifestEntry& entry) {
  if (refused_) return false;
  if (!limit_ || entry.path.size() <= *limit_) return true;  // no name of it can be longer
  std::string_view path = entry.path;
  size_t start = 0;
  if (base_) {
    // Only the names beneath the base are created; an entry not beneath it is not restored.
    if (path == *base_) return true;
    if (!path.starts_with(*base_) || path.size() <= base_->size() || path[base_->size()] != '/') return true;
    start = base_->size() + 1;
  }
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end - start > *limit_) {
      refused_ = Refused{entry.source_root_id, std::string(path.substr(0, end)), end - start};
      return false;
    }
    start = end + 1;
  }
  return true;
}

engine_error::Result<void> EntryNameCheck::verdict(const restore_target::SourceRootFolderNames& names) const {
  if (!refused_) return engine_error::success();
  // Named as the restore would name its target, beneath its source root's folder where it has one.
  records::repo_records::ManifestEntry named;
  named.source_root_id = refused_->source_root_id;
  named.path = refused_->path;
  const paths::Placement placement{
      .to_original_location = false,
      .parent_folder_mode = base_ ? ParentFolderMode::selected_item_only : ParentFolderMode::full_hierarchy};
  std::optional<std::string> relative = paths::relative_target_path(names, named, base_, placement);
  std::string text = target_.native();
  if (!text.empty() && !text.ends_with('/')) text += '/';
  // An entry the restore would not place (no folder for its root) is named beneath the target.
  text += relative ? std::string_view(*relative)
                   : std::string_view(refused_->path).substr(base_ ? base_->size() + 1 : 0);
  return name_too_long(text, refused_->length, *limit_);
}

engine_error::Result<void> check_legacy_objects(const restore_reader::RestoreReader& repository,
                                                const restore::FileJobList& jobs) {
  store::ObjectStore objects = store::open_object_store(repository.path / "objects", repository.key_set);
  hashing::KeyedTextMap<uint64_t> verified;
  std::vector<uint8_t> buffer;
  for (const auto& job : jobs) {
    if (job.chunks) continue;
    std::string target = job.target_path.string();
    const std::string hash = job.hash.text();
    if (auto it = verified.find(hash); it != verified.end()) {
      if (it->second == job.size) continue;
      return engine_error::EngineError::message(
          util::fmt(msg::conflicting_sizes, hash, target, it->second, job.size));
    }
    auto reader = store::read_object(objects, hash);
    if (!reader.ok()) {
      if (store::contains_object(objects, hash)) {
        return engine_error::EngineError::message(
            util::fmt(msg::unreadable_legacy, hash, target, reader.error().to_string()));
      }
      return engine_error::EngineError::message(util::fmt(msg::missing_legacy, hash, target));
    }
    buffer.resize(k_legacy_read_block);
    hashing::Blake3Hasher hasher;
    uint64_t count = 0;
    while (true) {
      size_t n = QS_TRY(reader->read(buffer));
      if (n == 0) break;
      if (__builtin_add_overflow(count, static_cast<uint64_t>(n), &count)) {
        return engine_error::EngineError::message(std::string(msg::legacy_overflow));
      }
      hasher.update(std::span<const uint8_t>(buffer.data(), n));
    }
    std::string digest = hasher.finalize_hex();
    if (digest != hash || count != job.size) {
      return engine_error::EngineError::message(
          util::fmt(msg::corrupt_legacy, hash, target, job.size, hash, count, digest));
    }
    verified.emplace(hash, count);
  }
  return engine_error::success();
}

namespace {

// Every chunk of every job found in `map`, with the length the manifest declares.
engine_error::Result<void> check_job_chunks(const restore::FileJobList& jobs,
                                            const pack_index::BlobLocationMap& map) {
  for (const auto& job : jobs) {
    if (!job.chunks) continue;
    const restore_entries::JobChunkList& chunks = *job.chunks;
    for (size_t i = 0; i < chunks.size(); ++i) {
      pack_index::FoundLocation location = chunks.find_in(map, i);
      if (location == nullptr)
        return engine_error::EngineError::message(util::fmt(msg::lost_chunk, chunks[i].hash));
      if (chunks.len(i) != location->uncompressed_len) {
        return engine_error::EngineError::message(
            util::fmt(msg::chunk_length, chunks[i].hash, chunks.len(i), location->uncompressed_len));
      }
    }
  }
  return engine_error::success();
}

// Every chunk of every job resolved, with the length the manifest declares.
engine_error::Result<pack_index::BlobLocationMap> check_job_locations(
    const restore::FileJobList& jobs, const pack_index::WantedKeys& required,
    pack_index::BlobLocationMap map) {
  if (!snapshot_checks::locations_cover_hashes(required, map))
    return engine_error::EngineError::message(std::string(msg::unresolved));
  QS_CHECK(check_job_chunks(jobs, map));
  return map;
}

// Whether the jobs need every chunk the preview found and no other. Entries are marked by their
// number in the map, so a whole selection is proved without a set of every chunk's hash text,
// which would be the largest thing alive before the files are written.
bool jobs_need_exactly(const restore::FileJobList& jobs, const pack_index::BlobLocationMap& previewed) {
  std::vector<bool> needed(previewed.size());
  size_t distinct = 0;
  for (const auto& job : jobs) {
    if (!job.chunks) continue;
    const restore_entries::JobChunkList& chunks = *job.chunks;
    for (size_t i = 0; i < chunks.size(); ++i) {
      pack_index::FoundLocation location = chunks.find_in(previewed, i);
      if (location == nullptr || location.entry() >= needed.size()) return false;
      if (!needed[location.entry()]) {
        needed[location.entry()] = true;
        ++distinct;
      }
    }
  }
  return distinct == previewed.size();
}

}  // namespace

engine_error::Result<pack_index::BlobLocationMap> resolve_chunks_to_packs(
    const restore_reader::RestoreReader& repository,
    const restore::FileJobList& jobs, blob_lookup::IndexDatabase database) {
  const pack_index::WantedKeys required = snapshot_checks::distinct_job_chunk_hashes(jobs);
  blob_lookup::ChunkLocations found = QS_TRY(lookup_required_blobs(repository, required, database));
  return check_job_locations(jobs, required, std::move(found.map));
}

engine_error::Result<pack_index::BlobLocationMap> resolve_chunks_from_preview(
    const restore_reader::RestoreReader& repository,
    const restore::FileJobList& jobs, pack_index::BlobLocationMap previewed) {
  if (jobs_need_exactly(jobs, previewed)) {  // a whole selection
    store::RepositoryStore store = restore_reader::open_repository_store(repository);
    bool present = QS_TRY(blob_lookup::check_packs_exist(store, previewed));
    if (!present) {
      if (!previewed.empty()) return engine_error::EngineError::message(std::string(msg::unresolved));
      previewed = pack_index::BlobLocationMap{};
    }
    QS_CHECK(check_job_chunks(jobs, previewed));
    return previewed;
  }
  const pack_index::WantedKeys required = snapshot_checks::distinct_job_chunk_hashes(jobs);
  pack_index::BlobLocationMap map;
  if (previewed.size() == required.size() && snapshot_checks::locations_cover_hashes(required, previewed)) {
    map = std::move(previewed);  // the jobs need every chunk the preview found (a whole selection)
  } else {
    auto take = [&](std::string_view hash) {
      if (pack_index::FoundLocation location = previewed.find(hash))
        map.insert_if_absent(hash, *location);
    };
    map.reserve_more(required.size());
    required.for_each_text(take);
  }
  store::RepositoryStore store = restore_reader::open_repository_store(repository);
  bool present = QS_TRY(blob_lookup::check_packs_exist(store, map));
  if (!present) map = pack_index::BlobLocationMap{};
  return check_job_locations(jobs, required, std::move(map));
}

engine_error::Result<blob_lookup::ChunkLocations> lookup_required_blobs(
    const restore_reader::RestoreReader& repository, const pack_index::WantedKeys& required,
    blob_lookup::IndexDatabase database) {
  store::RepositoryStore store = restore_reader::open_repository_store(repository);
  blob_lookup::ChunkLocations found = QS_TRY(blob_lookup::resolve_chunk_locations(store, required, database));
  bool present = QS_TRY(blob_lookup::check_packs_exist(store, found.map));
  if (!present) found.map = pack_index::BlobLocationMap{};
  return found;
}

engine_error::Result<blob_lookup::ChunkLocations> check_preview_chunks(
    const restore_reader::RestoreReader& repository,
    const std::vector<const records::repo_records::ManifestEntry*>& entries) {
  return lookup_required_blobs(repository, snapshot_checks::distinct_entry_chunk_hashes(entries), std::nullopt);
}

engine_error::Result<blob_lookup::ChunkLocations> check_preview_chunks(
    const restore_reader::RestoreReader& repository, const restore_entries::SnapshotEntries& entries,
    const restore_entries::EntryIndices& indices) {
  blob_lookup::ChunkLocations found;
  {
    const pack_index::WantedKeys required = entries.wanted_chunk_keys(indices);
    found = QS_TRY(lookup_required_blobs(repository, required, std::nullopt));
  }
  // The map lives until the last file is written: it need not hold a second copy of every hash.
  if (!found.map.empty()) entries.lend_chunk_keys(found.map, indices);
  return found;
}

}  // namespace qs::restore::preflight
