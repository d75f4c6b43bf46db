#include <gtest/gtest.h>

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
    const BlobLocation* got = map.find(c.asked);
    ASSERT_EQ(got != nullptr, c.found.has_value()) << c.what;
    EXPECT_EQ(map.contains(c.asked), c.found.has_value()) << c.what;
    if (got) EXPECT_EQ(got->offset, *c.found) << c.what;
    if (std::optional<BlobKey> key = pack_index::parse_blob_key(c.asked)) {
      EXPECT_EQ(map.find(*key), got) << c.what;
      EXPECT_EQ(pack_index::blob_key_text(*key), c.asked) << c.what;
    }
  }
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
  const BlobLocation* first = map.find(key_text(0));
  for (size_t i = 0; i < k_count; ++i) map.insert_if_absent(key_text(i), at(i + 1));
  EXPECT_EQ(map.find(key_text(0)), first) << "an entry stays where it is while the map grows";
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
    const BlobLocation* got = map.find(key_text(i));
    ASSERT_EQ(got != nullptr, kept) << i;
    if (kept) {
      EXPECT_EQ(got->offset, offset) << i;
      EXPECT_EQ(seen.at(key_text(i)), offset) << i;
    }
  }
  EXPECT_FALSE(map.contains("odd"));
}

}  // namespace
}  // namespace qs
