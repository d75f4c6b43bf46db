// keys.json: its size bound, the slot rules in their order, and unlocking with a passphrase or
// a recovery key in any of its typed forms.
#include <gtest/gtest.h>

#include <string>

#include "crypto/keys/key_file.h"
#include "support/fixture_repo.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::crypto::keys {
namespace {

// 32 hex digits are 16 bytes and 154 are 77. Both strings have the form the validator accepts but
// belong to no real key, so they serve the slot rules and not unlocking.
const std::string k_salt(32, 'a');
const std::string k_wrapped(154, 'b');

// Folds parsing and validation into one string, so a table row can expect "ok" or an exact message
// from either step.
std::string check(const std::string& json) {
  auto parsed = records::repo_records::parse_key_file_json(json);
  if (!parsed.ok()) return parsed.error().to_string();
  auto valid = validate_key_file(*parsed);
  return valid.ok() ? std::string("ok") : valid.error().to_string();
}

// Relies on util::fmt filling only the {} pairs and leaving the outer braces of the JSON as they
// are.
std::string slots(const std::string& a) { return util::fmt(R"({"slots":[{}]})", a); }
std::string slots(const std::string& a, const std::string& b) {
  return util::fmt(R"({"slots":[{},{}]})", a, b);
}

TEST(KeyFileChecks, SlotRulesInOrder) {
  using test::passphrase_slot_json;
  using test::recovery_slot_json;
  const std::string count = "keys.json must contain exactly one passphrase slot and one recovery slot";
  const std::string argon = "keys.json contains unsupported or unsafe Argon2 parameters";
  std::string good_p = passphrase_slot_json(k_salt, 8, 1, 1, k_wrapped);
  std::string good_r = recovery_slot_json(k_salt, k_wrapped);
  // Rows change one thing at a time from a valid pair, and slot order does not matter. The
  // accepted Argon2 limits are tested at and just past the edge: the first number runs from 8 to
  // 262144, the second from 1 to 10, and the third is accepted as 1 and refused as 2. Hex fields
  // need the exact length as well as lowercase digits, so 152 digits fail where 154 pass.
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {slots(good_p, good_r), "ok"},
      {slots(good_r, good_p), "ok"},
      {slots(good_p), count},
      {util::fmt(R"({"slots":[{},{},{}]})", good_p, good_r, good_r), count},
      {slots(good_p, good_p), count},
      {slots(passphrase_slot_json(k_salt, 262144, 10, 1, k_wrapped), good_r), "ok"},
      {slots(passphrase_slot_json(k_salt, 7, 1, 1, k_wrapped), good_r), argon},
      {slots(passphrase_slot_json(k_salt, 262145, 1, 1, k_wrapped), good_r), argon},
      {slots(passphrase_slot_json(k_salt, 8, 0, 1, k_wrapped), good_r), argon},
      {slots(passphrase_slot_json(k_salt, 8, 11, 1, k_wrapped), good_r), argon},
      {slots(passphrase_slot_json(k_salt, 8, 1, 2, k_wrapped), good_r), argon},
      {slots(passphrase_slot_json(std::string(32, 'A'), 8, 1, 1, k_wrapped), good_r),
       "keys.json passphrase salt is not canonical lowercase hexadecimal data"},
      {slots(passphrase_slot_json(k_salt, 8, 1, 1, std::string(152, 'b')), good_r),
       "keys.json wrapped master key is not canonical lowercase hexadecimal data"},
      {slots(good_p, recovery_slot_json(std::string(31, 'a'), k_wrapped)),
       "keys.json recovery salt is not canonical lowercase hexadecimal data"},
      // A malformed second slot of the same kind is reported before the count.
      {slots(good_p, passphrase_slot_json(k_salt, 1, 1, 1, k_wrapped)), argon},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.json), c.expected) << c.json;
}

TEST(KeyFileChecks, LoadingBoundsTheFileSizeBeforeParsing) {
  test::ScratchDir dir;
  std::string valid = slots(test::passphrase_slot_json(k_salt, 8, 1, 1, k_wrapped), test::recovery_slot_json(k_salt, k_wrapped));
  // Trailing spaces are legal JSON, so padding brings the file to exactly the limit without
  // changing its meaning. The extra space below is just as legal, which leaves size as the only
  // reason to refuse it.
  std::string exact = valid + std::string(k_key_file_limit - valid.size(), ' ');
  EXPECT_TRUE(load_key_file(dir.write("keys.json", exact)).ok());
  auto big = load_key_file(dir.write("keys.json", exact + " "));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "keys.json is unexpectedly large; refusing unbounded key metadata");
  auto missing = load_key_file(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  // A missing file must stay recognisable as not found, apart from a file that exists but is
  // refused.
  EXPECT_TRUE(missing.error().is_io_not_found());
}

TEST(KeyFileChecks, HexDecodingTexts) {
  // An odd number of digits has its own message; "zz" has an even length and so gets as far as the
  // digit check.
  EXPECT_EQ(decode_hex("abc").error().to_string(), "bad hex");
  EXPECT_EQ(decode_hex("zz").error().to_string(), "hex: invalid digit found in string");
  EXPECT_EQ(*decode_hex("00ff"), (std::vector<uint8_t>{0x00, 0xff}));
}

// The key set is made once and shared by every test in this fixture, so tests must only read it.
// The pointer is valid from SetUpTestSuite until TearDownTestSuite.
class Unlocking : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new test::FixtureKeys(test::make_fixture_keys("correct horse")); }
  static void TearDownTestSuite() { delete keys_; }
  // Parses the JSON anew on each call and dereferences the result unchecked, which relies on
  // make_fixture_keys producing a file that parses.
  static records::repo_records::KeyFile key_file() {
    return *records::repo_records::parse_key_file_json(keys_->keys_json);
  }
  static test::FixtureKeys* keys_;
};
test::FixtureKeys* Unlocking::keys_ = nullptr;

TEST_F(Unlocking, PassphraseAndRecoveryKeyFormsOpenTheSameMasterKey) {
  auto by_passphrase = unlock_master_key(key_file(), "correct horse");
  ASSERT_TRUE(by_passphrase.ok());
  std::string recovery = keys_->recovery_key;
  std::string lower;
  for (char c : recovery) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string grouped;
  // Puts "- " before every fourth character except at the start, so ABCDEFGH becomes ABCD- EFGH.
  // Unlocking has to ignore both the dash and the space.
  for (size_t i = 0; i < recovery.size(); ++i) grouped += (i > 0 && i % 4 == 0 ? "- " : "") + std::string(1, recovery[i]);
  for (const std::string& form : {recovery, lower, grouped}) {
    auto by_recovery = unlock_master_key(key_file(), form);
    ASSERT_TRUE(by_recovery.ok()) << form;
    EXPECT_TRUE(std::equal(by_recovery->view().begin(), by_recovery->view().end(), by_passphrase->view().begin()));
  }
}

TEST_F(Unlocking, WrongSecretsFailWithOneSentence) {
  std::string recovery_with_o = keys_->recovery_key;
  recovery_with_o[0] = 'O';
  // A passphrase must match exactly, so a trailing space or a capital letter fails, unlike the
  // recovery key with its loose forms. All failures share one sentence, which does not reveal
  // which kind of secret was tried.
  for (const std::string& secret : {std::string("correct horse "), std::string("Correct horse"), recovery_with_o}) {
    auto r = unlock_master_key(key_file(), secret);
    ASSERT_FALSE(r.ok()) << secret;
    EXPECT_EQ(r.error().to_string(), "incorrect passphrase or recovery key");
  }
}

TEST_F(Unlocking, AnotherKeyFileDoesNotOpenWithThisSecret) {
  auto other = test::make_fixture_keys("other");
  auto mixed = records::repo_records::parse_key_file_json(other.keys_json);
  ASSERT_TRUE(mixed.ok());
  // The passphrase is right for the fixture's file but not for this one, so opening depends on the
  // slots given and not on the secret alone.
  auto r = unlock_master_key(*mixed, "correct horse");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "incorrect passphrase or recovery key");
}

}  // namespace
}  // namespace qs::crypto::keys
