// Turning a path inside the repository folder into a repository key.
#include <gtest/gtest.h>

#include <string>

#include "restore_reader/repo_artifacts.h"

namespace qs::restore_reader::repo_artifacts {
namespace {

TEST(RepositoryKeyForPath, KeysAndRefusals) {
  restore_reader::RestoreReader reader;
  // No repository is opened here: the root is plain text and the case paths need not exist. Taking
  // "/repos/main/" off the first one leaves the key "recovery-kit/recovery-kit.json".
  reader.path = "/repos/main";
  struct Case {
    const char* path;
    const char* expected;  // the key, or the error's text
  };
  // The root must match as whole components, so "/repos/mainly/x" is outside although it begins
  // with the same characters, while "/repos/main/../other/x" gets past the root and is refused for
  // its "..".
  const Case cases[] = {
      {"/repos/main/recovery-kit/recovery-kit.json", "recovery-kit/recovery-kit.json"},
      {"/repos/main/", "repository artifact path must name a file inside the repository"},
      {"/repos/main", "repository artifact path must name a file inside the repository"},
      {"/repos/main/../other/x", "repository artifact path must contain only safe relative components"},
      {"/repos/main/./x", "repository artifact path must contain only safe relative components"},
      {"/repos/main/bad\xff", "repository artifact path is not valid Unicode"},
      {"/repos/mainly/x", "repository artifact path /repos/mainly/x is outside repository root /repos/main"},
      {"/repos", "repository artifact path /repos is outside repository root /repos/main"},
  };
  for (const Case& c : cases) {
    auto key = repository_key_for_path(reader, c.path);
    EXPECT_EQ(key.ok() ? key.value() : key.error().to_string(), c.expected) << c.path;
  }
}

TEST(ReadTypedArtifact, ALockedEncryptedRepositoryIsRefusedBeforeTheStore) {
  restore_reader::RestoreReader reader;
  // Nothing exists at this path, so a read that reached the folder would have no bytes to return;
  // getting the very text of require_unlocked shows that the lock is checked first.
  reader.path = "/nonexistent-repository";
  reader.encrypted = true;
  auto bytes =
      read_typed_artifact(reader, crypto::ArtifactKind::report, "/nonexistent-repository/x.json");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().to_string(), restore_reader::require_unlocked(reader).error().to_string());
}

}  // namespace
}  // namespace qs::restore_reader::repo_artifacts
