/*
 * Loads locations from one shard into the caller's map along two paths. The whole-map path decodes
 * and checks a record before adding its blobs; the wanted path has the streaming scanner feed a
 * sink, which filters by hash, checks ranges and may then ask whether the pack is present. The
 * map's own contents decide when the wanted scan stops.
 */
#include "pack_index/record_load.h"

#include <optional>

#include "json/record.h"
#include "pack_index/record_scan.h"

namespace qs::pack_index::record_load {
namespace {

// The wanted blobs of a record into the map. Where the set holds its keys by reference, the map
// reads a found key through the same reference rather than keep a copy. With a presence, only
// locations in present packs are kept; the question's error is kept whole in `failure`, since the
// reader can only tell it as a fault of the document.
struct WantedSink {
  const WantedKeys& wanted;
  BlobLocationMap& map;
  PackPresence* presence = nullptr;
  std::optional<engine_error::EngineError> failure{};

  // The size test works only if the map holds nothing but wanted hashes: a foreign entry would end
  // the scan with a hash still unplaced.
  bool done() const { return map.size() >= wanted.size(); }
  bool excluded(std::string_view) const { return false; }
  engine_error::Result<void> on_blob(const records::repo_records::RequiredBlobRef& b,
                                     const std::shared_ptr<const std::string>& pack_id) {
    std::string_view hash = b.hash.view();
    const WantedKeys::Found found = wanted.find(hash);
    if (!found.found) return engine_error::success();
    // Runs ahead of the duplicate and presence tests, so bad ranges on a wanted hash fail the read
    // even where the location would be dropped.
    QS_CHECK(check_blob_location(hash, b.offset, b.len, b.uncompressed_len, b.compression, b.frame_file_offset,
                                 b.frame_len));
    if (presence != nullptr) {
      if (map.find(hash)) return engine_error::success();
      auto present = presence->present(pack_id);
      if (!present.ok()) {
        failure = present.error();
        return std::move(present).take_error();
      }
      if (!*present) return engine_error::success();
    }
    const BlobLocation location{pack_id,      b.offset,    b.len, b.uncompressed_len, b.frame_file_offset,
                                b.frame_len, b.compression};
    if (found.referred) {
      map.insert_referred_if_absent(*wanted.source(), found.reference, location);
    } else {
      map.insert_if_absent(hash, location);
    }
    return engine_error::success();
  }
};

}  // namespace

engine_error::Result<void> load_all_locations(json::Reader& r, BlobLocationMap& map) {
  return detail::scan_record_array(r, [&](json::Reader& reader) {
    records::repo_records::PackIndexRecord record;
    if (!json::Codec<records::repo_records::PackIndexRecord>::read(reader, record)) return false;
    auto checked = check_pack_index_record(record);
    if (!checked.ok()) return detail::fail_with(reader, checked.error());
    // Moved out only after the check, which still reads it; the record's locations then share this
    // one string.
    auto pack_id = std::make_shared<const std::string>(std::move(record.pack_id));
    map.reserve_more(record.blobs.size());
    for (const auto& b : record.blobs) {
      map.insert_if_absent(b.hash, BlobLocation{pack_id, b.offset, b.len, b.uncompressed_len, b.frame_file_offset,
                                                b.frame_len, b.compression});
    }
    return true;
  });
}

engine_error::Result<void> load_wanted_locations(json::Reader& r, const WantedKeys& wanted,
                                                 BlobLocationMap& map) {
  WantedSink sink{wanted, map};
  return detail::scan_shard(r, sink);
}

engine_error::Result<void> load_present_locations(json::Reader& r, const WantedKeys& wanted,
                                                  PackPresence& presence, BlobLocationMap& map) {
  WantedSink sink{wanted, map, &presence};
  auto scanned = detail::scan_shard(r, sink);
  // Must come before scanned, which holds the reader's version of the same error: the shard walk
  // in resolve.cpp takes a Json error for a damaged shard.
  if (sink.failure) return std::move(*sink.failure);
  return scanned;
}

engine_error::Result<bool> PackPresence::present(const std::shared_ptr<const std::string>& pack_id) {
  // Compares pointers, not text, so another record naming the same pack goes on to known_. pack_id
  // must not be null: it would equal the initial last_ and answer false.
  if (pack_id == last_) return last_present_;
  auto known = known_.find(*pack_id);
  bool present = false;
  if (known != known_.end()) {
    present = known->second;
  } else {
    // A failed question returns here before anything is remembered, so a later call asks again.
    present = QS_TRY(ask_(*pack_id));
    known_.emplace(*pack_id, present);
  }
  last_ = pack_id;
  last_present_ = present;
  return present;
}

}  // namespace qs::pack_index::record_load
