/*
 * Checks how pack-index shards are named, parsed and searched, from a single key string up to
 * whole repositories on disk. Small helpers build shard JSON from fixed identities, and the
 * expected results are mostly compared as text, so the wording of an error and the order of the
 * checks are part of what is held. The parsing tests run the same text through a whole-map reader,
 * a set reader and a single-hash reader, the latter two both from memory and streamed. The
 * repository tests write shards through RepoWriter, then count, fail or hook platform calls to
 * show when a file is opened, how often it is read and which error comes back.
 */
#include <gtest/gtest.h>

#include "hashing/keyed_text.h"
#include "index/durable_index.h"
#include "pack/pack.h"
#include "pack_index/record_find.h"
#include "pack_index/record_load.h"
#include "pack_index/resolve.h"
#include "pack_index/shard.h"
#include "platform/call_count.h"
#include "platform/platform.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using records::repo_records::BlobCompression;

// Success folds into the text "ok", so one string comparison covers both outcomes and a mismatch
// prints the actual error.
std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }

// Canonical identities are 64 lowercase hex characters. Packs use digits and blobs use letters, so
// a pack and a blob identity cannot be mistaken for each other in a failure message.
const std::string P1 = std::string(64, '1');
const std::string P2 = std::string(64, '2');
const std::string H1 = std::string(64, 'a');
const std::string H2 = std::string(64, 'b');
const std::string H3 = std::string(64, 'c');
const std::string H4 = std::string(64, 'd');
const std::string H5 = std::string(64, 'e');
const std::string H6 = std::string(64, 'f');

// The defaults describe a valid blob: with no compression key, the stored and uncompressed lengths
// have to be equal, here 5 and 5. A test that changes one length must change the other unless it
// wants a fault.
std::string blob(std::string_view hash, uint64_t offset = 0, uint64_t len = 5, uint64_t ulen = 5) {
  return util::fmt(R"({"hash":"{}","offset":{},"len":{},"uncompressed_len":{}})", hash, offset, len,
                   ulen);
}
// Both arguments are pasted in unchecked, so a caller can pass an empty blob list, several blobs
// joined by commas, or a malformed pack identity.
std::string record(std::string_view pack, std::string_view blobs) {
  return util::fmt(R"({"pack_id":"{}","blobs":[{}]})", pack, blobs);
}

// Parsing a key has three outcomes: an identity, a silent pass for files that are not shards, and
// an error for a .json name that looks like a shard but breaks the naming rules.
TEST(ShardKey, AcceptsOnlyCanonicalNamesDirectlyBeneathIndex) {
  struct Case {
    std::string key;
    std::string want;  // identity, "-" for passed over, or the error
  };
  const std::string id = std::string(64, 'e');
  // The extension is judged early: .txt and .js names are passed over, while a .json name must
  // have a canonical stem and sit directly in index/. The .tmp- name is passed over although it
  // ends in .json. A stem of 63 lowercase characters and one capital E has the right length and
  // still fails.
  const Case cases[] = {
      {"index/" + id + ".json", id},
      {"prefix/index/" + id + ".json", id},
      {"index/a.js", "-"},
      {"index/.json", "durable pack-index shard has noncanonical content identity .json"},
      {"index/.tmp-" + id + ".json", "-"},
      {"index/" + id + ".txt", "-"},
      {"index/sub/" + id + ".json", "durable pack-index shard is not directly beneath index/: index/sub/" + id + ".json"},
      {id + ".json", "durable pack-index shard is not directly beneath index/: " + id + ".json"},
      {"index/" + std::string(63, 'e') + "E.json",
       "durable pack-index shard has noncanonical content identity " + std::string(63, 'e') + "E.json"},
      {"index/abc.json", "durable pack-index shard has noncanonical content identity abc.json"},
  };
  for (const auto& c : cases) {
    auto got = pack_index::parse_shard_key(c.key);
    // The result wraps an optional, so the error is tested first and the empty optional second;
    // only then is the identity read.
    std::string text = !got.ok() ? got.error().to_string() : got.value() ? *got.value() : "-";
    EXPECT_EQ(text, c.want) << c.key;
  }
}

TEST(BlobLocationCheck, AppliesTheRulesInOrder) {
  struct Case {
    std::string hash;
    uint64_t offset, len, ulen;
    BlobCompression comp;
    uint64_t frame_offset, frame_len;
    std::string want;
  };
  const auto N = BlobCompression::None;
  const auto Z = BlobCompression::Zstd;
  // Uncompressed data needs equal lengths, while Zstd data of 10 bytes stored for 10 bytes is
  // refused. A frame adds 40 bytes to the stored length, so 100 needs 140 and 5 needs 45. A frame
  // length of 0 means no frame, which is why a frame offset of 3 is then an error. The overflow
  // rows add 5 to UINT64_MAX - 2 and 45 to UINT64_MAX - 10.
  const Case cases[] = {
      {H1, 0, 5, 5, N, 0, 0, "ok"},
      {H1, 0, 100, 100, N, 7, 140, "ok"},
      {"A" + H1.substr(1), 0, 5, 5, N, 0, 0, "durable pack index contains noncanonical blob identity A" + H1.substr(1)},
      {H1, 0, 0, 0, N, 0, 0, "pack blob declares invalid uncompressed length 0; expected 1..=4194304"},
      {H1, 0, 10, 11, N, 0, 0, "pack blob stored length 10 is inconsistent with None and uncompressed length 11"},
      {H1, 0, 10, 10, Z, 0, 0, "pack blob stored length 10 is inconsistent with Zstd and uncompressed length 10"},
      {H1, UINT64_MAX - 2, 5, 5, N, 0, 0, "durable pack index blob " + H1 + " range overflows"},
      {H1, 0, 5, 5, N, 3, 0, "durable pack index blob " + H1 + " has a frame offset without a frame length"},
      {H1, 1, 5, 5, N, 0, 45, "durable pack index v3 blob " + H1 + " has a nonzero plaintext-frame offset"},
      {H1, 0, 100, 100, N, 0, 141,
       "durable pack index v3 blob " + H1 + " frame length 141 does not equal stored length plus authenticated framing 140"},
      {H1, 0, 5, 5, N, UINT64_MAX - 10, 45, "durable pack index blob " + H1 + " frame range overflows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pack_index::check_blob_location(c.hash, c.offset, c.len, c.ulen, c.comp, c.frame_offset, c.frame_len)),
              c.want)
        << c.want;
  }
}

// ---- the readers of one shard ----

struct Readers {
  // Whole-map reader.
  static engine_error::Result<pack_index::BlobLocationMap> whole(std::string_view text) {
    // The loader fills the map in place, but a caller sees it only on success; a failed load
    // returns the error and not the entries gathered before it.
    pack_index::BlobLocationMap map;
    json::Reader r(text);
    QS_CHECK(pack_index::record_load::load_all_locations(r, map));
    return map;
  }
  // Set reader, in memory or streamed in small refills.
  static engine_error::Result<pack_index::BlobLocationMap> wanted(std::string_view text,
                                                                  const pack_index::WantedKeys& want,
                                                                  bool streamed) {
    pack_index::BlobLocationMap map;
    json::MemoryStream stream(text);
    if (streamed) {
      // A 64-character identity is longer than this refill size of 7, so hashes and pack ids are
      // split across refills and must be put together again.
      json::Reader r(stream, 7);
      QS_CHECK(pack_index::record_load::load_wanted_locations(r, want, map));
    } else {
      json::Reader r(text);
      QS_CHECK(pack_index::record_load::load_wanted_locations(r, want, map));
    }
    return map;
  }
  // Looks up one hash. An empty optional in a successful result means the shard has no location
  // for it outside the excluded packs, which is different from a shard that cannot be parsed.
  static engine_error::Result<std::optional<pack_index::BlobLocation>> single(
      std::string_view text, std::string_view hash, bool streamed,
      const hashing::KeyedTextSet& excluded = {}) {
    std::optional<pack_index::BlobLocation> slot;
    json::MemoryStream stream(text);
    if (streamed) {
      // A refill of 5 cuts the text at other places than the set reader's 7, so the two readers
      // meet different token splits.
      json::Reader r(stream, 5);
      QS_CHECK(pack_index::record_find::find_location(r, hash, excluded, slot));
    } else {
      json::Reader r(text);
      QS_CHECK(pack_index::record_find::find_location(r, hash, excluded, slot));
    }
    return slot;
  }
};

// The streaming readers agree with the whole reader wherever the whole reader accepts the shard.
TEST(ShardReaders, StreamingReadersAgreeWithTheWholeReader) {
  // A framed, compressed blob that passes the location rules: 100 stored bytes are fewer than 200,
  // the offset is 0, and the frame length is 100 + 40 = 140.
  const std::string v3 =
      util::fmt(R"({"hash":"{}","offset":0,"len":100,"uncompressed_len":200,"compression":"zstd",)"
                R"("frame_file_offset":4000,"frame_len":140})",
                H3);
  // The third shard lists H1 twice, at offset 0 in P1 and offset 9 in P2. Agreement between the
  // readers there means that they keep the same one of the two.
  const std::string shards[] = {
      "[]",
      "[" + record(P1, blob(H1) + "," + blob(H2, 5)) + "]",
      "[" + record(P1, blob(H1)) + "," + record(P2, blob(H1, 9) + "," + blob(H2)) + "]",
      // blobs before pack_id, unknown keys, escapes, white space
      " [ {\"extra\": {\"x\":[1,2,{}]}, \"blobs\": [" + blob(H2, 3) + "], \"pack_\\u0069d\": \"" + P2 + "\"} ,\n" +
          record(P1, v3) + " ]\r\n",
      "[" + record(P1, "") + "," + record(P2, blob(H3, 11, 7, 7)) + "]",
  };
  for (const auto& text : shards) {
    auto whole = Readers::whole(text);
    ASSERT_TRUE(whole.ok()) << text << "\n" << whole.error().to_string();
    // These are all the hashes the shards above use. A shard with another hash would need it added
    // here, or the size comparison would fail.
    pack_index::WantedKeys all{H1, H2, H3};
    for (bool streamed : {false, true}) {
      auto set = Readers::wanted(text, all, streamed);
      ASSERT_TRUE(set.ok()) << text << "\n" << set.error().to_string();
      // Equal sizes, together with finding each entry of the whole map below, prove that the set
      // reader added nothing and dropped nothing.
      EXPECT_EQ(set.value().size(), whole.value().size()) << text;
      for (const auto& [hash, loc] : whole.value()) {
        auto got = set.value().find(hash);
        ASSERT_NE(got, nullptr) << text;
        EXPECT_EQ(*got, loc) << text;
        auto one = Readers::single(text, hash, streamed);
        ASSERT_TRUE(one.ok()) << one.error().to_string();
        ASSERT_TRUE(one.value().has_value());
        EXPECT_EQ(*one.value(), loc) << text;
      }
    }
  }
}

// The readers differ on purpose in how strict they are. The whole-map reader validates every blob
// and requires both fields, while the set and single readers let faults pass in blobs nobody asked
// for. Faults in the document's syntax or in a pack identity are refused by all three.
TEST(ShardReaders, RecordGrammarFaults) {
  struct Case {
    std::string name;
    std::string text;
    std::string whole;   // error prefix of the whole-map reader, or "ok"
    std::string wanted;  // error prefix of the set and single readers (H1 wanted), or "ok"
  };
  // This blob belongs to H2 while the lookups below ask for H1, so its zero length matters to the
  // whole-map reader alone.
  const std::string zero = blob(H2, 0, 0, 0);
  // An empty blobs array is enough to make the set and single readers demand a pack_id, though a
  // record with neither field passes them. The last two rows place the fault after H1 has been
  // found, so even the single reader has to go on to the end of the document before it answers.
  // The positional record shows the reverse difference: the whole-map reader takes it and the
  // others do not.
  const Case cases[] = {
      {"blobs without pack_id", R"([{"blobs":[]}])", "missing field `pack_id`", "pack-index record missing pack_id at line 1 column"},
      {"empty record", "[{}]", "missing field `pack_id`", "ok"},
      {"pack_id only", "[{\"pack_id\":\"" + P1 + "\"}]", "missing field `blobs`", "ok"},
      {"unwanted zero length", "[" + record(P1, zero) + "]", "pack blob declares invalid uncompressed length 0", "ok"},
      {"wanted zero length", "[" + record(P1, blob(H1, 0, 0, 0)) + "]", "pack blob declares invalid uncompressed length 0",
       "pack blob declares invalid uncompressed length 0; expected 1..=4194304 at line 1 column"},
      {"noncanonical pack", "[" + record("P", blob(H2)) + "]", "durable pack index contains noncanonical pack identity P",
       "durable pack index contains noncanonical pack identity P at line"},
      {"positional record", "[[\"" + P1 + "\",[]]]", "ok", "invalid type: sequence, expected a pack-index record"},
      {"not an array", "{}", "invalid type: map, expected a pack-index record array",
       "invalid type: map, expected a pack-index record array"},
      {"blobs not an array", "[{\"pack_id\":\"" + P1 + "\",\"blobs\":{}}]", "invalid type: map, expected a sequence",
       "invalid type: map, expected a pack-index blob array"},
      {"syntax error after the record", "[" + record(P1, blob(H1)) + ",{]", "key must be a string", "key must be a string"},
      {"trailing characters", "[" + record(P1, blob(H1)) + "] x", "trailing characters", "trailing characters"},
  };
  for (const auto& c : cases) {
    // The lambda is generic because the readers return different result types. Its ASSERT leaves
    // the lambda only, so the other readers and cases still run after a failure.
    auto check = [&](const auto& got, const std::string& want, std::string_view reader) {
      if (want == "ok") {
        EXPECT_TRUE(got.ok()) << c.name << " / " << reader << ": " << got.error().to_string();
        return;
      }
      ASSERT_FALSE(got.ok()) << c.name << " / " << reader;
      // Broken value rules, such as a zero length, are reported under the same Json kind as syntax
      // errors.
      EXPECT_EQ(got.error().kind(), engine_error::EngineError::Kind::Json) << c.name;
      // The expected text is searched for anywhere in the message, because the rendered error puts
      // its kind in front, as in "json error: ".
      EXPECT_NE(got.error().to_string().find(want), std::string::npos)
          << c.name << " / " << reader << ": " << got.error().to_string();
    };
    check(Readers::whole(c.text), c.whole, "whole");
    for (bool streamed : {false, true}) {
      check(Readers::wanted(c.text, {H1}, streamed), c.wanted, "set");
      check(Readers::single(c.text, H1, streamed), c.wanted, "single");
    }
  }
}

TEST(ShardReaders, SingleReaderPassesOverExcludedPacksAndAKeptArrayUsesTheLastPackId) {
  const std::string text = "[" + record(P1, blob(H1, 1)) + "," + record(P2, blob(H1, 2)) + "]";
  auto first = Readers::single(text, H1, false);
  // Both the result and the optional inside it must hold a value before the dereference below.
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_EQ(*first.value()->pack_id, P1);
  // Excluding P1 makes the reader go past offset 1 and continue to the next record, which gives
  // offset 2 from P2. This is how a caller can ask again after finding a pack unusable.
  auto second = Readers::single(text, H1, true, {P1});
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(*second.value()->pack_id, P2);
  EXPECT_EQ(second.value()->offset, 2u);
  // With both packs excluded the answer is a success without a location, not an error.
  auto none = Readers::single(text, H1, false, {P1, P2});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  // A second pack_id replaces the first for a kept array.
  const std::string twice = "[{\"blobs\":[" + blob(H1) + "],\"pack_id\":\"" + P1 + "\",\"pack_id\":\"" + P2 + "\"}]";
  // The blobs array comes before either pack_id, so the location has to be held without a pack
  // until one is known. P2, the later of the two, is the one attached.
  EXPECT_EQ(*Readers::single(twice, H1, false).value().value().pack_id, P2);
}

// ---- shards in a repository ----

TEST(DurableIndex, LoadsEveryShardPlainAndSealed) {
  // A plain and an encrypted repository must give the same answers from the same content.
  for (bool encrypted : {false, true}) {
    test::ScratchDir dir;
    test::RepoWriter repo(dir.path(), {.encrypted = encrypted});
    auto pack = repo.add_pack_v1({{"one", BlobCompression::None}, {"two", BlobCompression::None}});
    repo.add_shard({test::RepoWriter::record_of(pack)});
    repo.add_shard_text("[" + record(P1, blob(H1)) + "]");
    repo.put("index/notes.txt", "passed over");
    auto map = index::load_blob_map_from_durable_index(repo.store());
    ASSERT_TRUE(map.ok()) << map.error().to_string();
    // Two blobs come from the real pack and one from the text shard; notes.txt adds none and
    // causes no error.
    EXPECT_EQ(map.value().size(), 3u);
    auto one = map.value().find(test::blob_hash("one"));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(*one->pack_id, pack.id);
    // The located blobs are readable where the location says.
    auto hashes = pack_index::WantedKeys{test::blob_hash("one"), test::blob_hash("two")};
    // Resolving also requires the pack itself to be in the store. That holds for the pack added
    // above, but not for P1, which the text shard merely names.
    auto resolved = pack_index::resolve_blob_locations(repo.store(), hashes);
    ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
    EXPECT_EQ(resolved.value().size(), 2u);
  }
}

// The streamed road opens the shard beneath the repository folder: the index folder replaced by a
// link to a sound copy outside after the key was resolved, just before the open, is refused
// rather than followed.
TEST(DurableIndex, StreamedShardRefusesALinkedIndexFolder) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir / "repo");
  std::string id = repo.add_shard_text("[" + record(P1, blob(H1)) + "]");
  auto store = repo.store();
  // The last open of a clean run is the one of the file itself; the swap comes right before it.
  uint64_t opens = 0;
  {
    // With an error code of 0 the hook fails nothing and just runs its action at each open from
    // the first on. The clean run therefore succeeds and leaves the number of opens behind.
    platform::ScopedFault count({platform::FaultOp::open, 1, 0, 1000, [&] { ++opens; }});
    ASSERT_EQ(error_of(pack_index::open_shard(store, id, pack_index::ShardRoad::stream_when_local)), "ok");
  }
  // The count is used next as the position of the open to hook, so it must be at least 1.
  ASSERT_GT(opens, 0u);
  // The hook fires once, at the open with that number, and again injects no error, so the refusal
  // must come from the path check itself. The rename has to come first, since it frees the name
  // that the link then takes.
  platform::ScopedFault swap({platform::FaultOp::open, opens, 0, 1, [&] {
                                std::filesystem::rename(dir / "repo/index", dir / "outside");
                                (void)dir.symlink("repo/index", dir / "outside");
                              }});
  EXPECT_EQ(error_of(pack_index::open_shard(store, id, pack_index::ShardRoad::stream_when_local)), "io error: file component is a reparse point or non-file");
  // Proves that the swap really happened; without it, an error raised earlier could pass for the
  // refusal.
  EXPECT_EQ(swap.hits(), 1u);
}

TEST(DurableIndex, ShardIdentityIsProvedOnEveryRoad) {
  for (bool encrypted : {false, true}) {
    test::ScratchDir dir;
    test::RepoWriter repo(dir.path(), {.encrypted = encrypted});
    std::string id = repo.add_shard_text("[" + record(P1, blob(H1)) + "]");
    // P1 is made present so that H1 would resolve if the shard were accepted. A missing pack
    // therefore cannot hide the mismatch.
    repo.put("packs/11/11/" + P1, "present");
    std::string key = "index/" + id + ".json";
    auto stored = test::read_text(dir.path() / key);
    // One flipped bit keeps the file's length and name. The expected message hashes the bytes as
    // stored, so the same proof covers plain and sealed shards.
    stored[stored.size() - 3] ^= 1;
    repo.put(key, stored);
    std::string want = "durable pack-index shard identity mismatch: filename declares " + id + ", stored bytes hash to " +
                       hashing::blake3_hex(stored);
    // The whole-map load, the set lookup and the single lookup must each report the same mismatch,
    // so none of them may skip the proof.
    EXPECT_EQ(error_of(index::load_blob_map_from_durable_index(repo.store())), want);
    EXPECT_EQ(error_of(pack_index::resolve_blob_locations(repo.store(), {H1})), want);
    EXPECT_EQ(error_of(pack_index::resolve_blob_location(repo.store(), H1)), want);
  }
}

TEST(ResolveBlobLocations, PrefersPresentPacksInListingOrder) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  std::string s1 = repo.add_shard_text("[" + record(P1, blob(H1, 1)) + "]");
  std::string s2 = repo.add_shard_text("[" + record(P2, blob(H1, 2) + "," + blob(H2, 3)) + "]");
  // Shard names derive from their content, so which one lists first is not known in advance.
  // Comparing the identities tells which pack belongs to the earlier shard.
  const std::string& first_pack = s1 < s2 ? P1 : P2;
  const std::string& second_pack = s1 < s2 ? P2 : P1;
  // Neither pack present: nothing is found.
  EXPECT_TRUE(pack_index::resolve_blob_location(repo.store(), H1).value() == std::nullopt);
  EXPECT_TRUE(pack_index::resolve_blob_locations(repo.store(), {H1, H2}).value().empty());
  // Only the pack of the later shard is present: its location is returned.
  repo.put(*pack::pack_storage_key(second_pack), "x");
  // The earlier shard also has H1, but its pack is absent, so the search must go on to the next
  // shard instead of stopping at the first match.
  EXPECT_EQ(*pack_index::resolve_blob_location(repo.store(), H1).value()->pack_id, second_pack);
  EXPECT_EQ(*pack_index::resolve_blob_locations(repo.store(), {H1}).value().find(H1)->pack_id, second_pack);
  // Both present: the first in listing order wins, and the whole-map loader keeps it regardless.
  repo.put(*pack::pack_storage_key(first_pack), "x");
  EXPECT_EQ(*pack_index::resolve_blob_location(repo.store(), H1).value()->pack_id, first_pack);
  // H3 is in no shard. It is simply left out of the answer, so the size is 2 and the request still
  // succeeds.
  auto both = pack_index::resolve_blob_locations(repo.store(), {H1, H2, H3});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value().size(), 2u);
  EXPECT_EQ(*both.value().find(H1)->pack_id, first_pack);
  EXPECT_EQ(*index::load_blob_map_from_durable_index(repo.store()).value().find(H1)->pack_id, first_pack);
}

// Blobs behind several missing packs, one after the other in document order: each hash takes its
// first location in a present pack, as a lookup of that hash alone finds it, and the shards are
// read once, as for a hash that no pack holds, however many blobs lie in missing packs.
TEST(ResolveBlobLocations, OnePassPlacesBlobsPastSeveralMissingPacks) {
  // Except for H5 and its 6, a blob's offset repeats its pack's number, so the offset in an answer
  // shows which copy was chosen.
  const std::string P3 = std::string(64, '3'), P4 = std::string(64, '4'), P5 = std::string(64, '5');
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  // With only P3 and P4 present, H1 passes over P1 and P2 to offset 3, H2 passes over P1 and takes
  // P3 before P4, and H3 passes over P2. H4 has a single copy, in P4.
  repo.add_shard_text("[" + record(P1, blob(H1, 1) + "," + blob(H2, 1)) + "," +
                      record(P2, blob(H1, 2) + "," + blob(H3, 2)) + "," +
                      record(P3, blob(H1, 3) + "," + blob(H2, 3) + "," + blob(H3, 3)) + "," +
                      record(P4, blob(H2, 4) + "," + blob(H4, 4)) + "]");
  // H6 lies only in the absent P5. H5 comes after it in the same shard and must still be found in
  // P4.
  repo.add_shard_text("[" + record(P5, blob(H6, 5)) + "," + record(P4, blob(H5, 6)) + "]");
  for (const std::string* present : {&P3, &P4}) repo.put(*pack::pack_storage_key(*present), "x");
  auto store = repo.store();

  const pack_index::WantedKeys wanted{H1, H2, H3, H4, H5, H6};
  platform::ScopedCallCount placing;
  auto placed = pack_index::resolve_blob_locations(store, wanted);
  // The count is saved at once, because the counter stays in scope and the single lookups below
  // read the shards again.
  const uint64_t reads = placing.count(platform::CallKind::byte_read);
  ASSERT_TRUE(placed.ok()) << placed.error().to_string();
  const std::pair<const std::string*, uint64_t> want[] = {{&H1, 3}, {&H2, 3}, {&H3, 3}, {&H4, 4}, {&H5, 6}};
  EXPECT_EQ(placed->size(), std::size(want));
  for (const auto& [hash, offset] : want) {
    pack_index::FoundLocation found = placed->find(*hash);
    ASSERT_TRUE(found) << *hash;
    EXPECT_EQ(found->offset, offset) << *hash;
    // Offset 3 occurs only in P3; the other expected offsets, 4 and 6, belong to P4.
    EXPECT_EQ(*found->pack_id, offset == 3 ? P3 : P4) << *hash;
    EXPECT_TRUE(*found == *pack_index::resolve_blob_location(store, *hash).value()) << *hash;
  }
  EXPECT_FALSE(placed->find(H6)) << "only in a missing pack";
  EXPECT_FALSE(pack_index::resolve_blob_location(store, H6).value().has_value());

  platform::ScopedCallCount reading_all;
  // A hash that no shard contains sets the baseline: the cost of reading the shards through once.
  // The equality below fails if absent packs make the earlier lookup read them again.
  EXPECT_TRUE(pack_index::resolve_blob_locations(store, {std::string(64, '9')})->empty());
  EXPECT_EQ(reads, reading_all.count(platform::CallKind::byte_read));
}

// A shard damaged in itself is answered as such, so that a restore can place its blobs without
// the index; a failure to read one (the disk, its name) is an error, never taken for damage.
TEST(ResolveBlobLocations, TellsADamagedShardFromAFailureToReadIt) {
  struct Case {
    std::string name;
    bool encrypted;
    // Puts the case's single index file in place: already bad, or sound when the reads are what
    // will fail.
    std::function<void(test::RepoWriter&)> damage;
    // Reads of a sound run, counted from its last: the first of them and every one after fail.
    // A shard streamed from its file is read twice, each time to the end: 4 reads, the last two
    // after it was proved.
    uint64_t reads_fail_from_end;
    std::string want;  // "damaged: <error>" or "error: <error>"; <id> stands for the bad shard's identity
  };
  // Half the bytes stay under the original name, so the digest no longer matches, whether the
  // shard is plain or sealed.
  auto cut = [](test::RepoWriter& repo) {
    std::string id = repo.add_shard_text("[" + record(P2, blob(H2)) + "]");
    std::string key = "index/" + id + ".json";
    std::string stored = test::read_text(repo.root() / key);
    repo.put(key, stored.substr(0, stored.size() / 2));
  };
  // The shard is stored under the digest of this very text, so its identity holds and any fault
  // has to come out while it is parsed. The text is captured by value because the returned
  // function outlives the argument.
  auto shard_of = [](std::string text) { return [text](test::RepoWriter& repo) { repo.add_shard_text(text); }; };
  const Case cases[] = {
      {"a plain shard cut in half", false, cut, 0, "damaged: durable pack-index shard identity mismatch"},
      {"a sealed shard cut in half", true, cut, 0, "damaged: durable pack-index shard identity mismatch"},
      {"a document cut short under its own digest", false, shard_of("[" + record(P2, "")), 0, "damaged: "},
      {"a record with a noncanonical pack", false, shard_of("[" + record("P2", blob(H2)) + "]"), 0,
       "damaged: json error: durable pack index contains noncanonical pack identity P2 at line 1 column"},
      {"plain text where a sealed shard belongs", true,
       [](test::RepoWriter& repo) {
         // The name is the true digest of these bytes, so it is not the name that is wrong but the
         // missing seal.
         std::string text = "[" + record(P2, blob(H2)) + "]";
         repo.put("index/" + hashing::blake3_hex(text) + ".json", text);
       },
       0, "damaged: "},
      {"a failed read while the shard is proved", false, shard_of("[" + record(P2, blob(H2)) + "]"), 4,
       "error: io error: Input/output error (os error 5)"},
      {"a failed read once the shard is proved", false, shard_of("[" + record(P2, blob(H2)) + "]"), 2,
       "error: io error: Input/output error (os error 5)"},
      {"a stray name", false, [](test::RepoWriter& repo) { repo.put("index/abc.json", "[]"); }, 0,
       "error: durable pack-index shard has noncanonical content identity abc.json"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    test::RepoWriter repo(dir.path(), {.encrypted = c.encrypted});
    c.damage(repo);
    std::string bad;
    // Each case leaves exactly one file in the folder, so the last name seen is the bad shard's.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "index")) bad = entry.path().filename().string();
    auto store = repo.store();
    // Sorts a lookup into three outcomes: a failed result, a successful result that carries a
    // DamagedShard, or an ordinary answer, which may also be that nothing was found. It is generic
    // because the set and single lookups return different types.
    auto describe = [&](const auto& located) -> std::string {
      if (!located.ok()) return "error: " + located.error().to_string();
      if (const auto* damaged = std::get_if<pack_index::DamagedShard>(&located.value())) {
        EXPECT_EQ(damaged->key, "index/" + bad) << c.name;
        return "damaged: " + damaged->error.to_string();
      }
      return "answered";
    };
    // Runs `lookup` with the case's failing reads, if any.
    auto failing = [&](auto lookup) {
      if (c.reads_fail_from_end == 0) return describe(lookup());
      uint64_t reads = 0;
      {
        // A first run counts the reads without failing any. The pack P2 is never stored, so this
        // sound run locates nothing and still counts as answered.
        platform::ScopedFault count({.op = platform::FaultOp::read, .times = 1000000, .action = [&] { ++reads; }});
        EXPECT_EQ(describe(lookup()), "answered") << c.name;
      }
      // With 4 reads in the sound run, 4 gives nth = 4 - 4 + 1 = 1, so the proving pass fails at
      // once, while 2 gives nth = 3, the first read after the proof. The large repeat count makes
      // the later reads fail too, so trying again cannot succeed.
      platform::ScopedFault fail(
          {.op = platform::FaultOp::read, .nth = reads - c.reads_fail_from_end + 1, .error = EIO, .times = 1000000});
      return describe(lookup());
    };
    const std::string set = failing([&] { return pack_index::locate_blob_locations(store, {H1, H2}); });
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(set.rfind(c.want, 0), 0u) << c.name << ": " << set;
    const std::string one = failing([&] { return pack_index::locate_blob_location(store, H2); });
    EXPECT_EQ(one.rfind(c.want, 0), 0u) << c.name << ": " << one;
    // The lookups a restore does not ask to tell damage apart fail with the same error.
    if (c.want.starts_with("damaged: ")) {
      // Dropping the 9 characters of "damaged: " leaves the error text, which these lookups return
      // as a plain failure.
      EXPECT_EQ(error_of(pack_index::resolve_blob_locations(store, {H1, H2})).rfind(c.want.substr(9), 0), 0u) << c.name;
    }
  }
}

TEST(ResolveBlobLocations, ChecksRequestsBeforeTouchingTheStore) {
  store::RepositoryStore store;
  auto backend = std::make_shared<test::MemoryBackend>();
  // Listing is made to fail, so a lookup that reaches the store shows itself by this message.
  backend->fail("list", engine_error::EngineError::message("listing refused"));
  store.backend = backend;
  // An empty request succeeds even now, which shows that it is answered without listing anything.
  EXPECT_TRUE(pack_index::resolve_blob_locations(store, pack_index::WantedKeys{}).value().empty());
  EXPECT_EQ(error_of(pack_index::resolve_blob_locations(store, {std::string(63, 'a')})),
            "restore requested a noncanonical blob identity " + std::string(63, 'a'));
  EXPECT_EQ(error_of(pack_index::resolve_blob_location(store, "x")), "restore requested a noncanonical blob identity x");
  // A well-formed hash does reach the listing. This also confirms that the failure was armed while
  // the malformed requests were refused.
  EXPECT_EQ(error_of(pack_index::resolve_blob_location(store, H1)), "listing refused");
  // Clearing the failure leaves an empty store: loading gives an empty map and the lookup finds
  // nothing, both without an error.
  backend->fail("list", std::nullopt);
  EXPECT_TRUE(index::load_blob_map_from_durable_index(store).value().empty());
  EXPECT_FALSE(pack_index::resolve_blob_location(store, H1).value().has_value());
}

}  // namespace
}  // namespace qs
