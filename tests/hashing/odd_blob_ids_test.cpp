#include "hashing/odd_blob_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hashing/blob_id.h"

namespace qs {
namespace {

using hashing::OddBlobIds;

// The texts BlobId keeps as text, each held once with the value it was first given, found by
// its exact text, and given back in the order added; erasing and rolling back keep the order of
// the rest.
TEST(OddBlobIds, HoldsEachTextOnceInOrder) {
  const std::vector<std::string> texts = {
      std::string(62, 'A') + "0F",  // upper case
      std::string(62, 'a') + "0F",  // one upper-case digit
      std::string(63, 'a'),         // another length
      std::string(65, 'a'),
      std::string(63, 'a') + "g",  // not hexadecimal
      "",
      "not an id",
  };
  OddBlobIds<int> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_FALSE(hashing::BlobId(texts[i]).key()) << texts[i];
    EXPECT_EQ(ids.add(texts[i], static_cast<int>(i)), std::make_pair(i, true)) << texts[i];
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ids.add(texts[i], 100), std::make_pair(i, false)) << texts[i];
    ASSERT_EQ(ids.find(texts[i]), i) << texts[i];
    EXPECT_EQ(ids.text(i), texts[i]);
    EXPECT_EQ(ids.value(i), static_cast<int>(i)) << texts[i];
  }
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), texts);
  for (const std::string& absent : {std::string(62, 'a') + "0f", std::string(64, 'A'), std::string(" ")}) {
    EXPECT_FALSE(ids.contains(absent)) << absent;
  }

  ids.set(texts[2], 7);
  ids.set("added by set", 8);
  EXPECT_EQ(ids.value(*ids.find(texts[2])), 7);
  EXPECT_EQ(ids.value(*ids.find("added by set")), 8);
  EXPECT_EQ(ids.erase(texts[0]), 1u);
  EXPECT_EQ(ids.erase(texts[0]), 0u);
  ids.erase_if([](const std::string& text, int value) { return text.empty() || value == 7; });
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
            (std::vector<std::string>{texts[1], texts[3], texts[4], texts[6], "added by set"}));
  ids.truncate(2);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{texts[1], texts[3]}));
  EXPECT_FALSE(ids.contains(texts[4]));
  EXPECT_EQ(ids.value(*ids.find(texts[3])), 3);

  // A copy is found by its own table; many texts grow the table several times.
  OddBlobIds<> set;
  for (int i = 0; i < 1000; ++i) set.add("id " + std::to_string(i));
  const OddBlobIds<> copy = set;
  set.truncate(0);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(copy.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(copy.find("id " + std::to_string(i)), static_cast<size_t>(i));
  EXPECT_FALSE(copy.contains("id 1000"));
}

}  // namespace
}  // namespace qs
