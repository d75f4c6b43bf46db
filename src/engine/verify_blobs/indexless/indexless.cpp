/*
 * Checks referenced blobs by opening the stored packs themselves and, along the way, rebuilds
 * where those blobs lie. Each worker step takes one pack name, runs the identity rule, opens the
 * pack in whichever format works and turns it into a self-contained result, while all steps draw
 * on one byte budget. After the pass has joined, the calling thread folds the results together;
 * only then can it tell which referenced ids no pack held. A failure on one pack becomes a result
 * of its own and does not stop the others.
 */
#include "verify_blobs/indexless/indexless.h"

#include <memory>
#include <optional>

#include "pack/any_format.h"
#include "pack/pack.h"
#include "pack/pack_v3.h"
#include "util/format.h"

namespace qs::verify_blobs::indexless {

namespace {

// The skeleton of the check of a pack of either format: each referenced id the pack holds counts
// once, at its first entry; its location (`location_of`, without the pack id) is kept for the
// file-content check, and `prove(entry, index)` reads its bytes and answers what is wrong with them
// (nothing: the blob is verified).
template <class Entries, class LocationOf, class Prove>
IndexlessPackResult check_pack_entries(std::string_view name, const verify_blobs::IdSet& referenced,
                                       const Entries& entries, LocationOf location_of, Prove prove) {
  IndexlessPackResult out;
  out.pack = std::string(name);
  // One shared text of the pack id serves every location made from this pack, instead of a copy
  // for each blob.
  auto pack_id = std::make_shared<const std::string>(name);
  verify_blobs::IdSet counted;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // The referenced test comes first, so unreferenced ids never enter `counted`; the insert then
    // answers false on a repeat. With entries A, B, A and only A referenced, the first A is
    // checked and the other two are skipped.
    if (!referenced.contains(entry.hash) || !counted.insert(entry.hash)) continue;
    out.referenced.push_back(entry.hash);
    pack_index::BlobLocation location = location_of(entry);
    location.pack_id = pack_id;
    // Recorded before the proof and whatever it finds, so a corrupt blob has a location too.
    out.locations.emplace_back(entry.hash, std::move(location));
    if (std::optional<std::string> fault = prove(entry, i)) {
      out.corrupt.push_back(CorruptItem{entry.hash, std::move(*fault)});
    } else {
      out.verified.push_back(entry.hash);
    }
  }
  return out;
}

IndexlessPackResult verify_v3_pack_without_index(const pack::pack_v3::PackV3Reader& pack,
                                                 std::string_view name,
                                                 const verify_blobs::IdSet& referenced) {
  using Entry = pack::pack_v3::SegmentIndexEntry;
  return check_pack_entries(
      name, referenced, pack.entries(),
      [](const Entry& entry) {
        pack_index::BlobLocation location;
        // Format 3 places a blob by its frame, so the frame fields are filled and `offset` keeps
        // its default.
        location.len = entry.stored_len;
        location.uncompressed_len = entry.uncompressed_len;
        location.frame_file_offset = entry.frame_offset;
        location.frame_len = entry.frame_len;
        location.compression = pack::compression_from_code(entry.compression);
        return location;
      },
      [&](const Entry& entry, size_t index) {
        // The entry is the id's first in the index: read it by position, not by a second search.
        return verify_blobs::v3_blob_fault(pack, static_cast<uint32_t>(index), entry);
      });
}

}  // namespace

// The lists stay empty, so the merge has to look at `unreadable` before it takes an empty
// `referenced` for an orphan pack.
IndexlessPackResult unreadable_pack_result(std::string_view name, std::string text) {
  IndexlessPackResult out;
  out.pack = std::string(name);
  out.unreadable = UnreadableItem{std::string(name), std::move(text)};
  return out;
}

IndexlessPackResult verify_v1_pack_without_index(const pack::reader::OpenedPack& pack,
                                                 std::string_view name,
                                                 const verify_blobs::IdSet& referenced) {
  using Entry = records::repo_records::PackEntry;
  return check_pack_entries(
      name, referenced, pack.entries,
      [](const Entry& entry) {
        pack_index::BlobLocation location;
        location.offset = entry.offset;
        location.len = entry.len;
        location.uncompressed_len = entry.uncompressed_len;
        location.compression = entry.compression;
        return location;
      },
      [&](const Entry& entry, size_t) { return verify_blobs::v1_blob_fault(pack, entry); });
}

IndexlessPackResult verify_stored_pack_without_index(const store::RepositoryStore& store,
                                                     std::string_view name,
                                                     const verify_blobs::IdSet& referenced,
                                                     bool version3) {
  // A pack that fails its identity check is not opened, so none of its entries reach the location
  // map.
  if (auto identity = verify_blobs::maybe_check_pack_identity(store, name, version3); !identity.ok()) {
    return unreadable_pack_result(name, engine_error::display_engine_error(identity.error()));
  }
  pack::AnyFormatPack opened = pack::open_stored_pack_any_format(store, name, version3);
  if (opened.v3) return verify_v3_pack_without_index(*opened.v3, name, referenced);
  if (opened.v1) return verify_v1_pack_without_index(*opened.v1, name, referenced);
  // Neither format opened, so `v1_error` has to be set here; an absent `v3_error` selects the text
  // that carries one failure instead of two.
  const std::string v1_error = engine_error::display_engine_error(*opened.v1_error);
  if (!opened.v3_error) return unreadable_pack_result(name, util::fmt(msg::not_opened, v1_error));
  return unreadable_pack_result(
      name, util::fmt(msg::not_opened_or_authenticated,
                      engine_error::display_engine_error(*opened.v3_error), v1_error));
}

verify_blobs::BlobVerificationOutcome verify_blobs_without_index(
    const store::RepositoryStore& store, const std::vector<std::string>& stored_names,
    const verify_blobs::IdSet& referenced, size_t worker_cap,
    std::optional<uint64_t> requested_workers) {
  const bool version3 = verify_blobs::version3_flag(store);
  size_t workers = verify_blobs::verify_worker_count(stored_names.size(), worker_cap, requested_workers);
  util::byte_budget::ByteBudget budget(verify_blobs::k_whole_pack_bytes);
  std::vector<IndexlessPackResult> results = verify_blobs::run_parallel_pass<IndexlessPackResult>(
      stored_names, workers, [&](const std::string& name, std::vector<IndexlessPackResult>& out) {
        // Taken before the pack is opened and released when the step ends; by then the opened
        // pack, a local of the call below, is already destroyed.
        verify_blobs::WholePackHold hold(budget, store, name, version3);
        out.push_back(verify_stored_pack_without_index(store, name, referenced, version3));
      });

  verify_blobs::BlobVerificationOutcome outcome;
  verify_blobs::IdSet found;
  verify_blobs::IdSet verified;
  found.reserve(referenced.size());
  verified.reserve(referenced.size());
  outcome.blob_map.reserve_more(referenced.size());
  // When two packs hold the same blob, the earlier result supplies its location, because the map
  // keeps the first insert.
  for (auto& result : results) {
    if (result.unreadable) {
      outcome.unreadable_packs.push_back(std::move(*result.unreadable));
      continue;
    }
    if (result.referenced.empty()) outcome.orphan_packs.push_back(result.pack);
    for (auto& id : result.referenced) found.insert(std::move(id));
    for (auto& id : result.verified) verified.insert(std::move(id));
    for (auto& item : result.corrupt) outcome.corrupt_blobs.push_back(std::move(item));
    for (auto& [id, location] : result.locations) outcome.blob_map.insert_if_absent(id, std::move(location));
  }
  // `found` includes corrupt ids, so a damaged blob is not called missing as well. A blob held
  // only by an unreadable pack is missing, since that pack contributed no ids.
  referenced.for_each([&](std::string_view id) {
    if (!found.contains(id)) outcome.missing_blobs.emplace_back(id);
  });
  verify_blobs::sort_outcome(outcome);
  outcome.notes = {std::string(msg::index_unavailable), std::string(msg::full_note)};
  // Counts distinct ids: a blob verified in two packs adds 1, where summing the lists of the packs
  // would add 2.
  outcome.verified_blob_count = verified.size();
  outcome.verification_incomplete = true;
  return outcome;
}

}  // namespace qs::verify_blobs::indexless
