#include "hashing/blob_id.h"

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/flat_table.h"

namespace qs {
namespace {

using hashing::BlobId;

// An id of 64 lower-case hexadecimal digits is kept as its bytes; any other text as that text.
// Either way it gives back the text it came from and compares as that text.
TEST(BlobId, KeepsBytesOrTheTextItCameFrom) {
  const std::string lower = std::string(62, 'a') + "0f";
  struct Case {
    std::string text;
    bool bytes;
  };
  const Case cases[] = {
      {lower, true},
      {std::string(64, '0'), true},
      {std::string(62, 'A') + "0F", false},  // upper case
      {std::string(62, 'a') + "0F", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
      {"not an id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BlobId id(c.text);
    ASSERT_EQ(id.key() != nullptr, c.bytes);
    EXPECT_EQ(id.text(), c.text);
    EXPECT_TRUE(id == c.text);
    const BlobId copy = id;
    EXPECT_TRUE(copy == id);
    EXPECT_EQ(copy.key() != nullptr, c.bytes);
    std::ostringstream printed;
    printed << id;
    EXPECT_EQ(printed.str(), c.text);
    if (c.bytes) {
      EXPECT_TRUE(BlobId(*id.key()) == id);
      std::string into = "reused";
      hashing::blob_key_text_into(*id.key(), into);
      EXPECT_EQ(into, c.text);
    }
    for (const Case& other : cases) {
      if (other.text != c.text) { EXPECT_FALSE(id == BlobId(other.text)) << other.text; }
    }
  }
  EXPECT_EQ(BlobId().text(), "");
  EXPECT_EQ(BlobId().key(), nullptr);
}

// A change in any one byte of a key changes the hash a table places it by.
TEST(BlobId, EveryByteReachesTheHash) {
  const hashing::BlobKey zero{};
  const uint64_t base = hashing::blob_key_hash(zero);
  for (size_t i = 0; i < zero.size(); ++i) {
    hashing::BlobKey changed = zero;
    changed[i] = 1;
    EXPECT_NE(hashing::blob_key_hash(changed), base) << i;
  }
}

// Keys a document could craft to share one value of a public mixing (the first word chosen to
// cancel the others) are placed apart by the tables' hash: it is keyed, so no document can aim
// its ids at one run of slots.
TEST(BlobId, KeysMadeToMeetUnderAPublicMixAreSpreadByTheTablesHash) {
  constexpr uint64_t k_target = 0x5eed;
  std::set<uint64_t> mixed, placed;
  for (uint64_t i = 1; i <= 4096; ++i) {
    uint64_t words[4] = {0, i, i * 7, i * 13};
    const uint64_t rest =
        util::FlatTable::mix(words[1] ^ util::FlatTable::mix(words[2] ^ util::FlatTable::mix(words[3])));
    words[0] = k_target ^ rest;
    hashing::BlobKey key;
    std::memcpy(key.data(), words, sizeof words);
    mixed.insert(hashing::blob_key_mix(key));
    placed.insert(hashing::blob_key_hash(key));
  }
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(placed.size(), 4096u);
}

}  // namespace
}  // namespace qs
