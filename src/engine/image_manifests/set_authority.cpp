/*
 * Walks the sets in order and stops at the first failure, so the error returned depends on the
 * order of sets and records. Each set passes through two stages: its ids and sequences are claimed
 * in tables shared by the whole repository, then each backup's dependency list is followed through
 * a map built for that set alone. A dependency that lives in another set is therefore reported as
 * missing. The second stage relies on the first, since the map can hold one record per id only
 * after duplicates have been refused.
 */
#include "image_manifests/set_authority.h"

#include <unordered_map>

#include "hashing/keyed_int.h"
#include "hashing/keyed_text.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_ids.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_manifests::set_authority {

namespace {

namespace msg {
constexpr const char* duplicate_set = "image repository contains duplicate or case-colliding set id {}";
constexpr const char* duplicate_sequence = "image repository assigns sequence {} to more than one backup record";
constexpr const char* duplicate_record = "image repository assigns backup record id {} to more than one image set";
constexpr const char* duplicate_capture =
    "image repository assigns capture manifest {} to more than one backup record";
constexpr const char* unbound_sequence = "image record {} does not bind its sequence";
constexpr const char* missing_dependency = "image backup {} requires missing dependency {}";
constexpr const char* incomplete_dependency = "image backup {} requires incomplete dependency {}";
constexpr const char* non_monotonic = "image backup {} has non-monotonic dependency sequence {} for {}";
constexpr const char* prefix = "image dependency {} does not bind the required chain prefix for {}";
}  // namespace msg

using records::image_records::ImageBackupRecord;
using util::text::ascii_lower;

engine_error::Result<void> refuse(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// Applies to the chain checks only: a skipped record has already claimed its ids and sequence. An
// empty identity excuses a full backup alone; a complete backup of another kind with an empty
// identity still goes on to check_bound.
bool skipped(const ImageBackupRecord& record) {
  return !record.complete || (record.kind == records::image_records::ImageBackupKind::full &&
                              dependencies::is_empty_identity(record.dependency));
}

engine_error::Result<void> check_bound(const ImageBackupRecord& record) {
  if (record.sequence != record.dependency.sequence)
    return refuse(util::fmt(msg::unbound_sequence, record.id));
  return dependencies::validate_dependency_identity(record.id, record.kind, record.dependency);
}

}  // namespace

engine_error::Result<void> check_set_authority(
    const std::vector<records::image_records::ImageSetManifest>& sets) {
  size_t records = 0;
  // Counting first lets the repository-wide tables be sized once, before any insertion.
  for (const auto& set : sets) records += set.backups.size();
  hashing::KeyedTextSet set_ids;
  hashing::KeyedTextSet record_ids;
  hashing::KeyedTextSet capture_ids;
  hashing::KeyedIntSet<uint64_t> sequences;
  set_ids.reserve(sets.size());
  record_ids.reserve(records);
  capture_ids.reserve(records);
  sequences.reserve(records);

  for (const auto& set : sets) {
    // The folded form is what gets claimed, so "Daily" and "daily" collide, while the message
    // shows the id as it was written.
    if (!set_ids.insert(ascii_lower(set.set_id)).second)
      return refuse(util::fmt(msg::duplicate_set, set.set_id));
    for (const auto& record : set.backups) {
      if (!sequences.insert(record.sequence).second)
        return refuse(util::fmt(msg::duplicate_sequence, record.sequence));
      if (!record_ids.insert(ascii_lower(record.id)).second)
        return refuse(util::fmt(msg::duplicate_record, record.id));
      // The capture id is optional, and records without one claim nothing, so they cannot collide
      // with each other.
      if (record.capture_manifest_id && !capture_ids.insert(ascii_lower(*record.capture_manifest_id)).second) {
        return refuse(util::fmt(msg::duplicate_capture, *record.capture_manifest_id));
      }
    }
    hashing::KeyedTextMap<const ImageBackupRecord*> by_id;
    by_id.reserve(set.backups.size());
    // The map points into set.backups, which stays unchanged for the whole call. An emplace would
    // silently keep the first of two equal ids, but the claims above have already refused that
    // case.
    for (const auto& record : set.backups) by_id.emplace(ascii_lower(record.id), &record);
    // A record's own binding is asked again by every backup that depends on it; the answer is
    // its own, so it is worked out once.
    std::unordered_map<const ImageBackupRecord*, engine_error::Result<void>> bindings;
    bindings.reserve(set.backups.size());
    // Keyed by the record's address, so the argument must be an element of set.backups and not a
    // copy. Failures are remembered as well as successes.
    auto check_bound_once = [&bindings](const ImageBackupRecord& record) {
      auto found = bindings.find(&record);
      if (found == bindings.end()) found = bindings.emplace(&record, check_bound(record)).first;
      return found->second;
    };

    // Whether a dependency's own list is the list of the dependency in front of it followed by
    // that one's id. Met at entry i of a list whose entries before i passed, the dependency in
    // front is the record its own list names last, so the answer is the dependency's alone and
    // is worked out once; comparing whole prefixes at every entry of every list would cost the
    // cube of a chain's length.
    std::unordered_map<const ImageBackupRecord*, bool> extends_front;
    extends_front.reserve(set.backups.size());
    auto binds_prefix = [&extends_front](const ImageBackupRecord& dependency, const ImageBackupRecord* front,
                                         const std::vector<std::string>& required, size_t i) {
      const auto& prefix = dependency.dependency.required_base_ids;
      if (prefix.size() != i) return false;
      // The first entry must have an empty list of its own. Returning here also keeps the code
      // below from calling back() on an empty list or using `front`, which is still null.
      if (i == 0) return true;
      // For required ids [A, B, C], entry C is met at i = 2: its list must have two ids, end in B,
      // and equal B's list [A] before that. This comparison is exact, unlike the folded lookup in
      // by_id, so lists that spell an id in different case do not match.
      if (prefix.back() != required[i - 1]) return false;
      auto found = extends_front.find(&dependency);
      if (found == extends_front.end()) {
        // `front` passed at entry i - 1, so its list has i - 1 ids.
        const auto& front_list = front->dependency.required_base_ids;
        found = extends_front.emplace(&dependency, std::equal(prefix.begin(), prefix.end() - 1, front_list.begin(),
                                                              front_list.end()))
                    .first;
      }
      return found->second;
    };

    for (const auto& record : set.backups) {
      if (skipped(record)) continue;
      QS_CHECK(check_bound_once(record));
      const auto& required = record.dependency.required_base_ids;
      // Starting at 0 with a strict comparison means a dependency with sequence 0 is refused. For
      // a record with sequence 9, dependencies 3 then 7 pass, while 7 then 3 fails at the second.
      uint64_t previous = 0;
      const ImageBackupRecord* front = nullptr;
      for (size_t i = 0; i < required.size(); ++i) {
        const std::string& entry = required[i];
        auto found = by_id.find(ascii_lower(entry));
        if (found == by_id.end()) return refuse(util::fmt(msg::missing_dependency, record.id, entry));
        const ImageBackupRecord& dependency = *found->second;
        if (!dependency.complete)
          return refuse(util::fmt(msg::incomplete_dependency, record.id, entry));
        // The skip rule is not applied to a dependency, so a full backup with an empty identity
        // still has its binding checked once another backup names it.
        QS_CHECK(check_bound_once(dependency));
        if (dependency.sequence <= previous || dependency.sequence >= record.sequence) {
          return refuse(util::fmt(msg::non_monotonic, record.id, dependency.sequence, entry));
        }
        if (!binds_prefix(dependency, front, required, i)) return refuse(util::fmt(msg::prefix, entry, record.id));
        previous = dependency.sequence;
        // Advanced only after the entry has passed every check, which is what lets binds_prefix
        // trust the length of front's list.
        front = &dependency;
      }
    }
  }
  return engine_error::success();
}

}  // namespace qs::image_manifests::set_authority
