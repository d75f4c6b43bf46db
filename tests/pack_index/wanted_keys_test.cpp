#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hashing/keyed_text.h"
#include "pack_index/wanted_keys.h"
#include "util/format.h"

namespace qs {
namespace {

using pack_index::BlobKey;
using pack_index::WantedKeys;

struct Keys final : pack_index::BlobKeySource {
  std::vector<BlobKey> keys;
  const BlobKey& blob_key(uint32_t reference) const override { return keys.at(reference); }
  uint32_t blob_len(uint32_t) const override { return 0; }
};

BlobKey key_of(uint64_t n) {
  BlobKey key{};
  for (size_t i = 0; i < 8; ++i) key[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return key;
}

// Every text asked is answered as a set of the same texts answers, whether a key came in as text
// or by reference, and however often.
TEST(WantedKeys, AnswersLikeASetOfTexts) {
  const std::string lower = std::string(62, 'a') + "0f";
  const std::string upper = std::string(62, 'A') + "0F";
  const std::string mixed = std::string(63, 'a') + "F";
  Keys source;
  for (uint64_t n = 0; n < 2000; ++n) source.keys.push_back(key_of(n));  // many grow steps
  source.keys.push_back(*pack_index::parse_blob_key(lower));

  WantedKeys wanted(&source);
  hashing::KeyedTextSet texts;
  auto add_text = [&](const std::string& text) {
    wanted.add(text);
    texts.insert(text);
  };
  auto add_reference = [&](uint32_t reference) {
    wanted.add_reference(reference);
    texts.insert(pack_index::blob_key_text(source.keys[reference]));
  };
  for (uint32_t r = 0; r < source.keys.size(); r += 2) add_reference(r);
  for (uint32_t r = 0; r < source.keys.size(); r += 4) add_reference(r);  // again
  add_text(lower);  // also held by reference
  add_text(upper);
  add_text(mixed);
  add_text("not a hash");
  add_text(upper);
  add_text(pack_index::blob_key_text(key_of(1)));  // as text what another reference holds
  add_reference(1);
  add_text(std::string(64, 'b'));
  add_text(std::string(64, 'b'));

  EXPECT_EQ(wanted.size(), texts.size());
  std::vector<std::string> asked = {lower, upper, mixed, "not a hash", "", std::string(64, 'b'),
                                    std::string(64, 'c'), std::string(65, 'b'), std::string(62, 'a') + "0F"};
  for (uint64_t n = 0; n < 2100; ++n) asked.push_back(pack_index::blob_key_text(key_of(n)));
  for (const std::string& text : asked) {
    EXPECT_EQ(wanted.contains(text), texts.contains(text)) << text;
    if (auto key = pack_index::parse_blob_key(text)) { EXPECT_EQ(wanted.contains(*key), texts.contains(text)) << text; }
  }
  // Each key held as bytes is given back once, and the others as their texts.
  hashing::KeyedTextSet given(wanted.texts().begin(), wanted.texts().end());
  wanted.for_each_key([&](const BlobKey& key) {
    EXPECT_TRUE(given.insert(pack_index::blob_key_text(key)).second);
    return true;
  });
  EXPECT_EQ(given, texts);

  EXPECT_FALSE(WantedKeys().contains(lower));
  EXPECT_TRUE(WantedKeys().empty());
}

// Two keys whose unkeyed hashes agree in the bits a slot keeps and in the place they start
// probing from (in the smallest table), placed by that hash: only the keys themselves tell them
// apart.
TEST(WantedKeys, TellsApartKeysWhoseSlotBitsClash) {
  const std::string a_text = std::string(52, '0') + "100000080910", b_text = std::string(52, '0') + "100000368851";
  const BlobKey a = *pack_index::parse_blob_key(a_text), b = *pack_index::parse_blob_key(b_text);
  const uint64_t ha = hashing::blob_key_mix(a), hb = hashing::blob_key_mix(b);
  ASSERT_EQ(static_cast<uint32_t>(ha), static_cast<uint32_t>(hb));
  ASSERT_EQ(ha >> 60, hb >> 60);
  for (bool referred : {false, true}) {
    Keys source;
    source.keys = {a, b};
    WantedKeys one(&source);
    one.key_hash = &hashing::blob_key_mix;
    referred ? one.add_reference(0) : one.add(a_text);
    EXPECT_TRUE(one.contains(a)) << referred;
    EXPECT_FALSE(one.contains(b)) << referred;
    EXPECT_FALSE(one.contains(b_text)) << referred;
    EXPECT_FALSE(one.find(b_text).found) << referred;
    referred ? one.add_reference(1) : one.add(b_text);
    one.add(b);
    EXPECT_EQ(one.size(), 2u) << referred;
    EXPECT_TRUE(one.contains(b_text)) << referred;
    EXPECT_EQ(one.find(b_text).referred, referred);
    if (referred) { EXPECT_EQ(one.find(b_text).reference, 1u); }
  }
}

}  // namespace
}  // namespace qs
