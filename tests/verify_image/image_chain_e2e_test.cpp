// End-to-end: the built program's `verify` on repositories holding disk-image backups written by
// the test writer: a sound full + differential + incremental set with loose and packed blocks
// (raw and zstd frames), plain and encrypted, then one damage at a time; and how the time grows
// with a chain's length.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hashing/blake3.h"
#include "json/record.h"
#include "records/image/image_checkpoint.h"
#include "support/built_paths.h"
#include "support/image_repo.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "verify_report/verify_report.h"

namespace qs::verify {
namespace {

using namespace verify_report;

namespace fs = std::filesystem;

// Builds a small repository on disk, runs the built program's verify on it and compares the whole
// standard output, the standard error and the exit status with what is expected. ImageRepo writes
// the sound chain and healthy() gives the report for it; a damage function then changes the files
// and the expected report side by side, so that expect_report can compare the two documents as
// text. The healthy report has to be taken before the damage, because it measures the loose files
// on disk. The remaining tests cover refusals, which print no report, and the processor time of
// long chains.
std::string h(std::string_view content) { return hashing::blake3_hex(content); }

const std::string k_full_note = "Full verification read referenced pack contents and checked stored packs for readability.";
// Both counts are 0 because the repositories here hold only image backups and no chunked files.
const std::string k_content_note =
    "Full verification reconstructed 0 chunked files in manifest order and matched 0 against both declared size and "
    "whole-file BLAKE3 without buffering whole files.";
// The table below expects this error together with repairable = true; the other orphan cases leave
// that flag false.
const std::string k_no_checkpoint =
    "image manifest has no complete image-set record: no capture checkpoint exists, so this is an interrupted "
    "synthetic-full consolidation that never committed its set record; repairing orphan image manifests can remove "
    "it safely";

// A repository holding the sound chain: blocks 0 (raw) and 1 (zstd) of the full image loose, the
// rest in two image packs, one of raw frames and one of zstd frames.
struct ImageRepo {
  // The members are initialised in this order: the writer needs the folder's path and the image
  // writer needs the writer. On destruction the folder goes last.
  test::ScratchDir dir;
  test::RepoWriter writer;
  test::ImageRepoWriter images;
  test::SoundChain chain = test::sound_chain();
  // Holds the files of blocks 0 and 1 in that order, so loose[i] is the file for
  // block_contents[i].
  std::vector<fs::path> loose;
  std::string raw_pack;
  std::string zstd_pack;

  // Blocks go in first, then the manifests that refer to them, and last the set record. Each block
  // is stored once, either loose or in a pack.
  explicit ImageRepo(bool encrypted)
      : writer(dir.path(), {.encrypted = encrypted}), images(writer) {
    const auto& c = chain.block_contents;
    loose.push_back(images.add_loose_block(c[0], test::FrameKind::raw));
    loose.push_back(images.add_loose_block(c[1], test::FrameKind::zstd));
    raw_pack = images.add_image_pack({c[2], c[3]}, test::FrameKind::raw);
    zstd_pack = images.add_image_pack({c[4]}, test::FrameKind::zstd);
    for (const auto& m : chain.manifests) images.put_manifest(m);
    images.put_set(chain.set);
  }

  std::string root() const { return dir.path().string(); }

  // An encrypted repository needs the secret, so the command line gives the name of an environment
  // variable and the child's environment gives its value.
  test::ProgramRun verify() const {
    if (!writer.options().encrypted) return test::run_program(QS_PROGRAM_PATH, {"verify", root()});
    return test::run_program(QS_PROGRAM_PATH, {"verify", root(), "--secret-env", "QS_TEST_SECRET"},
                             {{"QS_TEST_SECRET", "correct horse"}});
  }

  // Call this while the repository is still sound, since fs::file_size throws for a loose file
  // that has been removed. The damage cases then change only the fields their damage affects.
  VerifyReport healthy() const {
    VerifyReport r;
    r.manifest_count = 3;
    // Only the two loose files count as objects here; the five referenced blocks are these two
    // plus the three inside packs.
    r.object_count = 2;
    r.referenced_object_count = 5;
    r.verified_object_count = 5;
    r.logical_bytes = 120;
    // Stored sizes depend on the frame kind and on encryption, so they are measured instead of
    // written as constants.
    for (const auto& file : loose) r.object_bytes += fs::file_size(file);
    r.verified_image_chain_count = 3;
    r.notes = {k_full_note, k_content_note};
    return r;
  }
};

// The exit status is 0 for damaged repositories too: a finished verification reports poor health
// in its document, not through the status.
void expect_report(const test::ProgramRun& run, const VerifyReport& expected) {
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, json::to_pretty_document(expected));
  EXPECT_EQ(run.status, 0);
}

class SoundImageSet : public ::testing::TestWithParam<bool> {};

TEST_P(SoundImageSet, IsHealthyWithEveryRecordVerified) {
  ImageRepo repo(GetParam());
  expect_report(repo.verify(), repo.healthy());
}

// Bool() yields false and true, which the test hands to ImageRepo as its encrypted flag.
INSTANTIATE_TEST_SUITE_P(PlainAndSealed, SoundImageSet, ::testing::Bool());

// A copy of the full backup's manifest stored as "o1", which no image-set record names.
records::image_records::ImageCaptureManifest put_orphan_manifest(ImageRepo& repo) {
  // Everything not changed here stays as in the full backup. The copy therefore refers to blocks
  // that are already stored, which keeps the object counts as they were, and its issue is reported
  // under set1 with kind full.
  auto orphan = repo.chain.manifests[0];
  orphan.backup_id = "o1";
  orphan.dependency.sequence = 9;
  repo.images.put_manifest(orphan);
  return orphan;
}

// The complete flag keeps its default here; the case that needs a finished capture sets it.
records::image_records::ImageCaptureCheckpoint orphan_checkpoint() {
  records::image_records::ImageCaptureCheckpoint checkpoint;
  checkpoint.version = 1;
  checkpoint.backup_id = "o1";
  return checkpoint;
}

// The second argument, kind_set, takes the id of the image set, for example "set1".
ImageChainIssue issue(std::string backup, std::string kind_set, ImageBackupKind kind, std::string error,
                      bool repairable = false) {
  return ImageChainIssue{std::move(backup), std::move(kind_set), kind, std::move(error), repairable};
}

TEST(ImageChainDamage, EachDamageGivesItsEntryAndHealth) {
  struct Case {
    const char* name;
    // Must apply the damage to the repository and the matching change to the expected report;
    // doing only one of them makes the comparison fail.
    std::function<void(ImageRepo&, VerifyReport&)> damage;
  };
  const std::vector<Case> cases = {
      {"flipped loose block byte, stored under the block's name",
       [](ImageRepo& repo, VerifyReport& r) {
         // Flipping a bit keeps the length, and the expected object_bytes is left alone, so the
         // replaced file must keep its stored size.
         std::string changed = repo.chain.block_contents[0];
         changed.back() ^= 0x01;
         repo.images.replace_loose_block(repo.loose[0], changed);
         r.status = VerifyHealth::failed;
         r.verified_object_count = 4;
         // An entry pairs the hash the block is stored under with the hash of the bytes found
         // there.
         r.corrupt_objects = {{h(repo.chain.block_contents[0]), h(changed)}};
       }},
      {"flipped packed block byte, pack stored under its own identity",
       [](ImageRepo& repo, VerifyReport& r) {
         const auto& c = repo.chain.block_contents;
         // This removes both packs, so the zstd pack has to be written again below; without it
         // block 4 would be reported as missing as well.
         fs::remove_all(repo.dir.path() / "image-packs");
         std::string changed = c[2];
         changed[0] ^= 0x01;
         std::vector<uint8_t> plaintext = test::image_frame(changed, test::FrameKind::raw);
         // The length of the first frame is also the offset at which the second one starts.
         const uint64_t first = plaintext.size();
         std::vector<uint8_t> second = test::image_frame(c[3], test::FrameKind::raw);
         plaintext.insert(plaintext.end(), second.begin(), second.end());
         // The index still names the original hash of block 2 while the bytes are the changed
         // ones. The pack is thus consistent as a file, and the fault shows only when the block's
         // content is hashed.
         repo.images.add_image_pack_bytes(
             plaintext, {{h(c[2]), 0, first, c[2].size()}, {h(c[3]), first, second.size(), c[3].size()}});
         repo.images.add_image_pack({c[4]}, test::FrameKind::zstd);
         r.status = VerifyHealth::failed;
         r.verified_object_count = 4;
         r.corrupt_objects = {{h(c[2]), h(changed)}};
       }},
      {"missing block",
       [](ImageRepo& repo, VerifyReport& r) {
         // The size has to be read before the file is removed, because the expected total is
         // reduced by it.
         const uint64_t size = fs::file_size(repo.loose[1]);
         fs::remove(repo.loose[1]);
         r.status = VerifyHealth::failed;
         r.object_count = 1;
         r.object_bytes -= size;
         // The lost block lowers the verified count from 5 to 4, while the referenced count stays
         // 5 and all three chains still count as verified.
         r.verified_object_count = 4;
         r.missing_objects = {h(repo.chain.block_contents[1])};
       }},
      {"broken chain: a dependency's mirror diverges",
       [](ImageRepo& repo, VerifyReport& r) {
         auto mirror = repo.chain.manifests[1];
         // Only the mirror changes, so the blocks named by the capture manifest are still found
         // and verified.
         mirror.partitions[0].blocks[0].hash = h("another block");
         repo.images.put_document("metadata/image-manifests/d1.json", json::to_json(mirror));
         r.status = VerifyHealth::failed;
         // The expected count falls from 3 to 2 with a single issue, filed under i1, the backup
         // that depends on d1, and not under d1 itself.
         r.verified_image_chain_count = 2;
         r.image_chain_issues = {issue("i1", "set1", ImageBackupKind::incremental,
                                       "image capture manifest d1 diverges from its metadata mirror; destructive "
                                       "object GC refused")};
       }},
      {"orphan manifest without a checkpoint",
       [](ImageRepo& repo, VerifyReport& r) {
         put_orphan_manifest(repo);
         r.status = VerifyHealth::failed;
         r.manifest_count = 4;
         // The orphan adds the 40 bytes of the full backup to the 120 of the sound chain, although
         // it brings no new blocks.
         r.logical_bytes = 160;
         r.image_chain_issues = {issue("o1", "set1", ImageBackupKind::full, k_no_checkpoint, true)};
       }},
      {"orphan manifest with a complete checkpoint",
       [](ImageRepo& repo, VerifyReport& r) {
         put_orphan_manifest(repo);
         records::image_records::ImageCaptureCheckpoint checkpoint = orphan_checkpoint();
         // A finished capture means the manifest may be the last usable copy, so unlike the case
         // without a checkpoint this one is not repairable.
         checkpoint.complete = true;
         repo.images.put_document("images/checkpoints/o1.json", json::to_json(checkpoint));
         r.status = VerifyHealth::failed;
         r.manifest_count = 4;
         r.logical_bytes = 160;
         r.image_chain_issues = {issue("o1", "set1", ImageBackupKind::full,
                                       "image manifest has no complete image-set record: its capture checkpoint is "
                                       "marked complete, so the set record was lost some other way and the manifest "
                                       "may be the only restorable copy")};
       }},
      {"orphan manifest whose checkpoint is a dangling link",
       [](ImageRepo& repo, VerifyReport& r) {
         // The checkpoint exists but cannot be read: its history is unknown, so no removal is offered.
         put_orphan_manifest(repo);
         (void)repo.dir.symlink("images/checkpoints/o1.json", repo.dir / "gone.json");
         r.status = VerifyHealth::failed;
         r.manifest_count = 4;
         r.logical_bytes = 160;
         // The message names the link inside the repository and not its target gone.json, which is
         // never created.
         r.image_chain_issues = {issue("o1", "set1", ImageBackupKind::full,
                                       "image manifest has no complete image-set record: its capture checkpoint could "
                                       "not be read (Repository path " +
                                           (repo.dir / "images/checkpoints/o1.json").string() +
                                           " is a link or reparse point. Refusing access outside the repository "
                                           "root.); refusing to remove a manifest whose history is unknown")};
       }},
      {"orphan manifest with an incomplete checkpoint and a conflicting delta",
       [](ImageRepo& repo, VerifyReport& r) {
         auto orphan = put_orphan_manifest(repo);
         records::image_records::ImageCaptureCheckpoint checkpoint = orphan_checkpoint();
         // The inline partitions are the orphan's own, so block 0 of p1 already has a recorded
         // hash before the delta is read.
         checkpoint.partitions = orphan.partitions;
         repo.images.put_document("images/checkpoints/o1.json", json::to_json(checkpoint));
         // Describes the same partition p1, 40 bytes in blocks of 16, but gives block 0 the hash
         // of other content. Two different hashes for one block make the checkpoint unreadable.
         records::image_records::ImageCheckpointBlockDelta delta{
             "p1",
             "disk0",
             std::nullopt,
             records::image_records::PartitionRole::unknown,
             40,
             16,
             {{0, 0, 16, h("other")}}};
         repo.images.put_document(
             "images/checkpoints/o1.blocks-1.ndjson",
             json::to_json(std::vector<records::image_records::ImageCheckpointBlockDelta>{delta}));
         r.status = VerifyHealth::failed;
         r.manifest_count = 4;
         r.logical_bytes = 160;
         r.image_chain_issues = {issue("o1", "set1", ImageBackupKind::full,
                                       "image manifest has no complete image-set record: its capture checkpoint could "
                                       "not be read (image checkpoint delta for p1 block 0 conflicts with inline "
                                       "authority); refusing to remove a manifest whose history is unknown")};
       }},
  };
  for (const auto& c : cases) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? " (sealed)" : " (plain)"));
      // Each case and each mode gets a new repository, so no damage carries over to the next run.
      ImageRepo repo(encrypted);
      VerifyReport expected = repo.healthy();
      c.damage(repo, expected);
      expect_report(repo.verify(), expected);
    }
  }
}

TEST(ImageChainDamage, AnUnparsableImageSetEndsTheRun) {
  ImageRepo repo(false);
  // The text is 13 characters long and its object is never closed, which gives column 13 in the
  // error.
  repo.images.put_document("images/set1.json", "{\"version\": 1");
  auto run = repo.verify();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quorrelstone-restore: could not parse image set " + (repo.dir.path() / "images/set1.json").string() +
                         ": EOF while parsing an object at line 1 column 13\n");
  EXPECT_EQ(run.status, 1);
}

TEST(ImageChainDamage, LinkedImageFoldersAreRefused) {
  // The first listing that passes through the link refuses it.
  for (auto [folder, listed] : {std::pair{"images", "images/manifests"}, std::pair{"objects", "objects"}}) {
    SCOPED_TRACE(folder);
    ImageRepo repo(false);
    test::ScratchDir outside;
    // The moved content is intact and reachable through the link, so the link alone causes the
    // refusal. A rename works only within one file system, which both scratch folders must share.
    fs::rename(repo.dir.path() / folder, outside.path() / folder);
    fs::create_directory_symlink(outside.path() / folder, repo.dir.path() / folder);
    auto run = repo.verify();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("quorrelstone-restore: Repository prefix \"") + listed +
                           "\" is a link or reparse point. Refusing a listing that could escape the repository.\n");
    EXPECT_EQ(run.status, 1);
  }
}

// A chain of incrementals, each requiring every backup before it: every capture is read once and
// each link's chain is the chain before it plus one link, so four times the links cost about four
// times the time, not sixteen or sixty-four. Only the two runs' processor times are compared.
TEST(ImageChainScale, FourTimesTheLinksTakeAboutFourTimesTheTime) {
  auto timed_verify = [](size_t links) {
    test::ScratchDir dir;
    test::RepoWriter writer(dir.path());
    test::ImageRepoWriter(writer).put_chain(test::incremental_chain(links));
    test::ProgramRun run = test::run_program(QS_PROGRAM_PATH, {"verify", dir.path().string()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\"status\": \"healthy\""), std::string::npos) << run.out;
    // The comma after the number ends the match, so 100 links cannot be satisfied by a count such
    // as 1000.
    EXPECT_NE(run.out.find("\"verified_image_chain_count\": " + std::to_string(links) + ","), std::string::npos);
    return run.cpu_seconds;
  };
  const double t100 = timed_verify(100);
  const double t400 = timed_verify(400);
  // The factor 8 leaves room above linear growth, and the added second absorbs noise in short
  // runs. With t100 = 0.5 s the limit is 5 s: linear growth would need 2 s, quadratic growth 8 s.
  EXPECT_LE(t400, 8 * t100 + 1.0) << "100 links: " << t100 << " s, 400 links: " << t400 << " s";
}

}  // namespace
}  // namespace qs::verify
