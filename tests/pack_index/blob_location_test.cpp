#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "pack_index/blob_location.h"
#include "util/format.h"

namespace qs {
namespace {

using pack_index::BlobKey;
using pack_index::BlobLocation;
using pack_index::BlobLocationMap;

// Hand-written keys that differ in one late digit only, which a table hashing only the leading
// bytes would pile into one probe run.
std::string key_text(size_t i) { return std::string(52, '0') + util::fmt("{}", 100000000000 + i); }

BlobLocation at(uint64_t offset, std::string pack = std::string(64, 'p')) {
  BlobLocation l;
  l.pack_id = std::make_shared<const std::string>(std::move(pack));
  l.offset = offset;
  return l;
}

TEST(BlobLocationMap, AnswersLookupsByTextAndByBytes) {
  const std::string lower = std::string(62, 'a') + "0f";
  const std::string upper = std::string(62, 'A') + "0F";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> inserted;  // in order, by insert_if_absent
    std::string asked;
    std::optional<uint64_t> found;  // the offset found, or a miss
  } cases[] = {
      {"hit", {{lower, 7}}, lower, 7},
      {"miss in an empty map", {}, lower, std::nullopt},
      {"miss beside another key", {{key_text(1), 1}}, key_text(2), std::nullopt},
      {"the first of a duplicate hash stays", {{lower, 1}, {lower, 2}}, lower, 1},
      {"upper case is another key", {{lower, 1}}, upper, std::nullopt},
      {"an upper-case key is found by its own text", {{upper, 3}, {lower, 4}}, upper, 3},
      {"a key of another length", {{"h1", 5}}, "h1", 5},
      {"a short key is not a prefix match", {{lower, 5}}, lower.substr(0, 63), std::nullopt},
      {"the empty text", {{"", 6}}, "", 6},
  };
  for (const Case& c : cases) {
    BlobLocationMap map;
    std::map<std::string, bool> added;
    for (const auto& [hash, offset] : c.inserted) {
      bool first = added.emplace(hash, true).second;
      EXPECT_EQ(map.insert_if_absent(hash, at(offset)), first) << c.what;
    }
    EXPECT_EQ(map.size(), added.size()) << c.what;
    pack_index::FoundLocation got = map.find(c.asked);
    ASSERT_EQ(got != nullptr, c.found.has_value()) << c.what;
    EXPECT_EQ(map.contains(c.asked), c.found.has_value()) << c.what;
    if (got) { EXPECT_EQ(got->offset, *c.found) << c.what; }
    if (std::optional<BlobKey> key = pack_index::parse_blob_key(c.asked)) {
      EXPECT_TRUE(map.find(*key) == got) << c.what;
      EXPECT_EQ(pack_index::blob_key_text(*key), c.asked) << c.what;
    }
  }
}

// Every location comes back exactly as it went in, whether the map could hold it in its compact
// form or had to keep it whole; a replacement may move a key between the two.
TEST(BlobLocationMap, HandsBackEveryLocationExactlyAtTheEdgesOfItsCompactForm) {
  using records::repo_records::BlobCompression;
  constexpr uint64_t k_u32 = 0xffffffffULL;
  auto make = [](std::shared_ptr<const std::string> pack, uint64_t offset, uint64_t len, uint64_t uncompressed,
                 uint64_t frame_offset, uint64_t frame_len, BlobCompression compression) {
    return BlobLocation{std::move(pack), offset, len, uncompressed, frame_offset, frame_len, compression};
  };
  auto p = std::make_shared<const std::string>(std::string(64, 'p'));
  auto q = std::make_shared<const std::string>(std::string(64, 'q'));
  const BlobLocation cases[] = {
      make(p, 0, 0, 0, 0, 0, BlobCompression::None),
      make(p, k_u32, k_u32, k_u32, 0, 0, BlobCompression::None),
      make(p, k_u32 + 1, 5, 5, 0, 0, BlobCompression::None),
      make(q, 7, k_u32 + 1, 9, 0, 0, BlobCompression::Zstd),
      make(q, 7, 5, k_u32 + 1, 0, 0, BlobCompression::None),
      make(p, 0, 5, 9, 100, 45, BlobCompression::Zstd),         // a frame: the blob and its 40 bytes
      make(p, 0, 5, 5, k_u32, 45, BlobCompression::None),
      make(p, 0, 5, 5, k_u32 + 1, 45, BlobCompression::None),  // a frame beyond 4 GiB
      make(p, 0, 5, 5, 100, 46, BlobCompression::None),        // a frame of another length
      make(p, 3, 5, 5, 100, 45, BlobCompression::None),        // a frame and an offset
      make(p, 0, k_u32 - 39, k_u32 - 39, 0, k_u32 + 1, BlobCompression::None),
      make(p, 0, 5, 5, 100, 0, BlobCompression::None),         // a frame offset without a frame
      make(nullptr, 1, 2, 3, 0, 0, BlobCompression::None),
      make(p, 1, 2, 3, 0, 0, static_cast<BlobCompression>(7)),
  };
  const size_t n = std::size(cases);
  BlobLocationMap map;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(map.insert_if_absent(key_text(i), cases[i]));
  map.insert_if_absent("not hex", cases[3]);
  // A pack id of the same text from another record is the same pack.
  map.insert_if_absent(key_text(n), make(std::make_shared<const std::string>(*q), 1, 1, 1, 0, 0, BlobCompression::None));
  for (size_t i = 0; i < n; ++i) {
    pack_index::FoundLocation got = map.find(key_text(i));
    ASSERT_TRUE(got) << i;
    EXPECT_TRUE(*got == cases[i]) << i;
    EXPECT_EQ(got->pack_id == nullptr, cases[i].pack_id == nullptr) << i;
    EXPECT_NE(got.entry(), pack_index::FoundLocation::k_no_entry) << i;
  }
  EXPECT_TRUE(*map.find("not hex") == cases[3]);
  EXPECT_EQ(map.find("not hex").entry(), pack_index::FoundLocation::k_no_entry);
  EXPECT_EQ(*map.find(key_text(n))->pack_id, *q);
  size_t seen = 0;
  for (const auto& [hash, location] : map) {
    if (hash.size() != 64 || hash == key_text(n)) continue;
    EXPECT_TRUE(location == cases[std::stoul(hash.substr(52)) - 100000000000]) << hash;
    ++seen;
  }
  EXPECT_EQ(seen, n);

  // Replacements in both directions, then an erase that moves the last entry into the hole.
  map.insert_or_replace(key_text(0), cases[2]);
  map.insert_or_replace(key_text(2), cases[0]);
  EXPECT_TRUE(*map.find(key_text(0)) == cases[2]);
  EXPECT_TRUE(*map.find(key_text(2)) == cases[0]);
  EXPECT_EQ(map.erase(key_text(0)), 1u);
  EXPECT_FALSE(map.find(key_text(0)));
  for (size_t i = 1; i < n; ++i) EXPECT_TRUE(*map.find(key_text(i)) == (i == 2 ? cases[0] : cases[i])) << i;
}

TEST(BlobLocationMap, ParsesOnlyLowerCaseHexadecimalOfSixtyFourDigits) {
  EXPECT_TRUE(pack_index::parse_blob_key(std::string(64, 'f')));
  EXPECT_FALSE(pack_index::parse_blob_key(std::string(64, 'F')));
  EXPECT_FALSE(pack_index::parse_blob_key(std::string(64, 'g')));
  EXPECT_FALSE(pack_index::parse_blob_key(std::string(63, 'a')));
  EXPECT_FALSE(pack_index::parse_blob_key(std::string(65, 'a')));
  EXPECT_FALSE(pack_index::parse_blob_key(std::string(63, 'a') + " "));
}

TEST(BlobLocationMap, ReplacesErasesAndIteratesManyEntries) {
  constexpr size_t k_count = 20000;
  BlobLocationMap map;
  map.reserve_more(10);  // a small reservation, then growth
  for (size_t i = 0; i < k_count; ++i) ASSERT_TRUE(map.insert_if_absent(key_text(i), at(i)));
  map.insert_if_absent("odd", at(99));
  for (size_t i = 0; i < k_count; ++i) EXPECT_FALSE(map.insert_if_absent(key_text(i), at(i + 1)));
  EXPECT_EQ(map.find(key_text(0))->offset, 0u) << "the first location stays";
  ASSERT_EQ(map.size(), k_count + 1);

  map.insert_or_replace(key_text(5), at(500, std::string(64, 'q')));
  map.insert_or_replace(key_text(k_count), at(k_count));
  EXPECT_EQ(*map.find(key_text(5)), at(500, std::string(64, 'q')));
  EXPECT_EQ(map.find(key_text(k_count))->offset, k_count);

  // Every third erased one at a time, then every entry of an odd offset at once.
  for (size_t i = 0; i <= k_count; i += 3) EXPECT_EQ(map.erase(key_text(i)), 1u);
  EXPECT_EQ(map.erase(key_text(0)), 0u);
  EXPECT_EQ(map.erase("odd"), 1u);
  map.erase_if([](const std::string&, const BlobLocation& l) { return l.offset % 2 == 1; });
  std::map<std::string, uint64_t> seen;
  for (const auto& [hash, location] : map) EXPECT_TRUE(seen.emplace(hash, location.offset).second) << hash;
  EXPECT_EQ(seen.size(), map.size());
  for (size_t i = 0; i <= k_count; ++i) {
    uint64_t offset = i == 5 ? 500 : i;
    bool kept = i % 3 != 0 && offset % 2 == 0;
    pack_index::FoundLocation got = map.find(key_text(i));
    ASSERT_EQ(got != nullptr, kept) << i;
    if (kept) {
      EXPECT_EQ(got->offset, offset) << i;
      EXPECT_EQ(seen.at(key_text(i)), offset) << i;
    }
  }
  EXPECT_FALSE(map.contains("odd"));
}

// Keys a map reads through references, as a restore's snapshot entries lend them.
struct Keys final : pack_index::BlobKeySource {
  uint32_t add(const std::string& text, uint32_t len = 0) {
    keys.push_back({*pack_index::parse_blob_key(text), len});
    return static_cast<uint32_t>(keys.size() - 1);
  }
  const BlobKey& blob_key(uint32_t reference) const override { return keys.at(reference).first; }
  uint32_t blob_len(uint32_t reference) const override { return keys.at(reference).second; }
  std::deque<std::pair<BlobKey, uint32_t>> keys;
};

// Whatever is done to it, a map reading some keys through references answers every lookup as a
// map holding every key itself.
TEST(BlobLocationMap, KeysReadThroughReferencesAnswerAsKeysHeldAsBytes) {
  constexpr size_t k_count = 3000;
  BlobLocationMap plain, mixed;
  for (size_t i = 0; i < k_count; ++i) {
    // Every fifth location kept whole, so that references and wide locations meet.
    BlobLocation l = at(i % 5 == 0 ? (1ULL << 33) + i : i, std::string(64, static_cast<char>('a' + i % 3)));
    l.uncompressed_len = i % 11;
    plain.insert_if_absent(key_text(i), l);
    mixed.insert_if_absent(key_text(i), l);
  }
  plain.insert_if_absent("odd", at(1));
  mixed.insert_if_absent("odd", at(1));

  // The even keys referred, some of them twice (a chunk shared by two files), in no set order.
  // A reference expecting another length than the location's is refused, unless the location
  // is kept whole with its own length.
  Keys keys;
  size_t referred = 0;
  for (size_t i = k_count; i-- > 0;) {
    const auto len = static_cast<uint32_t>(i % 11);
    const bool wrong = i % 4 == 0;
    if (i % 2 == 0) { EXPECT_EQ(mixed.refer(keys, keys.add(key_text(i), wrong ? len + 1 : len)), !wrong || i % 5 == 0) << i; }
    if (i % 6 == 0) { EXPECT_TRUE(mixed.refer(keys, keys.add(key_text(i), len))) << i; }
    referred += i % 2 == 0 && (!wrong || i % 5 == 0 || i % 6 == 0) ? 1 : 0;
  }
  EXPECT_FALSE(mixed.refer(keys, keys.add(key_text(k_count)))) << "not a key of the map";
  Keys other;
  EXPECT_FALSE(mixed.refer(other, other.add(key_text(1)))) << "a second source";
  EXPECT_FALSE(mixed.refer(keys, 1u << 31));
  mixed.drop_referred_copies();
  EXPECT_EQ(mixed.keys_held(), k_count - referred);

  auto same_answers = [&](const char* phase) {
    ASSERT_EQ(mixed.size(), plain.size()) << phase;
    for (size_t i = 0; i < k_count + 200; ++i) {
      pack_index::FoundLocation a = plain.find(key_text(i));
      pack_index::FoundLocation b = mixed.find(key_text(i));
      ASSERT_EQ(a != nullptr, b != nullptr) << phase << " " << i;
      EXPECT_EQ(mixed.contains(key_text(i)), a != nullptr) << phase << " " << i;
      if (a) {
        EXPECT_TRUE(*a == *b) << phase << " " << i;
        EXPECT_EQ(pack_index::blob_key_text(mixed.key_of(b.entry())), key_text(i)) << phase << " " << i;
      }
    }
    std::map<std::string, BlobLocation> listed_plain(plain.begin(), plain.end());
    std::map<std::string, BlobLocation> listed_mixed(mixed.begin(), mixed.end());
    EXPECT_TRUE(listed_plain == listed_mixed) << phase;
  };
  same_answers("referred");

  auto both = [&](auto&& change) {
    change(plain);
    change(mixed);
  };
  // Growth rebuilds the slots from keys read both ways; duplicates are refused either way.
  both([&](BlobLocationMap& m) {
    for (size_t i = k_count; i < k_count + 100; ++i) EXPECT_TRUE(m.insert_if_absent(key_text(i), at(i)));
    for (size_t i = 0; i < k_count; i += 7) EXPECT_FALSE(m.insert_if_absent(key_text(i), at(0)));
  });
  same_answers("grown");
  both([&](BlobLocationMap& m) {
    m.insert_or_replace(key_text(2), at(77, std::string(64, 'z')));  // referred, another length
    m.insert_or_replace(key_text(22), at(76));                         // referred, the same length
    m.insert_or_replace(key_text(10), at(75));                         // referred, wide no more
    m.insert_or_replace(key_text(3), at(78));                          // held
    m.insert_or_replace(key_text(k_count + 150), at(79));              // new
  });
  same_answers("replaced");
  // Erasing moves the last entry and the last key held into the holes.
  both([&](BlobLocationMap& m) {
    for (size_t i = 0; i < k_count; i += 3) EXPECT_EQ(m.erase(key_text(i)), 1u) << i;
    EXPECT_EQ(m.erase(key_text(k_count + 99)), 1u);
    EXPECT_EQ(m.erase(key_text(0)), 0u);
  });
  same_answers("erased");
  both([&](BlobLocationMap& m) {
    m.erase_if([](const std::string& hash, const BlobLocation&) { return hash.back() == '4'; });
  });
  same_answers("erased by predicate");
}

// A key added through a reference answers as one added as bytes, the first location still wins,
// and the map keeps a copy only where the source expects another length or is a second source.
TEST(BlobLocationMap, KeysAddedThroughReferencesAnswerAsKeysAddedAsBytes) {
  Keys keys, other;
  BlobLocation five = at(1), nine = at(2, std::string(64, 'q')), later = at(3);
  five.uncompressed_len = 5;
  nine.uncompressed_len = 9;
  later.uncompressed_len = 5;
  struct Case {
    Keys* source;
    uint32_t reference;
    const BlobLocation* location;
    bool added;
    size_t held;  // keys held by the map afterwards
  } cases[] = {
      {&keys, keys.add(key_text(1), 5), &five, true, 0},
      {&keys, keys.add(key_text(1), 5), &later, false, 0},  // a chunk shared by two files
      {&keys, keys.add(key_text(2), 5), &nine, true, 1},    // the index gives another length
      {&other, other.add(key_text(3), 5), &five, true, 2},  // a second source
      {&keys, keys.add(key_text(3), 5), &later, false, 2},
  };
  BlobLocationMap plain, referred;
  for (const Case& c : cases) {
    const std::string text = pack_index::blob_key_text(c.source->blob_key(c.reference));
    EXPECT_EQ(plain.insert_if_absent(text, *c.location), c.added) << text;
    EXPECT_EQ(referred.insert_referred_if_absent(*c.source, c.reference, *c.location), c.added) << text;
    EXPECT_EQ(referred.keys_held(), c.held) << text;
  }
  ASSERT_EQ(referred.size(), plain.size());
  for (size_t i = 0; i < 5; ++i) {
    pack_index::FoundLocation a = plain.find(key_text(i));
    pack_index::FoundLocation b = referred.find(key_text(i));
    ASSERT_EQ(a != nullptr, b != nullptr) << i;
    if (a) { EXPECT_TRUE(*a == *b) << i; }
  }
}

// Two keys whose unkeyed hashes agree in every bit that places them in a small table and in every
// bit a slot keeps of them, placed by that hash: a lookup of one must not answer with the other,
// however its key is read.
TEST(BlobLocationMap, AKeyOfTheSameFingerprintIsNotTakenForAnother) {
  const std::string a = key_text(80910), b = key_text(368851);
  const uint64_t ha = hashing::blob_key_mix(*pack_index::parse_blob_key(a));
  const uint64_t hb = hashing::blob_key_mix(*pack_index::parse_blob_key(b));
  ASSERT_EQ(static_cast<uint32_t>(ha), static_cast<uint32_t>(hb));
  ASSERT_EQ(ha >> 60, hb >> 60);
  for (bool referred : {false, true}) {
    BlobLocationMap map;
    map.key_hash = &hashing::blob_key_mix;
    Keys keys;
    ASSERT_TRUE(map.insert_if_absent(a, at(1)));
    if (referred) {
      ASSERT_TRUE(map.refer(keys, keys.add(a)));
      map.drop_referred_copies();
      ASSERT_EQ(map.keys_held(), 0u);
    }
    EXPECT_FALSE(map.find(b)) << referred;
    EXPECT_FALSE(map.contains(b)) << referred;
    EXPECT_EQ(map.erase(b), 0u) << referred;
    EXPECT_TRUE(map.insert_if_absent(b, at(2))) << referred;
    if (referred) {
      ASSERT_TRUE(map.refer(keys, keys.add(b)));
      map.drop_referred_copies();
    }
    map.insert_or_replace(b, at(3));
    EXPECT_EQ(map.find(a)->offset, 1u) << referred;
    EXPECT_EQ(map.find(b)->offset, 3u) << referred;
    EXPECT_EQ(map.erase(a), 1u) << referred;
    EXPECT_FALSE(map.find(a)) << referred;
    EXPECT_EQ(map.find(b)->offset, 3u) << referred;
  }
}

}  // namespace
}  // namespace qs
