/*
 * Checks what a backup says it depends on, turns that into an ordered list of captures and merges
 * the list into one capture. Resolving goes from chain_ids, which fixes the order, through
 * link_record, the loader and check_link for one link at a time, to check_chain_kinds over the
 * whole; extending reuses the same helpers for the last two links. Merging is a separate later
 * step that reads the chain through raw pointers, so the captures must outlive it. Failures come
 * back as engine errors, and a failed check ends the work at once.
 */
#include "image_manifests/dependencies/dependencies.h"

#include <algorithm>
#include <map>
#include <string>

#include "hashing/keyed_int.h"
#include "hashing/keyed_text.h"
#include "image_manifests/image_ids.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_manifests::dependencies {

namespace {

using records::image_records::ImageBlockRef;
using records::image_records::ImagePartitionCapture;

namespace msg {
constexpr const char* no_sequence = "image backup {} has no authoritative sequence";
constexpr const char* cyclic = "image backup {} has a cyclic or duplicate dependency {}";
constexpr const char* no_parent = "image backup {} has no parent identity";
constexpr const char* no_base = "image backup {} has no full-base identity";
constexpr const char* differential_depth = "differential image {} must depend only on its full image";
constexpr const char* unbound_list = "image backup {} dependency list does not bind its base and parent";
constexpr const char* full_depends = "full image {} must not depend on another image";
constexpr const char* missing_record = "image set {} is missing required backup {}";
constexpr const char* record_unbound = "image record {} does not bind capture manifest {}";
constexpr const char* record_totals = "image record {} does not match its capture set, kind, or totals";
constexpr const char* record_identity = "image record {} does not match its capture dependency identity";
constexpr const char* chain_cycle = "image restore chain for {} contains a cycle or duplicate id {}";
constexpr const char* incomplete = "image dependency {} is not a completed backup";
constexpr const char* prefix = "image dependency {} does not bind the required chain prefix";
constexpr const char* non_monotonic = "image dependency {} has non-monotonic sequence {}";
constexpr const char* empty_chain = "image restore chain is empty";
constexpr const char* chain_start = "image restore chain must start with full image {}";
constexpr const char* two_differentials = "image restore chain contains more than one differential image";
constexpr const char* unexpected_full = "image restore chain contains unexpected full image {}";
constexpr const char* compose_start = "image restore chain must start with a full image, not {}";
constexpr const char* lost_partition = "image restore chain lost partition metadata for {}";
}  // namespace msg

engine_error::Result<void> refuse(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// The block's end, held at the largest value instead of wrapping.
uint64_t block_end(const ImageBlockRef& block) {
  // Saturating matters to the range tests in compose_restore_chain. With offset UINT64_MAX - 10
  // and size 20 a plain sum would wrap to 9 and seem to fit nearly any partition; UINT64_MAX fits
  // none smaller than itself.
  uint64_t end = 0;
  if (__builtin_add_overflow(block.offset_bytes, block.size_bytes, &end)) return UINT64_MAX;
  return end;
}

}  // namespace

bool is_empty_identity(const ImageDependencyIdentity& identity) { return !identity.is_recorded(); }

// Checks one identity on its own, without the set or other captures: first the sequence, then the
// ids, then the shape the kind demands. Whether the named backups exist and agree is left to the
// chain functions.
engine_error::Result<void> validate_dependency_identity(std::string_view backup_id,
                                                        ImageBackupKind kind,
                                                        const ImageDependencyIdentity& identity) {
  // Sequence 0 is refused for a full image too, so callers that accept a full image without a
  // recorded identity must let it through before calling this.
  if (identity.sequence == 0) return refuse(util::fmt(msg::no_sequence, backup_id));
  hashing::KeyedTextSet seen;
  seen.reserve(identity.required_base_ids.size());
  for (const auto& id : identity.required_base_ids) {
    QS_CHECK(image_manifests::check_image_id(id));
    // Ids are compared in lower case, so two that differ only in letter case count as one backup
    // listed twice.
    std::string folded = util::text::ascii_lower(id);
    if (id == backup_id || !seen.insert(std::move(folded)).second)
      return refuse(util::fmt(msg::cyclic, backup_id, id));
  }
  const auto& list = identity.required_base_ids;
  // A full image stands alone: a parent, a base or a single required id is enough to refuse it.
  if (kind == ImageBackupKind::full) {
    if (identity.parent_id || identity.base_full_id || !list.empty())
      return refuse(util::fmt(msg::full_depends, backup_id));
    return engine_error::success();
  }
  if (!identity.parent_id) return refuse(util::fmt(msg::no_parent, backup_id));
  if (!identity.base_full_id) return refuse(util::fmt(msg::no_base, backup_id));
  // The list runs from the full image to the direct parent. For [F, A, B] the base must be F and
  // the parent B; for [F] front and back are the same element, so both must be F. The empty test
  // comes first because front and back need an element.
  if (!list.empty() && list.front() == *identity.base_full_id && list.back() == *identity.parent_id) {
    // With one id allowed, and base and parent both bound to it, a differential can only build
    // directly on its full image.
    if (kind == ImageBackupKind::differential && list.size() > 1)
      return refuse(util::fmt(msg::differential_depth, backup_id));
    return engine_error::success();
  }
  return refuse(util::fmt(msg::unbound_list, backup_id));
}

engine_error::Result<void> validate_manifest_dependency(const ImageCaptureManifest& manifest) {
  // Without this early exit a full image that records no identity would fail on its sequence of 0.
  if (manifest.kind == ImageBackupKind::full && is_empty_identity(manifest.dependency))
    return engine_error::success();
  return validate_dependency_identity(manifest.backup_id, manifest.kind, manifest.dependency);
}

// The result points into set.backups, so the set must stay alive and unchanged while the record is
// used.
engine_error::Result<const ImageBackupRecord*> find_set_record(const ImageSetManifest& set,
                                                               std::string_view id) {
  for (const auto& record : set.backups) {
    if (record.id == id || (record.capture_manifest_id && *record.capture_manifest_id == id)) return &record;
  }
  return engine_error::EngineError::message(util::fmt(msg::missing_record, set.set_id, id));
}

engine_error::Result<void> check_record_binds_manifest(const ImageBackupRecord& record,
                                                       const ImageCaptureManifest& manifest) {
  // A record can be found by its capture manifest id alone, so its own id is tested here as well:
  // both must name this capture. A record without a capture manifest id needs only the first
  // match.
  if (record.id != manifest.backup_id ||
      (record.capture_manifest_id && *record.capture_manifest_id != manifest.backup_id)) {
    return refuse(util::fmt(msg::record_unbound, record.id, manifest.backup_id));
  }
  if (record.set_id != manifest.set_id || record.kind != manifest.kind || record.total_bytes != manifest.total_bytes ||
      record.block_count != manifest.block_count || record.object_count != manifest.object_count) {
    return refuse(util::fmt(msg::record_totals, record.id));
  }
  // Both sides must be empty for this exit. If only one carries an identity, the comparison below
  // refuses the pair.
  if (record.kind == ImageBackupKind::full && is_empty_identity(record.dependency) &&
      is_empty_identity(manifest.dependency)) {
    return engine_error::success();
  }
  // The record holds its sequence twice, directly and inside its identity, and the two must agree.
  if (record.sequence != record.dependency.sequence || record.dependency != manifest.dependency) {
    return refuse(util::fmt(msg::record_identity, record.id));
  }
  // The identities are equal by now, so validating the record's copy covers the manifest's as
  // well.
  return validate_dependency_identity(record.id, record.kind, record.dependency);
}

namespace {

// The checks before any link: the target's record binds it, and the ids of its chain (its
// required ids, then itself) are image ids naming no backup twice. Nothing when the chain is the
// target alone: a full image without a recorded identity.
engine_error::Result<std::optional<std::vector<std::string>>> chain_ids(const ImageSetManifest& set,
                                                                        const ImageCaptureManifest& target) {
  const ImageBackupRecord* target_record = QS_TRY(find_set_record(set, target.backup_id));
  QS_CHECK(check_record_binds_manifest(*target_record, target));
  if (target.kind == ImageBackupKind::full && is_empty_identity(target.dependency))
    return std::optional<std::vector<std::string>>();
  // Required ids [F, A] and target B give [F, A, B]. An id's index is therefore also the number of
  // links in front of it, which check_link relies on.
  std::vector<std::string> ids = target.dependency.required_base_ids;
  ids.push_back(target.backup_id);
  hashing::KeyedTextSet visited;
  visited.reserve(ids.size());
  for (const auto& id : ids) {
    QS_CHECK(image_manifests::check_image_id(id));
    // The target's own id goes through the same set, so a required id that equals it apart from
    // letter case is caught too.
    if (!visited.insert(util::text::ascii_lower(id)).second) {
      return engine_error::EngineError::message(util::fmt(msg::chain_cycle, target.backup_id, id));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// The record of link `id`, which must be complete.
engine_error::Result<const ImageBackupRecord*> link_record(const ImageSetManifest& set, const std::string& id) {
  const ImageBackupRecord* record = QS_TRY(find_set_record(set, id));
  if (!record->complete) return engine_error::EngineError::message(util::fmt(msg::incomplete, id));
  return record;
}

// The checks of link `i` of the chain `ids` with its record and capture; `previous_sequence` is
// the sequence of the link before it, and becomes this link's.
engine_error::Result<void> check_link(const ImageBackupRecord& record, const ImageCaptureManifest& manifest,
                                      const std::vector<std::string>& ids, size_t i, uint64_t& previous_sequence) {
  QS_CHECK(check_record_binds_manifest(record, manifest));
  const auto& required = manifest.dependency.required_base_ids;
  // Each link must require exactly the links before it. In [F, A, B], F must require nothing, A
  // just [F] and B [F, A]. The size test runs first and keeps std::equal within ids.
  if (required.size() != i || !std::equal(required.begin(), required.end(), ids.begin())) {
    return engine_error::EngineError::message(util::fmt(msg::prefix, ids[i]));
  }
  // Sequences must strictly rise: 3, 5, 5 is refused at the third link. Since the count starts at
  // 0, a first link with sequence 0 is refused as well.
  if (manifest.dependency.sequence <= previous_sequence) {
    return engine_error::EngineError::message(
        util::fmt(msg::non_monotonic, ids[i], manifest.dependency.sequence));
  }
  previous_sequence = manifest.dependency.sequence;
  return engine_error::success();
}

}  // namespace

engine_error::Result<RestoreChain> resolve_dependency_chain(const CaptureLoader& load,
                                                            const ImageSetManifest& set,
                                                            const ImageCaptureManifest& target) {
  std::optional<std::vector<std::string>> ids = QS_TRY(chain_ids(set, target));
  // The chain holds the address of the caller's target, here and below, so the target must not be
  // a temporary.
  if (!ids) return RestoreChain{&target};

  RestoreChain chain;
  chain.reserve(ids->size());
  uint64_t previous_sequence = 0;
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    const ImageBackupRecord* record = QS_TRY(link_record(set, id));
    // The target is used as handed in and never loaded; only its dependencies go through the
    // loader.
    const ImageCaptureManifest* manifest = id == target.backup_id ? &target : QS_TRY(load(id));
    QS_CHECK(check_link(*record, *manifest, *ids, i, previous_sequence));
    chain.push_back(manifest);
  }
  QS_CHECK(check_chain_kinds(chain));
  return chain;
}

// There are two levels of outcome. An empty optional means the old chain cannot be reused and says
// nothing about the target's validity; an error inside the optional is a real refusal of the
// target. Callers must keep the two apart.
std::optional<engine_error::Result<RestoreChain>> extend_dependency_chain(const CaptureLoader& load,
                                                                          const ImageSetManifest& set,
                                                                          RestoreChain chain,
                                                                          const ImageCaptureManifest& target) {
  const std::vector<std::string>& required = target.dependency.required_base_ids;
  const size_t n = chain.size();
  if (n == 0 || required.size() != n) return std::nullopt;
  const ImageCaptureManifest* last = chain.back();
  // Such a chain is its full image alone, whose links were never checked.
  if (last->kind == ImageBackupKind::full && is_empty_identity(last->dependency)) return std::nullopt;
  for (size_t j = 0; j < n; ++j) {
    // Position matters, not just membership: chain [F, A] serves a target requiring [F, A], but
    // not one requiring [F, B].
    if (chain[j]->backup_id != required[j]) return std::nullopt;
  }

  // QS_TRY and QS_CHECK return from the function around them, so the work sits in a lambda whose
  // result is an error or a chain. This flag marks the third outcome, falling back to a full
  // resolve; the chain returned with it is thrown away. An error leaves the flag true and so
  // reaches the caller.
  bool extends = true;
  engine_error::Result<RestoreChain> extended = [&]() -> engine_error::Result<RestoreChain> {
    const std::optional<std::vector<std::string>> ids = QS_TRY(chain_ids(set, target));
    if (!ids) {
      extends = false;
      return chain;
    }
    // Links 0 to n-2 are the chain's own, with the same links in front of them: they passed. Link
    // n-1 was the chain's target; now it is loaded like any dependency and checked again.
    uint64_t previous_sequence = n >= 2 ? chain[n - 2]->dependency.sequence : 0;
    const ImageBackupRecord* record = QS_TRY(link_record(set, (*ids)[n - 1]));
    const ImageCaptureManifest* manifest = QS_TRY(load((*ids)[n - 1]));
    // This compares addresses, not contents. Another object for the same id would leave the chain
    // pointing at a capture the loader no longer gives out.
    if (manifest != last) {
      extends = false;
      return chain;
    }
    // This call also moves previous_sequence on to the old target, which the check of the new link
    // needs. With F, A and target B at sequences 1, 2 and 3, it starts at 1, A passes and sets 2,
    // and B is then compared with 2.
    QS_CHECK(check_link(*record, *manifest, *ids, n - 1, previous_sequence));
    record = QS_TRY(link_record(set, (*ids)[n]));
    QS_CHECK(check_link(*record, target, *ids, n, previous_sequence));
    chain.push_back(&target);
    QS_CHECK(check_chain_kinds(chain));
    return chain;
  }();
  if (!extends) return std::nullopt;
  return extended;
}

// Looks at kinds only: one full image in front, then incrementals and at most one differential.
// [F, D, I] passes and [F, D, D] does not. That a differential directly follows the full image
// comes from the identity and link checks, not from here.
engine_error::Result<void> check_chain_kinds(const RestoreChain& chain) {
  if (chain.empty()) return refuse(msg::empty_chain);
  if (chain.front()->kind != ImageBackupKind::full)
    return refuse(util::fmt(msg::chain_start, chain.front()->backup_id));
  bool differential = false;
  for (size_t i = 1; i < chain.size(); ++i) {
    switch (chain[i]->kind) {
      case ImageBackupKind::differential:
        if (differential) return refuse(msg::two_differentials);
        differential = true;
        break;
      case ImageBackupKind::full:
        return refuse(util::fmt(msg::unexpected_full, chain[i]->backup_id));
      case ImageBackupKind::incremental:
        break;
    }
  }
  return engine_error::success();
}

engine_error::Result<ImageCaptureManifest> compose_restore_chain(const RestoreChain& chain) {
  if (chain.empty()) return engine_error::EngineError::message(msg::empty_chain);
  if (chain.front()->kind != ImageBackupKind::full) {
    return engine_error::EngineError::message(util::fmt(
        msg::compose_start, records::image_records::image_backup_kind_name(chain.front()->kind)));
  }
  // Keeps partition ids in the order they first appear, which becomes the order of the composed
  // partitions; the maps below are used for lookup.
  std::vector<std::string> order;
  hashing::KeyedTextMap<const ImagePartitionCapture*> latest;
  hashing::KeyedTextMap<hashing::KeyedIntMap<uint64_t, ImageBlockRef>> block_maps;
  // Partitions for which some capture held a block ending past that capture's own size. An id
  // stays here once added.
  hashing::KeyedTextSet overhanging;
  latest.reserve(chain.front()->partitions.size());
  block_maps.reserve(chain.front()->partitions.size());

  for (const ImageCaptureManifest* manifest : chain) {
    for (const auto& capture : manifest->partitions) {
      const std::string& id = capture.partition_id;
      // Read before this capture's blocks are added, since the loop below may insert the id.
      const bool was_overhanging = overhanging.contains(id);
      bool met_before = false;
      uint64_t previous_size = 0;
      auto found = latest.find(id);
      if (found == latest.end()) {
        order.push_back(id);
        latest.emplace(id, &capture);
      } else {
        met_before = true;
        // The older size must be taken before the pointer is replaced, or the shrink test would
        // compare the capture with itself.
        previous_size = found->second->size_bytes;
        found->second = &capture;
      }
      auto [blocks, created] = block_maps.try_emplace(id);
      if (created) blocks->second.reserve(capture.blocks.size());
      // Drops older blocks that no longer fit. Doing this per capture matters when a partition
      // shrinks and grows again: with sizes 100, 60, 100, a block at 80 to 90 goes at the second
      // capture and must not return at the third. If the partition has not shrunk and never had an
      // overhanging block, the stored blocks already fit and the sweep is skipped.
      if (was_overhanging || (met_before && capture.size_bytes < previous_size)) {
        std::erase_if(blocks->second, [&](const auto& item) { return block_end(item.second) > capture.size_bytes; });
      }
      for (const auto& block : capture.blocks) {
        if (block_end(block) > capture.size_bytes) overhanging.insert(id);
        // A later capture wins for the same ordinal: if the full image and an incremental both
        // hold block 7, the incremental's is kept.
        blocks->second.insert_or_assign(block.ordinal, block);
      }
    }
  }

  // Descriptive fields come from the last capture alone. Totals and counts are not copied but
  // worked out below from the merged partitions.
  const ImageCaptureManifest& last = *chain.back();
  ImageCaptureManifest composed;
  composed.version = last.version;
  composed.backup_id = last.backup_id;
  composed.set_id = last.set_id;
  composed.kind = last.kind;
  composed.dependency = last.dependency;
  composed.created_at = last.created_at;
  composed.source_platform = last.source_platform;
  composed.disks = last.disks;
  composed.excluded_ranges = last.excluded_ranges;
  composed.consistency = last.consistency;
  composed.change_tracking = last.change_tracking;
  hashing::KeyedTextViewSet hashes;
  // A partition missing from the last capture is still composed, from the newest capture that had
  // it.
  for (const auto& id : order) {
    auto found = latest.find(id);
    // The order list and the map are filled together, so this refusal guards that pairing against
    // later changes.
    if (found == latest.end() || found->second == nullptr)
      return engine_error::EngineError::message(util::fmt(msg::lost_partition, id));
    const ImagePartitionCapture& capture = *found->second;
    ImagePartitionCapture partition;
    partition.partition_id = capture.partition_id;
    partition.disk_id = capture.disk_id;
    partition.volume = capture.volume;
    partition.role = capture.role;
    partition.size_bytes = capture.size_bytes;
    partition.block_size_bytes = capture.block_size_bytes;
    for (const auto& [ordinal, block] : block_maps[id]) {
      // The sweep runs before a capture's own blocks are added, so overhanging blocks from the
      // newest capture are still stored and are filtered out here.
      if (block_end(block) <= capture.size_bytes) partition.blocks.push_back(block);
    }
    // The block map promises no order, so blocks are sorted by ordinal. Ordinals are map keys and
    // thus unique, which makes the result the same on each run.
    std::sort(partition.blocks.begin(), partition.blocks.end(),
              [](const ImageBlockRef& a, const ImageBlockRef& b) { return a.ordinal < b.ordinal; });
    composed.partitions.push_back(std::move(partition));
  }
  for (const auto& partition : composed.partitions) {
    // Adds partition sizes, not the bytes of stored blocks, and stays at UINT64_MAX instead of
    // wrapping.
    composed.total_bytes = composed.total_bytes > UINT64_MAX - partition.size_bytes
                               ? UINT64_MAX
                               : composed.total_bytes + partition.size_bytes;
    composed.block_count += partition.blocks.size();
    for (const auto& block : partition.blocks) hashes.insert(block.hash);
  }
  // Counts distinct hashes, so blocks with equal content hashes count once: hashes h1, h1, h2 give
  // a block count of 3 and an object count of 2.
  composed.object_count = hashes.size();
  return composed;
}

}  // namespace qs::image_manifests::dependencies
