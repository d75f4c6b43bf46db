/*
 * Checks how typed secrets become key-encryption keys and how those keys open a wrapped 32-byte
 * master key. The derivations are first pinned to fixed hex values; the slot tests then use them
 * to seal a master key and open it again. A passphrase counts byte for byte, while a recovery key
 * is normalised and Crockford-decoded before derivation. A wrong secret comes back as an empty
 * optional, whereas refused Argon2 parameters come back as an error, and callers must keep the two
 * apart.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/constants.h"
#include "crypto/sealed_file.h"
#include "crypto/secret.h"
#include "util/crockford.h"
#include "util/text.h"

namespace qs {
namespace {

std::string hex(std::span<const uint8_t> b) { return util::text::to_hex(b); }

// Passphrases, recovery keys and the keys they open are held only in buffers that cannot be
// copied, so every copy is one that wipes itself.
static_assert(!std::is_copy_constructible_v<crypto::SecretBytes> && !std::is_copy_assignable_v<crypto::SecretBytes>);
static_assert(!std::is_copy_constructible_v<crypto::SecretKey<32>> &&
              !std::is_copy_assignable_v<crypto::SecretKey<32>>);

// Callers must pass exactly 16 characters, because the copy is bounded by the string and not by
// the array. The check is an EXPECT since gtest's ASSERT macros only work in functions returning
// void.
std::array<uint8_t, 16> salt_of(std::string_view s) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(s.size(), 16u);
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// Reference values from the independent argon2 command-line tool (Argon2id, version 0x13, 32
// bytes), e.g.: printf 'password' | argon2 somesaltsomesalt -id -t 2 -m 16 -p 1 -l 32 -r
// (-m 16 is 2^16 KiB = 64 MiB, which the key file writes as m_cost 65536).
TEST(Keys, Argon2idMatchesReferenceVectors) {
  struct Case { std::string secret, salt; uint32_t m_kib, t; std::string want; };
  const Case cases[] = {
      {"password", "somesaltsomesalt", 65536, 2, "fc3b09d2e575d14986a9b45fbab977f8a7480060df445ba281a0de7845d67017"},
      {"correct horse battery staple ", "quorrelstonesalt", 64, 3,
       "70bbc3fc56379367e7b70fa2f24e9bda64733acb7ea423e56f86aa3684d060eb"},
  };
  for (const auto& c : cases) {
    auto kek = crypto::keys::derive_passphrase_kek(c.secret, salt_of(c.salt), c.m_kib, c.t, 1);
    ASSERT_TRUE(kek.ok()) << kek.error().to_string();
    EXPECT_EQ(hex(kek->view()), c.want) << c.secret;
  }
  // The trailing space is part of the passphrase.
  auto trimmed = crypto::keys::derive_passphrase_kek("correct horse battery staple",
                                                     salt_of("quorrelstonesalt"), 64, 3, 1);
  ASSERT_TRUE(trimmed.ok());
  // Salt and costs equal those of cases[1], so the missing space is the only difference.
  // Reordering the table would make this comparison meaningless.
  EXPECT_NE(hex(trimmed->view()), cases[1].want);
}

// Each row breaks one limit and keeps the other two values acceptable. {8, 1, 2} is also under
// Argon2's floor of 8 KiB per lane, 16 KiB for two lanes, yet the lane count is what must be
// reported.
TEST(Keys, Argon2ParametersArgon2RefusesEndTheCall) {
  struct Case { uint32_t m, t, p; std::string want; };
  const Case cases[] = {
      {8, 1, 2, "argon2 params: parallelism 2 is unsupported; only 1 lane is available"},
      {7, 1, 1, "argon2 params: memory cost 7 KiB is below the minimum of 8 KiB"},
      {8, 0, 1, "argon2 params: time cost 0 is below the minimum of 1 pass"},
  };
  for (const auto& c : cases) {
    auto kek =
        crypto::keys::derive_passphrase_kek("pw", salt_of("0123456789abcdef"), c.m, c.t, c.p);
    ASSERT_FALSE(kek.ok());
    EXPECT_EQ(kek.error().to_string(), c.want);
  }
  // The limits are inclusive: 8 KiB, one pass and one lane are accepted together.
  EXPECT_TRUE(crypto::keys::derive_passphrase_kek("pw", salt_of("0123456789abcdef"), 8, 1, 1).ok());
}

// Normalisation keeps letters and numbers, upper-cases them and drops the rest, so the result may
// be empty or have more letters than were typed.
TEST(Keys, RecoveryKeyNormalisation) {
  struct Case { std::string in, out; };
  // Some literals are split because a hex escape takes in every hex digit after it: without the
  // gap, the e after \x9F or the b after \xFF would become part of the escape.
  const Case cases[] = {
      {"abcd-efgh ijkl", "ABCDEFGHIJKL"},
      {"  0123\t4567\n", "01234567"},
      {"!@#$%^&*()_+=[]{};:'\",.<>/?\\|`~", ""},
      {"stra\xC3\x9F" "e", "STRASSE"},                 // ß has a two-letter upper case
      {"\xEF\xAC\x83", "FFI"},                         // the ffi ligature
      {"caf\xC3\xA9", "CAF\xC3\x89"},                  // é is a letter and is kept
      {"\xE2\x91\xA0\xE2\x85\xAB", "\xE2\x91\xA0\xE2\x85\xAB"},  // other and letter numbers are kept
      {"\xE2\x80\x94\xC2\xA0\xE2\x82\xAC", ""},        // em dash, no-break space, euro sign
      {"a\xFF" "b\xC3", "AB"},                         // invalid UTF-8 is dropped
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::keys::normalize_recovery_key(c.in).text(), c.out) << c.in;
}

// Each symbol carries 5 bits and the unused low bits must be zero. "CR" is 01100 11000: the first
// eight bits give 0x66 and the two left over are 00. "CS" ends in 01 instead and is refused.
TEST(Keys, CrockfordBase32) {
  struct Case { std::string text; std::string hex; };
  const Case good[] = {
      {"", ""}, {"CR", "66"}, {"CSQG", "666f"}, {"CSQPY", "666f6f"}, {"CSQPYRG", "666f6f62"},
      {"CSQPYRK1", "666f6f6261"}, {"CSQPYRK1E8", "666f6f626172"},
      {"000G40R40M30E209185GR38E1W8124GK", "000102030405060708090a0b0c0d0e0f10111213"},
  };
  for (const auto& c : good) {
    auto want = util::text::from_hex(c.hex);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(util::crockford::encode(*want), c.text);
    // The output buffer must be sized from decoded_len before decoding, since decode_into fills a
    // buffer the caller provides.
    auto len = util::crockford::decoded_len(c.text.size());
    ASSERT_TRUE(len.has_value()) << c.text;
    std::vector<uint8_t> out(*len);
    EXPECT_TRUE(util::crockford::decode_into(c.text, out)) << c.text;
    EXPECT_EQ(out, *want) << c.text;
  }
  const std::string bad[] = {
      "C",        // no valid length
      "CSQ",      // no valid length
      "CSQPYR",   // no valid length
      "CS",       // leftover bits not zero
      "cr",       // lower case is not decoded here (normalisation upper-cases first)
      "0I", "0L", "0O", "0U",  // no look-alike translation
      "C=",       // no padding
      "C R",
  };
  for (const auto& text : bad) {
    auto len = util::crockford::decoded_len(text.size());
    // Having no valid length is already a refusal. "C", "CSQ", "CSQPYR" and the three-character "C
    // R" stop here; the other entries reach the decoder.
    if (!len) continue;
    std::vector<uint8_t> out(*len);
    EXPECT_FALSE(util::crockford::decode_into(text, out)) << text;
  }
  // These lengths leave a whole symbol or more unused, so no byte count encodes to them: 1 symbol
  // is 5 bits and no byte, 3 are one byte plus 7 bits, 6 are three bytes plus 6 bits.
  EXPECT_FALSE(util::crockford::decoded_len(1).has_value());
  EXPECT_FALSE(util::crockford::decoded_len(3).has_value());
  EXPECT_FALSE(util::crockford::decoded_len(6).has_value());
}

// b3sum --derive-key "<recovery context>" over the 20 bytes 00 01 .. 13.
constexpr std::string_view k_recovery_kek_hex = "582892052e2463dc56ee5e63c4d3c278966c631201d09a5eef2fac5431897c74";
// 32 symbols of 5 bits are 160 bits, exactly the 20 bytes 00 to 13 with no bits left over.
constexpr std::string_view k_recovery_key = "000G40R40M30E209185GR38E1W8124GK";

TEST(Keys, RecoveryKekAcceptsTypingVariants) {
  // Case, hyphens and spaces vanish in normalisation, so the three spellings reach the derivation
  // as the same 20 bytes.
  for (std::string_view typed : {k_recovery_key, std::string_view("000g-40r4-0m30-e209-185g-r38e-1w81-24gk"),
                                 std::string_view(" 000G 40R4 0M30 E209 185G R38E 1W81 24GK ")}) {
    auto kek = crypto::keys::derive_recovery_kek(typed);
    ASSERT_TRUE(kek.has_value()) << typed;
    EXPECT_EQ(hex(kek->view()), k_recovery_kek_hex) << typed;
  }
  EXPECT_FALSE(
      crypto::keys::derive_recovery_kek("000G40R40M30E209185GR38E1W8124GO").has_value());  // O
  EXPECT_FALSE(
      crypto::keys::derive_recovery_kek("I00G40R40M30E209185GR38E1W8124GK").has_value());  // I
  EXPECT_FALSE(crypto::keys::derive_recovery_kek("000G40R40M30E209185GR38E1W8124")
                   .has_value());  // 30 symbols: no valid length
}

TEST(Secrets, MovingOrShrinkingLeavesNoCopyBehind) {
  std::array<uint8_t, 32> raw{};
  // The fill is non-zero so that zeros found later can only come from wiping.
  raw.fill(0x5A);
  crypto::SecretKey<32> a{std::span<const uint8_t, 32>(raw)};
  crypto::SecretKey<32> b(std::move(a));
  EXPECT_EQ(std::count(a.data(), a.data() + 32, 0), 32);  // NOLINT: the moved-from key is wiped
  EXPECT_EQ(std::count(b.data(), b.data() + 32, 0x5A), 32);

  crypto::SecretBytes bytes(8);
  std::fill(bytes.data(), bytes.data() + 8, 0x77);
  // Taken before shrinking so the dropped bytes can still be read at their old address. Going from
  // 8 to 3 leaves offsets 3 to 7 to check.
  const uint8_t* base = bytes.data();
  bytes.shrink_to(3);
  EXPECT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes.data(), base);                       // no reallocation left a copy elsewhere
  EXPECT_EQ(std::count(base + 3, base + 8, 0), 5);     // the dropped tail was wiped
}

class KeyUnwrap : public ::testing::Test {
 protected:
  std::array<uint8_t, 32> master_{};
  void SetUp() override {
    // Bytes run from A0 to BF without a repeat, so shifted or swapped bytes would show.
    for (size_t i = 0; i < 32; ++i) master_[i] = static_cast<uint8_t>(0xA0 + i);
  }
  // Seals with the label that the slot openers expect; a test passes another label only to provoke
  // a refusal.
  std::vector<uint8_t> wrap(std::span<const uint8_t, 32> kek, std::span<const uint8_t> plain,
                            std::string_view label = crypto::constants::k_key_slot_label) {
    auto sealed = crypto::sealed_file::seal_buffer(kek, label, plain);
    EXPECT_TRUE(sealed.ok());
    return *sealed;
  }
};

TEST_F(KeyUnwrap, RecoverySlotOpensWithTheRecoveryKeyOnly) {
  auto kek = crypto::keys::derive_recovery_kek(k_recovery_key);
  ASSERT_TRUE(kek.has_value());
  auto wrapped = wrap(kek->view(), master_);
  // 32 key bytes plus 45 of overhead: 4 magic, 1 version, 24 nonce and 16 tag.
  ASSERT_EQ(wrapped.size(), 77u);

  auto opened = crypto::keys::try_recovery_slot("000g40r4-0m30e209-185gr38e-1w8124gk", wrapped);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex(opened->view()), hex(master_));

  // Still 32 valid symbols, so a key is derived and the refusal comes from authentication.
  EXPECT_FALSE(
      crypto::keys::try_recovery_slot("100G40R40M30E209185GR38E1W8124GK", wrapped).has_value());
  // This normalises to 11 letters, a length no byte count encodes to, so there is no key to try.
  EXPECT_FALSE(crypto::keys::try_recovery_slot("a passphrase", wrapped).has_value());
}

TEST_F(KeyUnwrap, PassphraseSlotOpensWithTheExactPassphrase) {
  const auto salt = salt_of("0123456789abcdef");
  auto kek = crypto::keys::derive_passphrase_kek("hunter2 ", salt, 8, 1, 1);
  ASSERT_TRUE(kek.ok());
  auto wrapped = wrap(kek->view(), master_);

  auto opened = crypto::keys::try_passphrase_slot("hunter2 ", salt, 8, 1, 1, wrapped);
  ASSERT_TRUE(opened.ok());
  // Two layers: the outer result tells whether Argon2 could run, the inner optional whether the
  // passphrase opened the slot.
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(hex((*opened)->view()), hex(master_));

  for (std::string_view wrong : {"hunter2", "HUNTER2 ", ""}) {
    auto miss = crypto::keys::try_passphrase_slot(wrong, salt, 8, 1, 1, wrapped);
    ASSERT_TRUE(miss.ok());
    EXPECT_FALSE(miss->has_value()) << wrong;
  }
  // The passphrase is right, so only the second lane can cause this error.
  auto bad_params = crypto::keys::try_passphrase_slot("hunter2 ", salt, 8, 1, 2, wrapped);
  ASSERT_FALSE(bad_params.ok());
  EXPECT_TRUE(bad_params.error().to_string().starts_with("argon2 params: "));
}

TEST_F(KeyUnwrap, WrongLengthOrLabelOrDamageIsAWrongSecret) {
  auto kek = crypto::keys::derive_recovery_kek(k_recovery_key);
  ASSERT_TRUE(kek.has_value());
  // The 31-byte and 33-byte plaintexts are sealed with the right key and label, so they
  // authenticate and only their length can refuse them.
  std::vector<uint8_t> short_plain(master_.begin(), master_.end() - 1);
  std::vector<uint8_t> long_plain(master_.begin(), master_.end());
  long_plain.push_back(0);
  EXPECT_FALSE(
      crypto::keys::unwrap_master_key(kek->view(), wrap(kek->view(), short_plain)).has_value());
  EXPECT_FALSE(
      crypto::keys::unwrap_master_key(kek->view(), wrap(kek->view(), long_plain)).has_value());
  EXPECT_FALSE(
      crypto::keys::unwrap_master_key(kek->view(), wrap(kek->view(), master_, "another slot label"))
          .has_value());
  auto damaged = wrap(kek->view(), master_);
  // Offset 40 lies in the ciphertext, which runs from 29 to 60 after the magic, version and nonce.
  damaged[40] ^= 1;
  EXPECT_FALSE(crypto::keys::unwrap_master_key(kek->view(), damaged).has_value());
  EXPECT_FALSE(crypto::keys::unwrap_master_key(kek->view(), {}).has_value());
}

}  // namespace
}  // namespace qs
