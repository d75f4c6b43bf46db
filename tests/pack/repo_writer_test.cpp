// The test-side repository writer is shared by many suites: its config.json and keys.json must
// read back through the engine's own readers and unlock to the key set it seals with.
#include "support/repo_writer.h"

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "records/repo/key_file.h"
#include "records/repo/repo_config.h"
#include "support/scratch_dir.h"
#include "util/text.h"

namespace qs {
namespace {

// Follows the path of a real unlock: parse both files, unwrap the master key from a slot, derive
// the key set, and compare it with the one the writer seals with.
TEST(RepoWriter, WritesAConfigAndKeyFileThatReadBackAndUnlock) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true, .pack_format = 3});
  auto config =
      records::repo_records::parse_repo_config_bytes(test::read_text(dir.path() / "config.json"));
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  ASSERT_TRUE(config.value().encryption.has_value());
  EXPECT_EQ(config.value().encryption->pack_format, 3u);
  EXPECT_EQ(config.value().encryption->repo_id, repo.options().repo_id);

  auto file = records::repo_records::parse_key_file_json(test::read_text(dir.path() / "keys.json"));
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  ASSERT_EQ(file.value().slots.size(), 2u);
  // Slot order is part of what is checked: passphrase first, recovery key second. std::get throws
  // if a slot holds the other kind.
  const auto& pass =
      std::get<records::repo_records::KeySlotPassphrase>(file.value().slots[0].value);
  const auto& recovery =
      std::get<records::repo_records::KeySlotRecoveryKey>(file.value().slots[1].value);
  auto salt = util::text::from_hex(pass.salt).value();
  auto wrapped = util::text::from_hex(pass.wrapped_mk).value();
  // Salt and cost parameters come from the parsed slot, so a wrongly written value would derive
  // another key and fail to unwrap.
  auto master = crypto::keys::try_passphrase_slot(repo.options().passphrase,
                                                  std::span<const uint8_t, 16>(salt.data(), 16),
                                                  pass.m_cost, pass.t_cost, pass.p_cost, wrapped);
  // Two layers are checked, because a successful result can still hold no key.
  ASSERT_TRUE(master.ok() && master.value().has_value());
  auto set = crypto::derive_repo_key_set(master.value()->view(), repo.options().repo_id);
  EXPECT_TRUE(std::equal(set->encryption_subkey().begin(), set->encryption_subkey().end(),
                         repo.keys()->encryption_subkey().begin()));
  // Both slots must wrap the same master key, or the two ways of unlocking would lead to different
  // key sets.
  auto from_recovery = crypto::keys::try_recovery_slot(
      repo.options().recovery_key, util::text::from_hex(recovery.wrapped_mk).value());
  ASSERT_TRUE(from_recovery.has_value());
  EXPECT_TRUE(std::equal(from_recovery->view().begin(), from_recovery->view().end(), master.value()->view().begin()));

  // With default options the repository is unencrypted: the config must lack the encryption block,
  // and no key file may be written.
  test::ScratchDir plain_dir;
  test::RepoWriter plain(plain_dir.path());
  auto plain_config = records::repo_records::parse_repo_config_bytes(
      test::read_text(plain_dir.path() / "config.json"));
  ASSERT_TRUE(plain_config.ok());
  EXPECT_FALSE(plain_config.value().encryption.has_value());
  EXPECT_FALSE(std::filesystem::exists(plain_dir.path() / "keys.json"));
}

}  // namespace
}  // namespace qs
