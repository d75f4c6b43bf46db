// What blob verification shares between its indexed and indexless forms: the outcome record,
// the listing of stored packs, the worker count and parallel pass, and the steps run on one pack
// at a time (the identity rule, the check of one blob of either format, the check of a pack's
// referenced blobs, the authentication of a pack the index does not reach).
//
// None of the per-pack steps fails the verification: every failure becomes an entry. The steps
// run on worker threads; each touches only its own pack, its own copies of texts and the list it
// was given, and shares the store and the referenced ids read-only.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "engine_error/result.h"
#include "hashing/blob_key_table.h"
#include "hashing/odd_blob_ids.h"
#include "pack_index/blob_location.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"
#include "platform/platform.h"
#include "store/repo_store/repository_store.h"
#include "util/byte_budget.h"
#include "util/worker_pool.h"
#include "verify_report/verify_report.h"

namespace qs::verify_blobs {

using verify_report::CorruptItem;
using verify_report::UnreadableItem;

// How far a pass over blobs or files has come: the blobs or files checked so far and their bytes,
// counted against the totals its step was started with. The figures are cumulative, so that
// whoever shows them keeps the largest it was told whatever order the workers tell them in.
struct PassFigures {
  uint64_t items_completed = 0;
  uint64_t bytes_completed = 0;
};
using PassFiguresHook = std::function<void(const PassFigures&)>;

// The hooks a counted pass tells its progress through: its totals once it has counted its work
// (on the calling thread; a pass whose totals its caller knows before it starts has none), then
// its figures after each pack or file, from the pass's worker threads (each call must be cheap
// and safe from several threads). Empty functions: nobody is told.
struct PassProgress {
  std::function<void(uint64_t items_total, uint64_t bytes_total)> counted;
  PassFiguresHook figures;
};

// The figures of one pass, added to by its workers and handed on cumulative.
class PassCounter {
 public:
  explicit PassCounter(const PassFiguresHook& hook) : hook_(hook) {}
  // From any worker: `items` more done, holding `bytes`.
  void add(uint64_t items, uint64_t bytes) {
    if (!hook_) return;
    hook_(PassFigures{items_.fetch_add(items, std::memory_order_relaxed) + items,
                      bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes});
  }

 private:
  const PassFiguresHook& hook_;
  std::atomic<uint64_t> items_{0};
  std::atomic<uint64_t> bytes_{0};
};

// Referenced blob ids of one pack, as views of texts the caller holds for as long as the check of
// that pack runs (made for the one pack a worker checks, not for every pack at once).
using IdViews = std::vector<std::string_view>;

// A pack and the referenced blobs it holds, to be checked as verify_referenced_pack_blobs does.
// The ids are its own: the set of referenced ids is let go before the file pass that checks it.
struct DeferredPack {
  std::string pack_id;
  std::vector<std::string> referenced;

  IdViews referenced_views() const { return IdViews(referenced.begin(), referenced.end()); }
};

struct BlobVerificationOutcome {
  std::vector<std::string> missing_blobs;
  std::vector<CorruptItem> corrupt_blobs;
  std::vector<std::string> orphan_packs;
  std::vector<UnreadableItem> unreadable_packs;
  std::vector<std::string> notes;
  pack_index::BlobLocationMap blob_map;
  // The entry numbers of blob_map (sorted) whose blob a full pass read at exactly that location and
  // found to match its id: the file pass need not read them again to know they are sound.
  std::vector<uint32_t> proved_locations;
  // Packs sealed as a whole whose check was left to the file pass, which reads them anyway: each is
  // then read and unsealed once. Their referenced blobs count as verified until
  // `take_deferred_findings` hands back what their checks found.
  std::vector<DeferredPack> deferred_packs;
  uint64_t verified_blob_count = 0;
  bool verification_incomplete = false;
};

// Referenced blob ids, looked up by the workers. A snapshot of a million files references a
// million of them: an id of 64 lower-case hexadecimal digits is held as its 32 bytes under the
// table every compact set of blob ids shares (hashing::BlobKeyTable; about 37 bytes each), and
// only another text (no real id is one) as text. Ids are handed out as texts made for the moment
// (for_each), not as views into the set.
class IdSet : public hashing::BlobKeyTable<IdSet> {
 public:
  // A point in the set's history: roll_back forgets every id added after it.
  struct Mark {
    size_t keys = 0;
    size_t texts = 0;
  };

  IdSet() = default;
  IdSet(std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids) insert(id);
  }
  template <class It>
  IdSet(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Answers whether the id was added.
  bool insert(std::string_view id);
  void reserve(size_t count) { reserve_entries(count); }
  Mark mark() const { return Mark{keys_.size(), texts_.size()}; }
  void roll_back(const Mark& mark);
  // Calls fn(std::string_view) with each id, the ids of 64 hexadecimal digits first; the text
  // lasts for the call only.
  template <class Fn>
  void for_each(Fn&& fn) const {
    std::string text;
    for (const pack_index::BlobKey& key : keys_) {
      pack_index::blob_key_text_into(key, text);
      fn(std::string_view(text));
    }
    for (const std::string& id : texts_) fn(std::string_view(id));
  }

 private:
  friend class hashing::BlobKeyTable<IdSet>;
  const pack_index::BlobKey& key_at(uint32_t entry) const { return keys_[entry]; }

  std::deque<pack_index::BlobKey> keys_;  // in the table's numbering
};

// The referenced ids of one pack as a pass holds them until a worker takes the pack: the number
// of the id's entry in the pass's location map (4 bytes an id), or the text of an id the map keeps
// as text.
struct IdList {
  std::vector<uint32_t> entries;
  hashing::OddBlobIds<> texts;
  uint64_t stored_bytes = 0;  // of the blobs as their pack holds them

  void add(std::string_view id, const pack_index::FoundLocation& found) {
    stored_bytes += found->len;
    if (found.entry() != pack_index::FoundLocation::k_no_entry) {
      entries.push_back(static_cast<uint32_t>(found.entry()));
    } else {
      texts.add(id);
    }
  }
  size_t size() const { return entries.size() + texts.size(); }
  std::vector<std::string> to_texts(const pack_index::BlobLocationMap& map) const {
    std::vector<std::string> out;
    out.reserve(size());
    for (uint32_t entry : entries) out.push_back(pack_index::blob_key_text(map.key_of(entry)));
    out.insert(out.end(), texts.begin(), texts.end());
    return out;
  }
};

namespace msg {
inline constexpr std::string_view blob_not_in_trailer = "blob not found in pack trailer";
inline constexpr std::string_view not_opened_or_authenticated = "stored pack could not be opened or authenticated";
inline constexpr std::string_view not_opened = "stored pack could not be opened";
}  // namespace msg

// The packs that the workers of one pass read whole (sealed as a whole) hold at most this many
// bytes at once; the workers wait for room rather than run past it.
inline constexpr uint64_t k_whole_pack_bytes = pack::pack_buffers::k_pack_buffer_bytes;

inline constexpr size_t k_remote_worker_cap = 4;
inline constexpr size_t k_local_worker_cap = 64;
inline constexpr std::string_view k_concurrency_env = "QUORRELSTONE_VERIFY_CONCURRENCY";

// True when the store holds keys and its pack format is 3 or more: version-3 packs are opened
// first and every pack's identity is hashed.
bool version3_flag(const store::RepositoryStore& store);

// The worker cap for the store's backend: 4 on a remote provider, else 64.
size_t worker_cap(const store::RepositoryStore& store);

// Sorts the four lists of an outcome.
void sort_outcome(BlobVerificationOutcome& outcome);

engine_error::Result<void> maybe_check_pack_identity(const store::RepositoryStore& store,
                                                     std::string_view pack_id, bool force);

// What is wrong with one blob of a pack, nothing when it is sound: of format 1, read where its
// entry says and hashed (a read's error, or the digest that is not its id); of format 3, its frame
// `index` of the segment index opened and authenticated (the error).
std::optional<std::string> v1_blob_fault(const pack::reader::OpenedPack& pack,
                                         const records::repo_records::PackEntry& entry);
std::optional<std::string> v3_blob_fault(const pack::pack_v3::PackV3Reader& pack, uint32_t index,
                                         const pack::pack_v3::SegmentIndexEntry& entry);

// Called for each referenced blob of a format-1 pack whose bytes, read where its trailer entry
// says, matched its id.
using ProvedBlobHook = std::function<void(const records::repo_records::PackEntry& entry)>;

// Appends an entry for every referenced id of the pack that is absent, unreadable or corrupt.
void verify_referenced_pack_blobs(const store::RepositoryStore& store, std::string_view pack_id,
                                  const IdViews& referenced,
                                  std::vector<CorruptItem>& out, const ProvedBlobHook& proved = {});
void verify_v1_pack_blobs(const pack::reader::OpenedPack& pack, const IdViews& referenced,
                          std::vector<CorruptItem>& out, const ProvedBlobHook& proved = {});

// The same check on a pack the caller opened itself (or failed to open) with
// pack::reader::open_stored_pack: the result verify_referenced_pack_blobs gives for a pack sealed
// as a whole in a store of pack format 1.
void verify_opened_pack_blobs(const engine_error::Result<pack::reader::OpenedPack>& opened,
                              const IdViews& referenced, std::vector<CorruptItem>& out);

// Adds the findings of the deferred packs' checks to the outcome, as if the blob pass had made
// them, and settles its count of verified blobs.
void take_deferred_findings(BlobVerificationOutcome& outcome, std::vector<CorruptItem> found);

// The bytes that opening the pack for a pass holds: its stored size when it is read whole, 0 when
// a format-3 pack is tried first (only its index is read) or the pack is opened in place.
uint64_t whole_read_bytes(const store::RepositoryStore& store, std::string_view pack_id,
                          bool version3);

// A pass's hold on the bytes of one pack for as long as a worker reads it; when it ends (the pack
// was freed by then), the freed memory goes back to the system before the bytes are given back.
class WholePackHold {
 public:
  WholePackHold(util::byte_budget::ByteBudget& budget, const store::RepositoryStore& store,
                std::string_view pack_id, bool version3)
      : bytes_(whole_read_bytes(store, pack_id, version3)), hold_(budget, bytes_) {}
  WholePackHold(const WholePackHold&) = delete;
  WholePackHold& operator=(const WholePackHold&) = delete;
  ~WholePackHold() {
    if (bytes_ >= k_large_pack_bytes) platform::return_free_memory();
  }

 private:
  static constexpr uint64_t k_large_pack_bytes = 1048576;
  uint64_t bytes_;
  util::byte_budget::ByteBudget::Hold hold_;
};

// The stored name when the pack opens and holds no referenced blob.
struct OrphanPack {
  std::string name;
};
using AuthenticationResult = std::variant<std::monostate, OrphanPack, UnreadableItem>;
AuthenticationResult authenticate_stored_pack(const store::RepositoryStore& store,
                                              std::string_view name, const IdSet& referenced,
                                              bool version3);

// The last components of the keys under "packs/", in listing order, without empty names and
// names beginning ".tmp-".
engine_error::Result<std::vector<std::string>> list_stored_packs(
    const store::RepositoryStore& store);

// Workers for a pass of `items` under `cap`: the `requested` count (QUORRELSTONE_VERIFY_CONCURRENCY
// as the verify run read it; nothing when unset or not a count above 0), else the machine's
// available parallelism; 1 for fewer than 2 items.
size_t verify_worker_count(size_t items, size_t cap, std::optional<uint64_t> requested);

template <class Out, class Item, class Step>
std::vector<Out> run_parallel_pass(const std::vector<Item>& items, size_t workers, Step step) {
  return util::worker_pool::run_pass<Out>(items, workers, step);
}

}  // namespace qs::verify_blobs
