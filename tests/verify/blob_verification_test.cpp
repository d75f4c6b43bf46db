// Blob verification on real packs and shards: the indexed passes, the indexless scan, version-3
// packs of an encrypted repository, and the worker-count setting.
#include "util/format.h"
#include "verify_blobs/blob_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hashing/blake3.h"
#include "json/record.h"
#include "support/memory_backend.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "pack/pack.h"
#include "util/text.h"
#include "verify_blobs/indexless/indexless.h"

namespace qs::verify_blobs {
namespace {

using verify_report::CorruptItem;
using verify_report::UnreadableItem;

// Gives the hexadecimal BLAKE3 digest. The tests use it both for blob ids and for the digests of
// stored pack bytes that the error messages quote.
std::string h(std::string_view content) { return hashing::blake3_hex(content); }

// Content that zstd stores shorter than itself.
const std::string k_long(4000, 'b');

// The notes are compared word for word and in order, so a change of wording in the verification
// code has to be repeated here.
const std::string k_full_note = "Full verification read referenced pack contents and checked stored packs for readability.";
const std::string k_no_index_note =
    "The durable pack index was unavailable. This scan reconstructed it only in memory; run repair to persist the "
    "index before relying on restore.";

// What a test compares: the outcome without its map.
struct Seen {
  std::vector<std::string> missing;
  // The actual_hash of a corrupt item holds the digest of the content found, or an error text when
  // no content could be checked. The expectations below use both forms.
  std::vector<CorruptItem> corrupt;
  std::vector<std::string> orphans;
  std::vector<UnreadableItem> unreadable;
  std::vector<std::string> notes;
  uint64_t verified = 0;
  bool incomplete = false;
  // Comparison is member by member and the vectors compare in order, so expected lists must be
  // written in the order the outcome uses.
  bool operator==(const Seen&) const = default;
};

// The values are matched to the members of Seen by position. Several of them are string vectors,
// so swapping two would still compile and would put, say, orphans under missing.
Seen seen(const BlobVerificationOutcome& o) {
  return {o.missing_blobs, o.corrupt_blobs,       o.orphan_packs,           o.unreadable_packs,
          o.notes,         o.verified_blob_count, o.verification_incomplete};
}

// GoogleTest finds this operator through the namespace of Seen and uses it to print both sides
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "missing:";
  for (const auto& m : s.missing) os << " " << m;
  os << "\ncorrupt:";
  for (const auto& c : s.corrupt) os << " {" << c.hash << ", " << c.actual_hash << "}";
  os << "\norphans:";
  for (const auto& o : s.orphans) os << " " << o;
  os << "\nunreadable:";
  for (const auto& u : s.unreadable) os << " {" << u.hash << ", " << u.error << "}";
  os << "\nnotes:";
  for (const auto& n : s.notes) os << " [" << n << "]";
  return os << "\nverified " << s.verified << " incomplete " << s.incomplete;
}

// The blobs the outcome says were proved at exactly their mapped location, sorted.
std::vector<std::string> proved_hashes(const BlobVerificationOutcome& o) {
  std::vector<std::string> out;
  for (const auto& [hash, location] : o.blob_map) {
    // The position of a location in the map is what proved_locations stores, so each hash is
    // looked up again to get its entry number. The binary search needs proved_locations to be in
    // ascending order.
    const size_t entry = o.blob_map.find(hash).entry();
    if (std::binary_search(o.proved_locations.begin(), o.proved_locations.end(), entry)) out.push_back(hash);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs the check over the writer's store in full mode unless told otherwise. Whether the indexed
// pass or the scan is used depends on whether the test has called add_shard before.
engine_error::Result<BlobVerificationOutcome> run(const test::RepoWriter& writer,
                                                  const IdSet& referenced, bool full = true) {
  return run_blob_verification_on_store(writer.store(), referenced,
                                        {.check = full ? BlobCheck::full : BlobCheck::quick});
}

TEST(BlobVerification, IdSetKeepsEveryIdWhateverItsText) {
  // Ids of 64 hexadecimal digits (held as bytes) beside texts that are not: empty, upper case,
  // one digit short, and one longer than any id.
  const std::string long_id(200000, 'x');
  // This has the length of an id but starts with a capital, so it is not a canonical id and must
  // be kept as the text it is.
  const std::string upper = util::fmt("A{}", h("0").substr(1));
  std::vector<std::string> ids = {"", long_id, upper, h("0").substr(1)};
  for (int i = 0; i < 5000; ++i) ids.push_back(h(std::to_string(i)));
  IdSet set;
  for (const auto& id : ids) {
    EXPECT_TRUE(set.insert(id)) << id.size();
    // The second insert passes a separate string with the same characters, so a duplicate has to
    // be recognised by content, not by address.
    EXPECT_FALSE(set.insert(std::string(id))) << id.size();
  }
  ASSERT_EQ(set.size(), ids.size());
  EXPECT_FALSE(set.contains(h("absent")));
  // The lower-case twin of the upper-case entry was never added. A set that ignored case when
  // turning digits into bytes would wrongly report it.
  EXPECT_FALSE(set.contains(util::fmt("a{}", h("0").substr(1))));
  std::vector<std::string> listed;
  set.for_each([&](std::string_view id) { listed.emplace_back(id); });
  EXPECT_EQ(sorted(listed), sorted(ids));

  // A roll-back forgets exactly what was added after its mark, of both kinds.
  const IdSet::Mark mark = set.mark();
  for (int i = 5000; i < 5100; ++i) EXPECT_TRUE(set.insert(h(std::to_string(i))));
  EXPECT_TRUE(set.insert("late"));
  // This id was there before the mark, so the insert adds nothing and the roll-back must not
  // remove it. The loop over ids below confirms that.
  EXPECT_FALSE(set.insert(h("7")));
  set.roll_back(mark);
  EXPECT_EQ(set.size(), ids.size());
  EXPECT_FALSE(set.contains(h("5000")));
  EXPECT_FALSE(set.contains("late"));
  for (const auto& id : ids) EXPECT_TRUE(set.contains(id)) << id.size();
  // An id that was rolled back counts as new again. It stays in the set from here on, which is why
  // the sizes below are ids.size() + 1.
  EXPECT_TRUE(set.insert(h("5000")));

  // A copy owns its texts: it outlives the original unchanged.
  auto copy = std::make_unique<IdSet>(set);
  IdSet moved = std::move(set);
  // The moved-from set is given new contents, which must not show up in the copy or in the set
  // that took over the old contents.
  set = IdSet{"a", "b"};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(copy->size(), ids.size() + 1);
  EXPECT_EQ(moved.size(), ids.size() + 1);
  copy->for_each([&](std::string_view id) { EXPECT_TRUE(moved.contains(id)); });
  IdSet assigned;
  assigned = *copy;
  // The source of the assignment is destroyed before the assigned set is read, so any text still
  // pointing into the source's storage would now dangle.
  copy.reset();
  EXPECT_TRUE(assigned.contains(long_id));
  EXPECT_TRUE(assigned.contains(""));
  EXPECT_TRUE(assigned.contains(upper));
  EXPECT_EQ(assigned.size(), ids.size() + 1);
}

TEST(BlobVerification, WorkerCount) {
  struct Case {
    size_t items;
    size_t cap;
    std::optional<std::string> setting;
    size_t workers;
  };
  // The result is the smallest of items, cap and setting, but at least 1: 10 items with cap 4 and
  // setting 16 give 4, and 0 items give 1. A leading plus and leading zeros are accepted, and so
  // is the largest 64-bit value, which is then cut to the 10 items.
  const Case cases[] = {
      {1, 64, "8", 1},         {0, 64, "8", 1},        {10, 64, "4", 4},      {10, 64, "+4", 4},
      {3, 64, "16", 3},        {10, 4, "16", 4},       {10, 64, "00002", 2},  {10, 64, "18446744073709551615", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_worker_count(c.items, c.cap, util::text::parse_requested_workers(c.setting)), c.workers)
        << c.items << " " << *c.setting;
  }
  // Ignored settings fall back to the machine's parallelism, still bounded by items and cap.
  const size_t fallback = verify_worker_count(10, 2, std::nullopt);
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 2u);
  // Zero, spaces, signs other than plus, trailing letters, empty text and bytes that are no digits
  // are all ignored rather than reported as errors. The long number is one more than a 64-bit
  // value can hold, so it is ignored too instead of wrapping to 0.
  for (const char* ignored : {"0", " 4", "4 ", "-4", "4x", "", "+", "18446744073709551616", "\xff"}) {
    EXPECT_EQ(verify_worker_count(10, 2, util::text::parse_requested_workers(std::string(ignored))), fallback)
        << ignored;
  }
}

TEST(BlobVerification, StoredPackNamesSkipTemporaryFiles) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"a"}});
  writer.put("packs/aa/bb/.tmp-upload", "x");
  // The listing drops the temporary name but keeps this one, although it is no valid pack id. That
  // way the later checks can report such a file as unreadable instead of losing it.
  writer.put("packs/aa/bb/not-a-pack", "x");
  auto names = list_stored_packs(writer.store());
  ASSERT_TRUE(names.ok());
  std::vector<std::string> expected = {pack.id, "not-a-pack"};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got = *names;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST(BlobVerification, IndexedFullModeOnAHealthyRepository) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto p1 = writer.add_pack_v1({{"alpha"}, {k_long, records::repo_records::BlobCompression::Zstd}});
  auto p2 = writer.add_pack_v1({{"gamma"}});
  auto unindexed = writer.add_pack_v1({{"delta"}});
  writer.add_shard({test::RepoWriter::record_of(p1), test::RepoWriter::record_of(p2)});
  auto outcome = run(writer, {h("alpha"), h(k_long), h("gamma"), h("nowhere")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // The pack with delta is readable but no index record names it and nothing refers to its blob,
  // so it is an orphan. The id that is in no pack is missing, and the other three blobs are
  // verified.
  EXPECT_EQ(seen(*outcome), (Seen{{h("nowhere")}, {}, {unindexed.id}, {}, {k_full_note}, 3, false}));
  EXPECT_EQ(outcome->blob_map.size(), 3u);
  EXPECT_EQ(proved_hashes(*outcome), sorted({h("alpha"), h(k_long), h("gamma")}));
}

TEST(BlobVerification, IndexedFullModeFindsDamage) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  // A pack whose bytes were changed before it was named: its identity holds, its blob does not.
  auto plain = test::build_pack_v1({{"hello"}});
  // Flipping the lowest bit turns the h of hello into i, so the stored content reads iello. The
  // expected corrupt item below carries the digest of that word.
  plain.bytes[0] ^= 0x01;
  auto lying = writer.add_pack_bytes(plain.bytes);
  // The index record is filled in by hand: offset 0, stored and plain length 5, no compression,
  // and zero for both frame fields because this is not a framed pack.
  lying.blobs = {{h("hello"), 0, 5, 5, records::repo_records::BlobCompression::None, 0, 0}};
  // A pack damaged after it was named: the identity check catches it before any read.
  auto flipped = writer.add_pack_v1({{"one"}, {"two"}});
  // A pack whose trailer lacks a blob the index places there.
  auto thin = writer.add_pack_v1({{"three"}});
  auto thin_record = test::RepoWriter::record_of(thin);
  thin_record.blobs.push_back(
      {h("four"), 0, 4, 4, records::repo_records::BlobCompression::None, 0, 0});
  // A pack the index names but that is not stored, and a location with a non-canonical pack id.
  auto gone = writer.add_pack_v1({{"five"}});
  // The record for this pack still goes into the shard, so its blob is looked for in a pack that
  // is not there and ends up as missing, not corrupt.
  std::filesystem::remove(dir / gone.key);
  // A sound blob the index places elsewhere than its trailer does: sound, but not proved where a
  // reader following the index would read it.
  auto misplaced = writer.add_pack_v1({{"six"}});
  auto misplaced_record = test::RepoWriter::record_of(misplaced);
  misplaced_record.blobs[0].offset += 1;
  writer.add_shard({test::RepoWriter::record_of(lying), test::RepoWriter::record_of(flipped), thin_record,
                    test::RepoWriter::record_of(gone), misplaced_record});
  test::flip_byte(dir / flipped.key, 1);
  // Stored packs the index does not reach: one unreadable, one truncated.
  writer.put("packs/zz/zz/not-a-pack", "x");
  auto cut = writer.add_pack_v1({{"seven"}});
  // The key still declares the digest of the whole pack, while the file now holds only its first
  // 10 bytes. The digest that the message quotes is therefore taken over those 10 bytes.
  test::truncate_file(dir / cut.key, 10);
  const std::string cut_digest = h(std::string_view(reinterpret_cast<const char*>(cut.stored.data()), 10));

  auto outcome = run(writer, {h("hello"), h("one"), h("two"), h("three"), h("four"), h("five"), h("six")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  std::string flipped_bytes(flipped.stored.begin(), flipped.stored.end());
  // Repeats on the in-memory copy the flip made on disk, to get the digest that the identity
  // message must show. Both blobs of the pack carry that same message, because the check fails for
  // the pack as a whole.
  flipped_bytes[1] ^= 0x01;
  const std::string identity = "stored pack identity mismatch: key declares " + flipped.id + ", stored bytes hash to " +
                               h(flipped_bytes);
  std::vector<CorruptItem> corrupt = {{h("hello"), h("iello")},
                                      {h("one"), identity},
                                      {h("two"), identity},
                                      {h("four"), "blob not found in pack trailer"}};
  // The outcome lists its items by hash. The order of digests cannot be seen from the words, so
  // the expected lists are sorted instead of written in order.
  std::sort(corrupt.begin(), corrupt.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  std::vector<std::string> missing = {h("five")};
  std::vector<UnreadableItem> unreadable = {
      {cut.id, "stored pack identity mismatch: key declares " + cut.id + ", stored bytes hash to " + cut_digest},
      {"not-a-pack", "stored pack could not be opened"}};
  std::sort(unreadable.begin(), unreadable.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  // The two verified blobs are three and six. Only three is also proved at its mapped location,
  // since the index places six one byte away from where the trailer does.
  EXPECT_EQ(seen(*outcome), (Seen{missing, corrupt, {}, unreadable, {k_full_note}, 2, false}));
  EXPECT_EQ(proved_hashes(*outcome), std::vector<std::string>{h("three")});
}

TEST(BlobVerification, WithoutAnIndexEveryPackIsScanned) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto a = writer.add_pack_v1({{"shared"}, {"only-a"}, {"only-a"}});  // one id twice in one trailer
  auto b = writer.add_pack_v1({{"shared"}, {"b1"}});
  auto orphan = writer.add_pack_v1({{"unreferenced"}});
  writer.put("packs/zz/zz/not-a-pack", "x");
  auto outcome = run(writer, {h("shared"), h("only-a"), h("b1"), h("nowhere")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Verified counts distinct blobs, so the id listed twice in one trailer and the one shared by
  // two packs count once each, giving 3. The run is marked incomplete even though every pack was
  // scanned, because the durable index was not there.
  EXPECT_EQ(seen(*outcome),
            (Seen{{h("nowhere")},
                  {},
                  {orphan.id},
                  {{"not-a-pack", "stored pack could not be opened: invalid pack id: not-a-pack"}},
                  {k_no_index_note, k_full_note},
                  3,
                  true}));
  // The map holds referenced blobs only, and the first merged pack's location for a shared blob.
  EXPECT_EQ(outcome->blob_map.size(), 3u);
  pack_index::FoundLocation shared = outcome->blob_map.find(h("shared"));
  // Stops the test before the pointer is used below. Either pack is accepted there, since the
  // order in which packs are merged is not fixed.
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(*shared->pack_id == a.id || *shared->pack_id == b.id);
}

TEST(BlobVerification, WithoutAnIndexACorruptCopyIsReportedBesideAnIntactOne) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto plain = test::build_pack_v1({{"blob"}});
  // The flipped bit turns blob into clob, and the pack is stored under the digest of the changed
  // bytes. The pack identity therefore holds and only the blob check can notice the damage.
  plain.bytes[0] ^= 0x01;
  writer.add_pack_bytes(plain.bytes);
  writer.add_pack_v1({{"blob"}});
  auto outcome = run(writer, {h("blob")});
  ASSERT_TRUE(outcome.ok());
  // The same id is both verified, through the intact copy, and corrupt, through the damaged one. A
  // good copy keeps it from being missing but does not hide the bad one.
  EXPECT_EQ(seen(*outcome), (Seen{{}, {{h("blob"), h("clob")}}, {}, {}, {k_no_index_note, k_full_note}, 1, true}));

  test::ScratchDir empty_dir;
  test::RepoWriter empty(empty_dir.path());
  // A store with no packs and no index is not an error. The run succeeds, reports the blob as
  // missing and is marked incomplete.
  auto nothing = run(empty, {h("blob")});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(seen(*nothing), (Seen{{h("blob")}, {}, {}, {}, {k_no_index_note, k_full_note}, 0, true}));
}

TEST(BlobVerification, IndexedWithoutReferencesMakesEveryStoredPackAnOrphan) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto p = writer.add_pack_v1({{"x"}});
  writer.add_shard({test::RepoWriter::record_of(p)});
  auto outcome = run(writer, {});
  ASSERT_TRUE(outcome.ok());
  // The pack is indexed and sound, but with no references nothing needs it. It is listed as an
  // orphan, and no blob counts as verified.
  EXPECT_EQ(seen(*outcome), (Seen{{}, {}, {p.id}, {}, {k_full_note}, 0, false}));
}

TEST(BlobVerification, QuickModeChecksPresenceOnly) {
  const std::string quick =
      "Quick verification checked metadata and confirmed every distinct referenced pack is present without reading "
      "pack contents; full verification finds unindexed packs and corruption inside pack data.";
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto a = writer.add_pack_v1({{"kept"}});
  auto b = writer.add_pack_v1({{"gone"}});
  auto c = writer.add_pack_v1({{"spare"}});
  // Without an index the map is rebuilt from the packs, and the run is incomplete.
  auto rebuilt = run(writer, {h("kept"), h("gone")}, false);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  // Both referenced blobs are found through the rebuilt map, yet verified stays 0 because quick
  // mode does not check blob contents.
  EXPECT_EQ(seen(*rebuilt), (Seen{{}, {}, {c.id}, {}, {k_no_index_note, quick}, 0, true}));

  writer.add_shard({test::RepoWriter::record_of(a), test::RepoWriter::record_of(b), test::RepoWriter::record_of(c)});
  // The index still names this pack, so the blob is found in the map and only the presence check
  // can show that its pack is gone.
  std::filesystem::remove(dir / b.key);
  test::flip_byte(dir / a.key, 0);  // quick mode reads no pack content
  auto indexed = run(writer, {h("kept"), h("gone")}, false);
  ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  EXPECT_EQ(seen(*indexed), (Seen{{h("gone")}, {}, {c.id}, {}, {quick}, 0, false}));
}

TEST(BlobVerification, QuickModeOnARemoteProvider) {
  // Packs and shards written to a folder, then copied into a remote backend without local paths.
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto kept = writer.add_pack_v1({{"kept"}});
  auto spare = writer.add_pack_v1({{"spare"}});
  auto backend = std::make_shared<test::MemoryBackend>();
  auto copy = [&](const std::string& key) { backend->set(key, test::read_text(dir / key)); };
  // Only the referenced pack is copied. The spare one is never put into the backend, so its later
  // listing as an orphan can only come from the index.
  copy(kept.key);
  store::RepositoryStore store;
  store.backend = backend;

  auto no_index = run_blob_verification_on_store(store, {h("kept")}, {.check = BlobCheck::quick});
  ASSERT_TRUE(no_index.ok()) << no_index.error().to_string();
  // On a remote store without an index, quick mode does not rebuild the map from the packs.
  // Nothing is listed as missing, and the incomplete flag and the note tell the caller that this
  // is no proof of presence.
  EXPECT_EQ(seen(*no_index),
            (Seen{{}, {}, {}, {},
                  {"Quick verification checked metadata, but the remote destination's durable pack index was "
                   "unavailable. Run full verification to inspect pack contents, then repair the index before relying "
                   "on restore."},
                  0,
                  true}));

  const std::string shard = writer.add_shard({test::RepoWriter::record_of(kept), test::RepoWriter::record_of(spare)});
  // The index files are copied under their paths relative to the repository folder, because those
  // paths are the keys the backend is asked for.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "index")) {
    if (entry.is_regular_file()) copy(std::filesystem::relative(entry.path(), dir.path()).string());
  }
  // The unreferenced pack is an orphan without any request, stored or not.
  auto indexed = run_blob_verification_on_store(store, {h("kept")}, {.check = BlobCheck::quick});
  ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  EXPECT_EQ(seen(*indexed),
            (Seen{{}, {}, {spare.id}, {},
                  {"Quick verification checked metadata and confirmed every distinct referenced pack is present "
                   "without reading pack contents; full verification finds unindexed packs and corruption inside pack "
                   "data.",
                   "Quick verification on a remote destination uses one bounded existence request per referenced pack; "
                   "run full verification to list stored packs and inspect their contents."},
                  0,
                  false}));
  (void)shard;
}

TEST(BlobVerification, EncryptedFormat3PacksAndAnOlderFormat1Pack) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true, .pack_format = 3});
  auto v3 =
      writer.add_pack_v3({{"frame one"}, {k_long, records::repo_records::BlobCompression::Zstd}});
  auto v1 = writer.add_pack_v1({{"old style"}});
  auto outcome = run(writer, {h("frame one"), h(k_long), h("old style")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(seen(*outcome), (Seen{{}, {}, {}, {}, {k_no_index_note, k_full_note}, 3, true}));
  pack_index::FoundLocation framed = outcome->blob_map.find(h(k_long));
  ASSERT_NE(framed, nullptr);
  // A frame length other than zero marks a location inside a format 3 pack. Records for format 1
  // packs, as built by hand above, have zero there.
  EXPECT_NE(framed->frame_len, 0u);
  EXPECT_EQ(framed->compression, records::repo_records::BlobCompression::Zstd);

  writer.add_shard({test::RepoWriter::record_of(v3), test::RepoWriter::record_of(v1)});
  auto indexed = run(writer, {h("frame one"), h(k_long), h("old style")});
  ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  EXPECT_EQ(seen(*indexed), (Seen{{}, {}, {}, {}, {k_full_note}, 3, false}));

  // A damaged byte changes the pack's identity, which format 3 always checks.
  test::flip_byte(dir / v1.key, 40);
  // Builds the damaged bytes in memory to get the digest the message must quote. Only the old pack
  // was touched, so the two framed blobs still verify and the count is 2.
  std::string bytes(v1.stored.begin(), v1.stored.end());
  bytes[40] ^= 0x01;
  auto damaged = run(writer, {h("frame one"), h(k_long), h("old style")});
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(seen(*damaged),
            (Seen{{},
                  {{h("old style"),
                    "stored pack identity mismatch: key declares " + v1.id + ", stored bytes hash to " + h(bytes)}},
                  {},
                  {},
                  {k_full_note},
                  2,
                  false}));
}

TEST(BlobVerification, AFormat3FrameDamagedBeforeThePackWasNamed) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true, .pack_format = 3});
  pack::pack_v3::PackIdentifier id{};
  id.fill(0x44);
  auto built = test::build_pack_v3(*writer.keys(), {{"intact frame"}, {"damaged frame"}}, id);
  const auto& second = built.entries[1];
  // The change is made before the pack is named, so its identity holds. It hits the last byte of
  // the second frame, which makes authentication of that frame fail and leaves the first one
  // readable.
  built.bytes[second.frame_offset + second.frame_len - 1] ^= 0x01;  // the second frame's tag
  auto pack = writer.add_pack_bytes(built.bytes);
  auto outcome = run(writer, {h("intact frame"), h("damaged frame")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // A frame that fails authentication yields no content to hash, so the corrupt item carries the
  // decryption error where a digest would otherwise be.
  const std::vector<CorruptItem> corrupt = {{h("damaged frame"), "aead decrypt failed (wrong key, tampered, or wrong aad)"}};
  EXPECT_EQ(seen(*outcome), (Seen{{}, corrupt, {}, {}, {k_no_index_note, k_full_note}, 1, true}));

  auto record = test::RepoWriter::record_of(pack);
  for (const auto& e : built.entries) {
    // The blob entries are copied from the built pack into the index record. The plain offset is 0
    // here, as the frame offset and frame length are what locate the data.
    record.blobs.push_back({e.hash, 0, e.stored_len, e.uncompressed_len, pack::compression_from_code(e.compression),
                            e.frame_offset, e.frame_len});
  }
  writer.add_shard({record});
  auto indexed = run(writer, {h("intact frame"), h("damaged frame")});
  ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  EXPECT_EQ(seen(*indexed), (Seen{{}, corrupt, {}, {}, {k_full_note}, 1, false}));
}

TEST(BlobVerification, AnEncryptedPackNeitherOpenAcceptsNamesBothFailures) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true, .pack_format = 3});
  auto junk = writer.add_pack_bytes(test::bytes_of("neither a sealed pack nor a version-3 footer, but long enough"));
  auto outcome = run(writer, {h("wanted")});
  ASSERT_TRUE(outcome.ok());
  // No trailer can be read from this pack, so nothing ties the wanted blob to it. The blob is
  // therefore missing rather than corrupt, and the pack is unreadable with the errors of both
  // attempts to open it.
  EXPECT_EQ(seen(*outcome), (Seen{{h("wanted")},
                                  {},
                                  {},
                                  {{junk.id, "stored pack could not be opened or authenticated: bad pack magic (v3); compatibility open failed: bad sealed-file magic"}},
                                  {k_no_index_note, k_full_note},
                                  0,
                                  true}));
}

}  // namespace
}  // namespace qs::verify_blobs
