/*
 * Checks how the key of an encrypted external image is derived, compared with a stored check, used
 * on data blocks and erased. Expected keys, checks and vectors come from the test support helpers,
 * so a changed formula has to change there too or these tests fail. An id, a passphrase and an
 * iteration count go through derive_key into an ExternalImageKey, which block_iv and
 * decrypt_data_block then take, while unlock_with_passphrase adds the comparison with the stored
 * check.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "image_external/external_layout/external_crypto.h"
#include "support/external_image_writer.h"

namespace qs {
namespace {

using image_external::external_layout::ExternalEncryption;
namespace xcrypto = image_external::external_layout::external_crypto;

// Contains both decimal and letter digits, so it also serves to test upper case.
constexpr std::string_view k_id = "0123456789abcdef";

TEST(ExternalCrypto, DerivedKeyAndCheckMatchTheFormulas) {
  auto key = xcrypto::derive_key(k_id, "correct horse", 1000);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  auto expected = test::test_external_key(k_id, "correct horse", 1000);
  EXPECT_EQ(std::vector<uint8_t>(key->key.begin(), key->key.end()), std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(key->check, test::test_external_check(expected));
  EXPECT_EQ(key->check.size(), 64u);
  // Two digits make one byte, high digit first: "01" gives 0x01 and "ef" gives 0xef.
  EXPECT_EQ(key->id_bytes, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(key->key_iterations, 1000u);

  // Upper-case digits decode to the same eight bytes, so the key must be the same; hashing the
  // id's text instead would break this.
  auto upper = xcrypto::derive_key("0123456789ABCDEF", "correct horse", 1000);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->key, key->key);

  // An empty passphrase derives a key like any other.
  auto empty = xcrypto::derive_key(k_id, "", 3);
  ASSERT_TRUE(empty.ok());
  auto empty_expected = test::test_external_key(k_id, "", 3);
  EXPECT_EQ(std::vector<uint8_t>(empty->key.begin(), empty->key.end()),
            std::vector<uint8_t>(empty_expected.begin(), empty_expected.end()));
}

// The ids have 15 characters, 17 characters, a final 'g' and a leading '+'. The last two have the
// right length and so reach the digit check, where a number parser that allows a sign would
// wrongly take the '+'.
TEST(ExternalCrypto, ImageIdsThatAreNotSixteenHexDigitsAreRefused) {
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"0123456789abcde", "external encrypted image id must be 16 hex characters"},
      {"0123456789abcdef0", "external encrypted image id must be 16 hex characters"},
      {"0123456789abcdeg", "external image id is not hex: invalid digit found in string"},
      {"+123456789abcdef", "external image id is not hex: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto key = xcrypto::derive_key(c.id, "p", 1);
    ASSERT_FALSE(key.ok()) << c.id;
    EXPECT_EQ(key.error().to_string(), c.error) << c.id;
  }
}

TEST(ExternalCrypto, PassphraseCheckComparesWithoutCaseAndRejectsAWrongOne) {
  auto expected = test::test_external_key(k_id, "secret", 7);
  std::string check = test::test_external_check(expected);
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char c : check) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto unlocked = xcrypto::unlock_with_passphrase(ExternalEncryption{upper, 7}, k_id, "secret");
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().to_string();

  // Only the first letter's case differs: the check ignores case, the passphrase does not.
  auto wrong = xcrypto::unlock_with_passphrase(ExternalEncryption{check, 7}, k_id, "Secret");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "external image passphrase did not match the encrypted artifact");
}

TEST(ExternalCrypto, WipedKeyHoldsOnlyZeros) {
  auto key = xcrypto::derive_key(k_id, "secret", 2);
  ASSERT_TRUE(key.ok());
  key->wipe();
  EXPECT_EQ(key->key, (std::array<uint8_t, 32>{}));
}

// The key exists in one place only: it cannot be copied, and moving it wipes the source.
static_assert(!std::is_copy_constructible_v<xcrypto::ExternalImageKey>);
// Checked at compile time, so adding a copy operation stops the build before a test can run.
static_assert(!std::is_copy_assignable_v<xcrypto::ExternalImageKey>);
static_assert(std::is_nothrow_move_constructible_v<xcrypto::ExternalImageKey>);

TEST(ExternalCrypto, AMovedKeyLeavesOnlyZerosBehind) {
  auto key = xcrypto::derive_key(k_id, "secret", 2);
  ASSERT_TRUE(key.ok());
  const auto expected = test::test_external_key(k_id, "secret", 2);
  // Only the contained key is moved; the result object still holds its value, so key->key can be
  // read below to see the zeros.
  xcrypto::ExternalImageKey moved(std::move(*key));
  EXPECT_EQ(std::vector<uint8_t>(moved.key.begin(), moved.key.end()),
            std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(moved.id_bytes, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(moved.key_iterations, 2u);
  EXPECT_EQ(key->key, (std::array<uint8_t, 32>{}));
  xcrypto::ExternalImageKey assigned;
  // Assignment is a separate operator from construction and has to wipe its source as well.
  assigned = std::move(moved);
  EXPECT_EQ(std::vector<uint8_t>(assigned.key.begin(), assigned.key.end()),
            std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(moved.key, (std::array<uint8_t, 32>{}));
}

TEST(ExternalCrypto, BlockVectorsAndDecryptionMatchTheFormulas) {
  auto key = xcrypto::derive_key(k_id, "secret", 5);
  ASSERT_TRUE(key.ok());
  auto raw = test::test_external_key(k_id, "secret", 5);
  // The four bytes of 0x01020304 all differ, so a swapped byte order would give another vector.
  EXPECT_EQ(xcrypto::block_iv(*key, 1, 2, 0x01020304), test::test_external_iv(raw, k_id, 1, 2, 0x01020304));
  // The partition ordinal takes part in the vector.
  EXPECT_NE(xcrypto::block_iv(*key, 0, 0, 9), xcrypto::block_iv(*key, 0, 1, 9));

  // 4000 is 250 times 16, a whole number of AES blocks, so no padding is involved.
  std::vector<uint8_t> plain(4000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  auto cipher = test::test_cbc_encrypt(raw, test::test_external_iv(raw, k_id, 0, 3, 17), plain);
  auto decrypted = xcrypto::decrypt_data_block(*key, 0, 3, 17, cipher);
  ASSERT_TRUE(decrypted.ok()) << decrypted.error().to_string();
  EXPECT_EQ(*decrypted, plain);
  // CBC has no integrity check, so a wrong partition still succeeds but yields other bytes. The
  // vector affects just the first 16 of them.
  auto other_partition = xcrypto::decrypt_data_block(*key, 0, 4, 17, cipher);
  ASSERT_TRUE(other_partition.ok());
  EXPECT_NE(*other_partition, plain);

  // 4001 bytes leave one over after the last whole AES block.
  cipher.push_back(0);
  auto unaligned = xcrypto::decrypt_data_block(*key, 0, 3, 17, cipher);
  ASSERT_FALSE(unaligned.ok());
  EXPECT_EQ(unaligned.error().to_string(), "external encrypted data block is not AES-block aligned");
}

}  // namespace
}  // namespace qs
