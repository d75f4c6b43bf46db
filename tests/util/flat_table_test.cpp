#include "util/flat_table.h"
#include "util/text_arena.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qs {
namespace {

using util::FlatTable;

// A set of numbers over the table, as an owner keeps one: the keys in an array, an erased key's
// place taken by the last one.
struct NumberSet {
  uint64_t (*hash)(uint64_t);
  std::vector<uint64_t> keys;
  FlatTable table;

  auto hash_of() {
    return [this](uint32_t n) { return hash(keys[n]); };
  }
  auto same(uint64_t key) {
    return [this, key](uint32_t n) { return keys[n] == key; };
  }
  bool add(uint64_t key) {
    table.make_room(hash_of());
    const FlatTable::Spot spot = table.locate(hash(key), same(key));
    if (spot.entry != FlatTable::k_none) return false;
    table.fill(spot, static_cast<uint32_t>(keys.size()));
    keys.push_back(key);
    return true;
  }
  bool contains(uint64_t key) { return table.find(hash(key), same(key)) != FlatTable::k_none; }
  bool erase(uint64_t key) {
    const uint32_t n = table.find(hash(key), same(key));
    if (n == FlatTable::k_none) return false;
    EXPECT_TRUE(table.erase(hash(key), n, hash_of()));
    const auto last = static_cast<uint32_t>(keys.size() - 1);
    if (n != last) {
      table.renumber(hash(keys[last]), last, n);
      keys[n] = keys[last];
    }
    keys.pop_back();
    return true;
  }
};

// Every key is found, grown from nothing or reserved, erased and rebuilt, whatever its hash: spread
// evenly, all one value, bunched at the end of the table (runs wrap to the first slot), or equal in
// every bit a slot keeps while their homes differ.
TEST(FlatTable, FindsEveryKeyWhateverItsHash) {
  struct Case {
    const char* name;
    uint64_t (*hash)(uint64_t);
    uint64_t count;
  };
  const Case cases[] = {
      {"spread", [](uint64_t k) { return FlatTable::mix(k); }, 5000},
      {"one value", [](uint64_t) { return uint64_t{42}; }, 300},
      {"wrapping", [](uint64_t k) { return UINT64_MAX - k % 7; }, 2000},
      {"one fingerprint", [](uint64_t k) { return FlatTable::mix(k) << 40 | 0x5a5a; }, 3000},
  };
  for (const Case& c : cases) {
    for (bool reserved : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reserved ? ", reserved" : ", grown"));
      NumberSet set{c.hash};
      if (reserved) set.table.reserve(c.count, set.hash_of());
      const size_t slots = set.table.slot_count();
      for (uint64_t k = 0; k < c.count; ++k) ASSERT_TRUE(set.add(k * 3));
      if (reserved) {
        EXPECT_EQ(set.table.slot_count(), slots);
      } else {
        EXPECT_GT(set.table.slot_count(), c.count);
      }
      EXPECT_FALSE(set.add(0));
      EXPECT_EQ(set.table.size(), c.count);
      for (uint64_t k = 0; k < 3 * c.count; ++k) ASSERT_EQ(set.contains(k), k % 3 == 0) << k;
      for (uint64_t k = 0; k < c.count; k += 2) ASSERT_TRUE(set.erase(k * 3)) << k;
      EXPECT_FALSE(set.erase(1));
      EXPECT_EQ(set.table.size(), set.keys.size());
      for (uint64_t k = 0; k < c.count; ++k) ASSERT_EQ(set.contains(k * 3), k % 2 == 1) << k;
      set.table.rebuild(set.keys.size(), set.hash_of());
      for (uint64_t k = 0; k < c.count; ++k) ASSERT_EQ(set.contains(k * 3), k % 2 == 1) << k;
      for (uint64_t k = 0; k < c.count; k += 2) ASSERT_TRUE(set.add(k * 3)) << k;
      EXPECT_EQ(set.table.size(), c.count);
    }
  }
  // Entries stored under one hash side by side are told apart only by the owner.
  FlatTable table;
  auto hash_of = [](uint32_t) { return uint64_t{7}; };
  for (uint32_t n = 0; n < 40; ++n) table.insert(7, n, hash_of);
  for (uint32_t n = 0; n < 40; ++n) EXPECT_EQ(table.find(7, [n](uint32_t m) { return m == n; }), n);
  EXPECT_EQ(table.find(7, [](uint32_t) { return false; }), FlatTable::k_none);
  EXPECT_EQ(FlatTable().find(7, [](uint32_t) { return true; }), FlatTable::k_none);
}

// Texts keep their bytes and views as more are stored; a long text takes a block of its own while
// the block being filled goes on taking short ones; the position an append will answer is known
// before it; a text read up to the next one's start ends with its block.
TEST(TextArena, TextsKeepTheirBytesAndPlaces) {
  util::TextArena arena(16);
  struct Stored {
    std::string text;
    uint64_t position;
    std::string_view view;
  };
  std::vector<Stored> stored;
  const std::vector<std::string> texts = {"", "a", "bcd", "efgh", "ijklm", "0123456789abcdef", "xyz",
                                          std::string(40, 'L'), "n", "", "opqrstuvwxyz", "tail"};
  for (const std::string& text : texts) {
    const uint64_t predicted = arena.next_position(text.size());
    const uint64_t position = arena.append(text);
    EXPECT_EQ(position, predicted) << text;
    stored.push_back({text, position, arena.view(position, text.size())});
  }
  for (const Stored& s : stored) {
    EXPECT_EQ(s.view, s.text);
    EXPECT_EQ(arena.view(s.position, s.text.size()), s.text);
  }
  // "ijklm" (5 > 16 / 4) has a block of its own; "xyz" goes on in the block "a" started.
  EXPECT_EQ(stored[4].position, 16u);
  EXPECT_EQ(stored[6].position, stored[3].position + 4);
  EXPECT_TRUE(arena.store("").empty());

  // An owner that keeps only where each text starts: each one ends where the next starts or
  // where its block's texts end.
  util::TextArena names(8, 8);
  std::vector<uint64_t> starts;
  const std::vector<std::string> parts = {"abc", "", "defgh", "ijklmnop", "q", "rstuvw", "xy"};
  for (const std::string& part : parts) starts.push_back(names.append(part));
  for (size_t i = 0; i < parts.size(); ++i) {
    const uint64_t until = i + 1 == parts.size() ? names.end() : starts[i + 1];
    EXPECT_EQ(names.view_until(starts[i], until), parts[i]) << i;
  }
}

}  // namespace
}  // namespace qs
