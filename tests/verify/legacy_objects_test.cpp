// The loose-object phase against real object files: listing rules, missing, corrupt and
// unreadable objects, orphans plain and keyed.
#include "verify/legacy_objects.h"

#include <gtest/gtest.h>

#include "crypto/key_set.h"
#include "hashing/blake3.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"

namespace qs::verify {
namespace {

using namespace verify_report;

// Each test writes a small repository into a scratch folder with the test writer, opens a reader
// on it and compares what the loose-object code returns with exact lists and counts. The first
// test calls the listing alone and uses this helper to reduce its entries to names; the others
// call verify_loose_objects with two sets of plain content hashes, those of whole files and those
// of image blocks. Files must be in place before the call that should see them, because the disk
// is read during that call.
std::vector<std::string> names_of(
    const std::vector<verify::legacy_objects::ListedObjectFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(LooseObjects, ListingWalksThreeLevelsAndSkipsWhatIsNoObject) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  dir.write("objects/ab/cd/abcd1", "12345");
  dir.write("objects/ab/cd/.tmp-partial", "x");
  dir.write("objects/ab/stray", "x");          // second level: not listed
  dir.write("objects/zz/yy/aa-mismatch", "");  // folder names are not checked
  dir.mkdir("objects/ab/cd/nested");
  // The target is a regular file that is itself listed, so the link is skipped for being a link
  // and not for dangling.
  dir.symlink("objects/ab/cd/link", dir / "objects/ab/cd/abcd1");
  // Entering it would reach cd/abcd1 a second time and list that name twice.
  dir.symlink("objects/linked", dir / "objects/ab");  // a linked folder is not entered
  restore_reader::RestoreReader reader = test::open_reader(writer);
  auto listed = verify::legacy_objects::list_legacy_object_files(reader);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  // The order is by file name, not by path: "aa-mismatch" precedes "abcd1" although its folder zz
  // comes after ab.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"aa-mismatch", "abcd1"}));
  EXPECT_EQ((*listed)[1].size, 5u);
}

TEST(LooseObjects, NoObjectsFolderListsNothingAndAFileNamedObjectsEndsTheRun) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  restore_reader::RestoreReader reader = test::open_reader(writer);
  HashSet referenced = {hashing::blake3_hex(std::string_view("gone"))};
  auto outcome = verify_loose_objects(reader, referenced, {});
  ASSERT_TRUE(outcome.ok());
  // A referenced hash without a file is a finding inside a successful outcome, not an error.
  EXPECT_EQ(outcome->missing_objects, std::vector<std::string>(referenced.begin(), referenced.end()));
  EXPECT_EQ(outcome->object_count, 0u);
  EXPECT_TRUE(outcome->orphan_objects.empty());

  // The same reader is used again, so the second call must look at the disk afresh. Were this file
  // taken for an absent folder, the referenced hash would again just be reported missing.
  dir.write("objects", "not a folder");
  auto refused = verify_loose_objects(reader, referenced, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "io error: Not a directory (os error 20)");
}

TEST(LooseObjects, VerifiedMissingCorruptAndOrphan) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  test::add_loose_object(writer, "intact");
  auto damaged = test::add_loose_object(writer, "damaged");
  test::flip_byte(damaged, 0);  // "damaged" -> "eamaged"
  test::add_loose_object(writer, "nobody refers to this");
  const std::string intact = hashing::blake3_hex(std::string_view("intact"));
  const std::string corrupt = hashing::blake3_hex(std::string_view("damaged"));
  const std::string missing = hashing::blake3_hex(std::string_view("missing"));
  const std::string orphan = hashing::blake3_hex(std::string_view("nobody refers to this"));
  restore_reader::RestoreReader reader = test::open_reader(writer);
  // A hash that is both a whole-file object and an image block is checked once, as a file.
  auto outcome = verify_loose_objects(reader, {intact, corrupt, missing, "not-a-hash"}, {intact});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // "intact" is in both sets; checking it once per set would give 2.
  EXPECT_EQ(outcome->verified_count, 1u);
  // A malformed hash is not refused; no file bears its name, so it counts as missing.
  EXPECT_EQ(outcome->missing_objects, (std::vector<std::string>{missing, "not-a-hash"}));
  EXPECT_EQ(outcome->corrupt_objects,
            (std::vector<CorruptItem>{{corrupt, hashing::blake3_hex(std::string_view("eamaged"))}}));
  EXPECT_TRUE(outcome->unreadable_objects.empty());
  EXPECT_EQ(outcome->orphan_objects, std::vector<std::string>{orphan});
  // Counts the files on disk, whatever their state: intact, damaged and orphan. The two missing
  // entries add nothing.
  EXPECT_EQ(outcome->object_count, 3u);
  // A plain object is stored as its bare content, and the flip kept the length of "damaged" at 7.
  EXPECT_EQ(outcome->object_bytes, 6u + 7u + 21u);
  EXPECT_EQ(outcome->image_only_block_count, 0u);
}

TEST(LooseObjects, AnImageBlockFoundNowhereIsMissingAndCountsAsImageOnly) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  test::add_loose_object(writer, "block");
  const std::string block = hashing::blake3_hex(std::string_view("block"));
  const std::string absent = hashing::blake3_hex(std::string_view("absent block"));
  restore_reader::RestoreReader reader = test::open_reader(writer);
  auto outcome = verify_loose_objects(reader, {}, {block, absent});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->verified_count, 1u);
  EXPECT_EQ(outcome->missing_objects, std::vector<std::string>{absent});
  // Counts blocks that only images refer to, present or not: "block" and the absent one.
  EXPECT_EQ(outcome->image_only_block_count, 2u);
  // An image reference alone is enough to keep "block" from being an orphan.
  EXPECT_TRUE(outcome->orphan_objects.empty());
}

TEST(LooseObjects, EncryptedObjectsAreKeyedAndAPlainNameIsAnOrphan) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true});
  test::add_loose_object(writer, "secret");
  auto damaged = test::add_loose_object(writer, "sealed and damaged");
  test::flip_byte(damaged, -1);  // the tag no longer authenticates
  const std::string secret = hashing::blake3_hex(std::string_view("secret"));
  const std::string sealed_damaged = hashing::blake3_hex(std::string_view("sealed and damaged"));
  // The same content stored under its plain identity, as an unkeyed writer would have.
  dir.write("objects/" + secret.substr(0, 2) + "/" + secret.substr(2, 2) + "/" + secret, "secret");
  restore_reader::RestoreReader reader = test::open_reader(writer);
  auto outcome = verify_loose_objects(reader, {secret, sealed_damaged}, {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->verified_count, 1u);
  ASSERT_EQ(outcome->unreadable_objects.size(), 1u);
  // Reported under the plain content hash the caller passed in, not under the keyed name of the
  // file.
  EXPECT_EQ(outcome->unreadable_objects[0].hash, sealed_damaged);
  EXPECT_EQ(outcome->unreadable_objects[0].error, "aead decrypt failed (wrong key, tampered, or wrong aad)");
  // The content is referenced, yet lookup goes by the keyed name, so nothing claims the file with
  // the plain name.
  EXPECT_EQ(outcome->orphan_objects, std::vector<std::string>{secret});
}

}  // namespace
}  // namespace qs::verify
