// Opening a repository, the identity captured at opening and checked again, the stores built
// from a reader, and unlocking with a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "restore_reader/requests.h"
#include "restore_reader/restore_reader.h"
#include "keychain/keychain.h"
#include "support/fixture_repo.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore_reader {
namespace {

// Compared in full by the tests below, so rewording the message in the reader means changing it
// here too.
constexpr std::string_view k_changed =
    "Repository identity or storage format changed after it was opened; close and reopen the backup location.";

// Folds a result into one string, "ok" for success, so that a table can hold successes and
// failures in the same column.
std::string error_of(const engine_error::Result<void>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

TEST(Opening, CapturesTheConfigurationAndRefusesAnyChange) {
  // Left without its closing brace so that the encryption block, or another member before it, can
  // be appended.
  const std::string base = R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","legacy_repo_ids":["PC1::a","PC1::b"])";
  const std::string enc = R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"0123456789abcdef0123456789abcdef"})";
  std::string original = base + "," + enc + "}";
  // Each text differs from the original in one respect: a creation time one second later, the
  // legacy ids in another order, one more legacy id, an explicit pack format, or an added
  // compression block. Even the reordering must count as a change.
  std::string changes[] = {
      R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:01Z","legacy_repo_ids":["PC1::a","PC1::b"],)" + enc + "}",
      R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","legacy_repo_ids":["PC1::b","PC1::a"],)" + enc + "}",
      R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","legacy_repo_ids":["PC1::a","PC1::b","PC1::c"],)" + enc + "}",
      base + "," + enc.substr(0, enc.size() - 1) + R"(,"pack_format":3})" + "}",
      base + R"(,"compression":{"algorithm":"zstd","level":"standard"},)" + enc + "}",
  };
  for (const auto& changed : changes) {
    // A fresh folder for each change, because the reader has to be opened on the original text
    // before the file is overwritten.
    test::ScratchDir dir;
    auto path = dir.write("config.json", original);
    auto reader = open_repository(dir.path());
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    EXPECT_EQ(reader->path, dir.path());
    EXPECT_TRUE(reader->encrypted);
    // The encryption block names no pack_format here, and the reader then reports 2.
    EXPECT_EQ(reader->pack_format, 2u);
    EXPECT_TRUE(revalidate_identity(*reader).ok());
    dir.write("config.json", changed);
    EXPECT_EQ(revalidate_identity(*reader).error().to_string(), k_changed) << changed;
    EXPECT_EQ(repository_info(*reader).error().to_string(), k_changed);
    // The folder has no keys.json, so getting this message and not a file error shows that the
    // identity is checked before the keys are read.
    EXPECT_EQ(error_of(unlock_with_secret(*reader, "x")), k_changed);
    // The reader is still locked, yet the changed identity is what gets reported: that check comes
    // before the one for the lock.
    EXPECT_EQ(error_of(require_unlocked(*reader)), k_changed);
    // The lock gates use the reader's own fields.
    EXPECT_EQ(list_snapshots(*reader).error().to_string(),
              "repository is encrypted; unlock with --secret-env or --secret-file");
  }
}

TEST(Opening, DestinationFolderResolvesToThisComputersContainer) {
  test::ScratchDir dir;
  auto computer = platform::computer_name();
  ASSERT_TRUE(computer.ok());
  // The test opens the folder above this one, and the reader's path must end up here, found
  // through the name of the computer running the test.
  auto root = dir.mkdir(util::fmt("Quorrelstone/{}.qrstone", *computer));
  dir.write(util::fmt("Quorrelstone/{}.qrstone/config.json", *computer),
            test::plain_config_json("Other-PC"));
  auto reader = open_repository(dir.path());
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->path, root);
  EXPECT_EQ(reader->machine_name, "Other-PC");  // the name in config.json, not the computer's
  // The scope joins the configured machine name and the resolved container path with "::", so it
  // follows config.json and not the computer's name.
  EXPECT_EQ(format_repository_scope(*reader), "Other-PC::" + root.string());
  EXPECT_EQ(image_manifests_dir(*reader), root / "metadata" / "image-manifests");
}

TEST(Opening, MissingOrUnreadableConfigFailsTheOpening) {
  test::ScratchDir dir;
  auto empty = open_repository(dir.path());  // no container: the current per-computer folder is tried
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is_io_not_found());
  // A folder or a FIFO still marks the root; opening it as the configuration is refused at once
  // (a FIFO must not make the reader wait for a writer).
  for (bool fifo : {false, true}) {
    test::ScratchDir other;
    if (fifo) {
      other.fifo("config.json");
    } else {
      other.mkdir("config.json");
    }
    auto refused = open_repository(other.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "io error: file component is a reparse point or non-file");
  }
}

TEST(Identity, LineageAndStoresFollowTheConfiguration) {
  struct Case {
    std::string config;
    std::string lineage;  // or the error text
    bool read_only;
  } cases[] = {
      {test::plain_config_json("PC1"),
       "This repository predates immutable lineage identities. Refresh its recovery kit before using a remote "
       "provider that requires machine-local coordination.",
       false},
      {R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","lineage_id":"ffffffffffffffffffffffffffffffff"})",
       "ffffffffffffffffffffffffffffffff", false},
      {test::encrypted_config_json("PC1", test::k_fixture_repo_id, 3), std::string(test::k_fixture_repo_id), false},
      {test::plain_config_json("PC1", 1), "error", true},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("config.json", c.config);
    auto reader = open_repository(dir.path());
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    auto lineage = require_lineage_identity(*reader);
    // The word "error" marks a case whose lineage outcome is left unchecked; the other cases
    // compare either the id or the error text.
    if (c.lineage != "error") {
      EXPECT_EQ(lineage.ok() ? *lineage : lineage.error().to_string(), c.lineage);
    }
    store::RepositoryStore store = open_repository_store(*reader);
    // None of these readers is unlocked, so the store has no keys and reports pack format 2 even
    // for the encrypted configuration that asks for 3.
    EXPECT_EQ(store.pack_format, 2u);
    EXPECT_FALSE(store.keys);
    // Opening the store succeeds for the older format too; the refusal comes only with the first
    // write, so the test has to try one.
    auto put = store::repo_store::put_object(store, "notes/x", std::vector<uint8_t>{1});
    if (c.read_only) {
      EXPECT_EQ(error_of(put), "This backup location uses an older repository format and is read-only until it "
                               "is migrated in Quorrelstone.");
    } else {
      EXPECT_TRUE(put.ok()) << put.error().to_string();
    }
  }
}

// A watch reads config.json at its first check and afterwards only when the file's identity
// moved: a file put back with the same configuration is read once more and accepted, another
// configuration is refused as revalidate_identity refuses it, and a file gone fails as its read
// fails. Between the second and the third of four checks the file is changed.
TEST(Identity, AWatchReadsTheConfigurationAgainOnlyWhenTheFileChanged) {
  const std::string original = test::plain_config_json("PC1");
  const std::string other =
      R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","lineage_id":"ffffffffffffffffffffffffffffffff"})";
  // Another file put in place, as a writer replaces a document.
  auto replace = [](test::ScratchDir& dir, const std::string& text) {
    // Written under another name and renamed over the old one, so that the path leads to a
    // different file even when the text is the same.
    dir.write("config.json.new", text);
    std::filesystem::rename(dir.path() / "config.json.new", dir.path() / "config.json");
  };
  struct Case {
    const char* name;
    std::function<void(test::ScratchDir&)> change;
    // With the same configuration in a new file, the first check reads, the second does not, the
    // third reads and accepts, and the fourth does not: 2. After a refusal or a failed read
    // nothing is remembered as good, so the fourth check tries again: 1 + 1 + 1 = 3.
    uint64_t reads;  // of config.json over the four checks
    std::string later;  // the outcome of the last two checks
  };
  const Case cases[] = {
      {"untouched", [](test::ScratchDir&) {}, 1, "ok"},
      {"the same configuration in a new file", [&](test::ScratchDir& dir) { replace(dir, original); }, 2, "ok"},
      {"the same file with a later modification time",
       [](test::ScratchDir& dir) {
         const auto file = dir.path() / "config.json";
         // The bytes stay as they are; a moved modification time alone must be enough to cause
         // another read.
         std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
       },
       2, "ok"},
      {"another configuration", [&](test::ScratchDir& dir) { replace(dir, other); }, 3, std::string(k_changed)},
      {"removed", [](test::ScratchDir& dir) { std::filesystem::remove(dir.path() / "config.json"); }, 3,
       "io error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    dir.write("config.json", original);
    auto reader = open_repository(dir.path());
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    // Serves as a counter of the opens of config.json, read through hits() at the end. It is set
    // up after open_repository so that the read made by the opening is not counted.
    platform::ScopedFault opens(
        platform::FaultPlan{platform::FaultOp::open, 1, 0, 1000, nullptr, reader->path / "config.json"});
    const IdentityWatch watch(*reader);
    EXPECT_EQ(error_of(watch.check()), "ok");
    EXPECT_EQ(error_of(watch.check()), "ok");
    c.change(dir);
    EXPECT_EQ(error_of(watch.check()), c.later);
    EXPECT_EQ(error_of(watch.check()), c.later);
    EXPECT_EQ(opens.hits(), c.reads);
  }
}

TEST(Identity, DescribeTakesTheEncryptionIdFirst) {
  test::ScratchDir dir;
  dir.write("config.json", R"({"version":2,"machine_name":"PC1","hash_algo":"blake3","created":"2026-01-01T00:00:00Z","legacy_repo_ids":["PC1::x"]})");
  auto reader = open_repository(dir.path());
  ASSERT_TRUE(reader.ok());
  // The configuration has neither an encryption block nor a lineage_id. Describing it still
  // succeeds, with the lineage left empty and the legacy ids passed on, whereas
  // require_lineage_identity gives an error for a configuration without a lineage.
  auto identity = describe_repository_identity(*reader);
  ASSERT_TRUE(identity.ok());
  EXPECT_FALSE(identity->lineage_id);
  EXPECT_EQ(identity->legacy_repo_ids, std::vector<std::string>{"PC1::x"});
}

// One set of keys is made for the whole suite and read by its tests, while each test gets its own
// scratch folder. The folder is a member so that it outlives the readers opened on it.
class Unlock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new test::FixtureKeys(test::make_fixture_keys("correct horse")); }
  static void TearDownTestSuite() { delete keys_; }

  // Returns a reader that is open but still locked, with keys.json in place for the unlocking.
  // EXPECT_TRUE is used because the ASSERT macros work only in functions that return void.
  RestoreReader open_encrypted(uint32_t pack_format = 3) {
    dir_.write("config.json", test::encrypted_config_json("PC1", test::k_fixture_repo_id, pack_format));
    dir_.write("keys.json", keys_->keys_json);
    auto reader = open_repository(dir_.path());
    EXPECT_TRUE(reader.ok());
    return std::move(reader).value();
  }

  static test::FixtureKeys* keys_;
  test::ScratchDir dir_;
};
test::FixtureKeys* Unlock::keys_ = nullptr;

TEST_F(Unlock, InstallsTheKeySetAndCachesTheMasterKeyOnce) {
  RestoreReader reader = open_encrypted();
  EXPECT_TRUE(is_locked(reader));
  EXPECT_EQ(error_of(require_unlocked(reader)),
            "This backup location is encrypted and locked. Unlock it in Quorrelstone and try again.");
  // The configuration says 3, but a store made from a locked reader reports 2; the same call gives
  // 3 once the reader is unlocked.
  EXPECT_EQ(open_repository_store(reader).pack_format, 2u);
  // White space around the secret is dropped, while the space inside it belongs to the secret.
  ASSERT_TRUE(unlock_with_secret(reader, "  correct horse\n").ok());
  // Unlocking a second time, now with the recovery key, must succeed as well and leads to the same
  // master key, so the cache count below stays at 1.
  ASSERT_TRUE(unlock_with_secret(reader, keys_->recovery_key).ok());
  EXPECT_FALSE(is_locked(reader));
  EXPECT_TRUE(require_unlocked(reader).ok());
  EXPECT_EQ(keychain::cached_key_count(*reader.key_cache), 1u);
  EXPECT_TRUE(
      keychain::get_cached_key(*reader.key_cache, test::k_fixture_repo_id).has_value());
  // A new store is needed here: the key set and the pack format are taken from the reader as it
  // stands after unlocking.
  store::RepositoryStore store = open_repository_store(reader);
  EXPECT_EQ(store.pack_format, 3u);
  EXPECT_EQ(store.keys, reader.key_set);
  EXPECT_EQ(store.keys->repo_id(), test::k_fixture_repo_id);
}

// One reader goes through all the failures in turn, so none of them may leave behind a key set or
// a cached key that the next attempt would find.
TEST_F(Unlock, FailuresSaySecretAndLeaveTheReaderLocked) {
  RestoreReader reader = open_encrypted();
  struct Case {
    std::string secret;
    std::string keys_json;
    std::string expected;
  } cases[] = {
      {" \t\r\n", keys_->keys_json, "restore reader secret is empty"},
      {"wrong", keys_->keys_json, "incorrect secret or recovery key"},
      {"wrong", R"({"slots":[]})", "keys.json must contain exactly one secret slot and one recovery slot"},
      {"wrong", R"({"slots":)", "json error: EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    // Replaced while the reader stays open: each attempt reads keys.json afresh.
    dir_.write("keys.json", c.keys_json);
    EXPECT_EQ(error_of(unlock_with_secret(reader, c.secret)), c.expected);
    EXPECT_TRUE(is_locked(reader));
    EXPECT_EQ(keychain::cached_key_count(*reader.key_cache), 0u);
  }
  std::filesystem::remove(dir_ / "keys.json");
  auto missing = unlock_with_secret(reader, "wrong");
  EXPECT_EQ(error_of(missing), "io error: No such file or directory (os error 2)");
  // The text reads like an I/O error, but the kind is Message, so callers cannot tell a missing
  // keys.json by an I/O kind.
  EXPECT_EQ(missing.error().kind(), engine_error::EngineError::Kind::Message);
}

TEST(UnlockPlain, APlainRepositoryIsNotEncrypted) {
  test::ScratchDir dir;
  dir.write("config.json", test::plain_config_json("PC1"));
  auto reader = open_repository(dir.path());
  ASSERT_TRUE(reader.ok());
  // Unlocking a plain repository is an error and not a silent success, whatever the secret.
  EXPECT_EQ(error_of(unlock_with_secret(*reader, "pw")), "not an encrypted repository");
}

TEST(PassphraseAsSecret, EveryOccurrenceExactly) {
  // Neighbouring occurrences are each replaced, and the capitalised word stays because the match
  // is case-sensitive.
  EXPECT_EQ(passphrase_as_secret("passphrase passphrasepassphrase Passphrase"), "secret secretsecret Passphrase");
}

}  // namespace
}  // namespace qs::restore_reader
