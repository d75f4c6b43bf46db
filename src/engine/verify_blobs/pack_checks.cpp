/*
 * Carries out the checks on single packs and the bookkeeping around them. A pack goes through the
 * identity rule, then is opened as format 3 or format 1, and then either its referenced blobs are
 * read and proved or its entries are only searched for a referenced id. Failures at any of these
 * stages are turned into report entries, so callers get findings and not errors; listing the packs
 * is the exception and can fail. Checks put off to a later pass are folded back into the outcome,
 * which is then sorted again.
 */
#include "verify_blobs/pack_checks.h"

#include <algorithm>
#include <thread>

#include "hashing/blake3.h"
#include "hashing/keyed_text.h"
#include "pack/any_format.h"
#include "pack/pack.h"
#include "pack/pack_v3.h"

namespace qs::verify_blobs {

namespace {


// Used when the pack as a whole failed: no blob in it could be checked, so each referenced id
// carries the pack's error text.
void every_id_gets(const IdViews& referenced, const std::string& text, std::vector<CorruptItem>& out) {
  for (std::string_view id : referenced) out.push_back(CorruptItem{std::string(id), text});
}

void verify_v3_pack_blobs(const pack::pack_v3::PackV3Reader& pack, const IdViews& referenced,
                          std::vector<CorruptItem>& out) {
  // The first segment-index entry of each id, as a lookup by hash would find it.
  hashing::KeyedTextViewMap<uint32_t> first;
  const auto& entries = pack.entries();
  // `emplace` leaves an existing key alone, so the lowest index wins for a repeated hash. The keys
  // are views into `entries`, which must stay in place while the map is used.
  for (size_t i = 0; i < entries.size(); ++i) first.emplace(entries[i].hash, static_cast<uint32_t>(i));
  std::vector<std::string_view> absent;
  for (std::string_view id : referenced) {
    auto it = first.find(id);
    if (it == first.end()) {
      absent.push_back(id);
      continue;
    }
    if (std::optional<std::string> fault = v3_blob_fault(pack, it->second, entries[it->second])) {
      out.push_back(CorruptItem{std::string(id), std::move(*fault)});
    }
  }
  // Absent ids are added after the faults found by reading, whatever their place in `referenced`.
  for (auto id : absent) out.push_back(CorruptItem{std::string(id), std::string(msg::blob_not_in_trailer)});
}

}  // namespace

// Ids that parse as a key go into the compact table, others into `texts_`. `keys_` must gain
// exactly one element for each new table entry, because `key_at` uses the entry number as its
// index.
bool IdSet::insert(std::string_view id) {
  std::optional<pack_index::BlobKey> key = pack_index::parse_blob_key(id);
  if (!key) return texts_.add(id).second;
  return add_entry(*key, [&] { keys_.push_back(*key); }).second;
}

void IdSet::roll_back(const Mark& mark) {
  // Resizing alone would leave the table pointing at dropped keys, so it is rebuilt over those
  // that remain: with 8 keys and a mark at 5, entries 0 to 4 survive. If no key was added since
  // the mark, the rebuild is skipped.
  if (mark.keys < keys_.size()) {
    keys_.resize(mark.keys);
    rebuild_entries(keys_.size());
  }
  texts_.truncate(mark.texts);
}

bool version3_flag(const store::RepositoryStore& store) {
  return store.keys != nullptr && store.pack_format >= 3;
}

size_t worker_cap(const store::RepositoryStore& store) {
  // A store without a backend gets the local cap.
  return store.backend && store.backend->storage_traits().remote ? k_remote_worker_cap : k_local_worker_cap;
}

void sort_outcome(BlobVerificationOutcome& outcome) {
  verify_report::sort_texts(outcome.missing_blobs);
  verify_report::sort_by_hash(outcome.corrupt_blobs);
  verify_report::sort_texts(outcome.orphan_packs);
  verify_report::sort_by_hash(outcome.unreadable_packs);
}

uint64_t whole_read_bytes(const store::RepositoryStore& store, std::string_view pack_id,
                          bool version3) {
  return version3 ? 0 : pack::reader::stored_pack_read_bytes(store, pack_id);
}

engine_error::Result<void> maybe_check_pack_identity(const store::RepositoryStore& store,
                                                     std::string_view pack_id, bool force) {
  bool check = force;
  // Three cases: `force` checks; a store with keys but no `force` skips the check; a store without
  // keys checks only if the pack's storage key maps to a local path. A skipped check returns
  // success, so success alone does not mean the pack was hashed.
  if (!store.keys && !force) {
    std::optional<std::string> key = pack::pack_storage_key(pack_id);
    check = key && store::repo_store::local_path_for_key(store, *key).has_value();
  }
  if (!check) return engine_error::success();
  return pack::verify_stored_pack_identity(store, pack_id);
}

std::optional<std::string> v1_blob_fault(const pack::reader::OpenedPack& pack,
                                         const records::repo_records::PackEntry& entry) {
  auto bytes = pack::reader::read_pack_blob(pack, entry.offset, entry.len, entry.uncompressed_len,
                                            pack::compression_code(entry.compression));
  if (!bytes.ok()) return engine_error::display_engine_error(bytes.error());
  std::string digest = hashing::blake3_hex(*bytes);
  if (digest == entry.hash) return std::nullopt;
  // The fault text is the digest the bytes really have, which becomes the text of the corrupt
  // entry.
  return digest;
}

std::optional<std::string> v3_blob_fault(const pack::pack_v3::PackV3Reader& pack, uint32_t index,
                                         const pack::pack_v3::SegmentIndexEntry& entry) {
  // No digest is compared here: a frame that opens without error counts as sound.
  auto read = pack::pack_v3::read_v3_frame_plaintext(pack, index, entry);
  if (read.ok()) return std::nullopt;
  return engine_error::display_engine_error(read.error());
}

void verify_v1_pack_blobs(const pack::reader::OpenedPack& pack, const IdViews& referenced,
                          std::vector<CorruptItem>& out, const ProvedBlobHook& proved) {
  hashing::KeyedTextViewSet wanted(referenced.begin(), referenced.end());
  hashing::KeyedTextViewSet found;
  // Walks the pack's entries, not the wanted ids, so a hash listed twice in the trailer is read
  // twice and can yield two findings or two `proved` calls, one for each place.
  for (const auto& entry : pack.entries) {
    if (!wanted.contains(entry.hash)) continue;
    // Marked before the read, so a corrupt blob is not reported a second time as absent from the
    // trailer.
    found.insert(entry.hash);
    if (std::optional<std::string> fault = v1_blob_fault(pack, entry)) {
      out.push_back(CorruptItem{entry.hash, std::move(*fault)});
    } else if (proved) {
      proved(entry);
    }
  }
  for (std::string_view id : referenced) {
    if (!found.contains(id)) out.push_back(CorruptItem{std::string(id), std::string(msg::blob_not_in_trailer)});
  }
}

void verify_referenced_pack_blobs(const store::RepositoryStore& store, std::string_view pack_id,
                                  const IdViews& referenced,
                                  std::vector<CorruptItem>& out, const ProvedBlobHook& proved) {
  const bool v3 = version3_flag(store);
  if (auto identity = maybe_check_pack_identity(store, pack_id, v3); !identity.ok()) {
    every_id_gets(referenced, engine_error::display_engine_error(identity.error()), out);
    return;
  }
  pack::AnyFormatPack opened = pack::open_stored_pack_any_format(store, pack_id, v3);
  // `proved` is not passed on for format 3, so a caller learns of proved blobs from format 1 packs
  // only.
  if (opened.v3) return verify_v3_pack_blobs(*opened.v3, referenced, out);
  if (opened.v1) return verify_v1_pack_blobs(*opened.v1, referenced, out, proved);
  // Format 3 speaks for the pack when it was tried; format 1 only when it was the one road.
  every_id_gets(referenced, engine_error::display_engine_error(opened.v3_error ? *opened.v3_error : *opened.v1_error),
                out);
}

void verify_opened_pack_blobs(const engine_error::Result<pack::reader::OpenedPack>& opened,
                              const IdViews& referenced, std::vector<CorruptItem>& out) {
  if (!opened.ok()) return every_id_gets(referenced, engine_error::display_engine_error(opened.error()), out);
  verify_v1_pack_blobs(opened.value(), referenced, out);
}

void take_deferred_findings(BlobVerificationOutcome& outcome, std::vector<CorruptItem> found) {
  IdSet failed(outcome.missing_blobs.begin(), outcome.missing_blobs.end());
  for (const auto& item : outcome.corrupt_blobs) failed.insert(item.hash);
  for (auto& item : found) {
    // An id lowers the count once, and only if it was not already missing or corrupt. With 10
    // verified, findings A, A, B and B already missing, the count becomes 9, yet all three
    // findings are appended. The test against 0 keeps the unsigned count from wrapping.
    if (failed.insert(item.hash) && outcome.verified_blob_count > 0) --outcome.verified_blob_count;
    outcome.corrupt_blobs.push_back(std::move(item));
  }
  outcome.deferred_packs.clear();
  sort_outcome(outcome);
}

AuthenticationResult authenticate_stored_pack(const store::RepositoryStore& store,
                                              std::string_view name, const IdSet& referenced,
                                              bool version3) {
  if (auto identity = maybe_check_pack_identity(store, name, version3); !identity.ok()) {
    return UnreadableItem{std::string(name), engine_error::display_engine_error(identity.error())};
  }
  pack::AnyFormatPack opened = pack::open_stored_pack_any_format(store, name, version3);
  // Generic because the two formats have different entry types; the search stops at the first
  // referenced hash and reads no blob.
  auto holds = [&](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return referenced.contains(e.hash); });
  };
  bool holds_referenced = false;
  if (opened.v3) {
    holds_referenced = holds(opened.v3->entries());
  } else if (opened.v1) {
    holds_referenced = holds(opened.v1->entries);
  } else {
    return UnreadableItem{std::string(name),
                          std::string(version3 ? msg::not_opened_or_authenticated : msg::not_opened)};
  }
  if (holds_referenced) return std::monostate{};
  return OrphanPack{std::string(name)};
}

engine_error::Result<std::vector<std::string>> list_stored_packs(
    const store::RepositoryStore& store) {
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "packs/"));
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& key : keys) {
    size_t slash = key.rfind('/');
    // A key "packs/ab/abcd" gives "abcd"; one that ends in a slash gives an empty name, which is
    // dropped below.
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    if (name.empty() || name.starts_with(".tmp-")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

size_t verify_worker_count(size_t items, size_t cap, std::optional<uint64_t> requested) {
  if (items < 2) return 1;
  if (requested) {
    // Compared as 64-bit values before the cast, so a huge request is cut to the limits and not
    // truncated: 10 items, cap 4 and a request of 8 give 4.
    return static_cast<size_t>(
        std::min<uint64_t>({static_cast<uint64_t>(items), static_cast<uint64_t>(cap), *requested}));
  }
  unsigned parallel = std::thread::hardware_concurrency();
  // `hardware_concurrency` may answer 0 when the count is unknown; the pass then runs with one
  // worker.
  if (parallel == 0) return 1;
  return std::min({items, cap, static_cast<size_t>(parallel)});
}

}  // namespace qs::verify_blobs
