// The in-process key cache: copies in and out, replacement, deletion.
#include <gtest/gtest.h>

#include <array>

#include "keychain/keychain.h"

namespace qs::keychain {
namespace {

TEST(KeychainCache, StoresCopiesAndReplacesByName) {
  KeychainCache cache;
  EXPECT_FALSE(get_cached_key(cache, "r").has_value());
  std::array<uint8_t, 32> first{};
  first.fill(1);
  std::array<uint8_t, 32> second{};
  second.fill(2);
  ASSERT_TRUE(put_cached_key(cache, "r", first).ok());
  auto copy = get_cached_key(cache, "r");
  ASSERT_TRUE(copy.has_value());
  copy->data()[0] = 9;  // changing the copy leaves the cached key alone
  EXPECT_EQ(get_cached_key(cache, "r")->data()[0], 1);
  ASSERT_TRUE(put_cached_key(cache, "r", second).ok());
  EXPECT_EQ(cached_key_count(cache), 1u);
  EXPECT_EQ(get_cached_key(cache, "r")->data()[0], 2);
  EXPECT_TRUE(delete_cached_key(cache, "never").ok());
  EXPECT_TRUE(delete_cached_key(cache, "r").ok());
  EXPECT_EQ(cached_key_count(cache), 0u);
}

}  // namespace
}  // namespace qs::keychain
