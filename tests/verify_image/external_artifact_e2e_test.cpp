// End-to-end: `verify` on repositories whose image backups record an external image artifact.
// One MBR disk is built once per test; the repository's captures and the external member files
// are both written from it, so a sound artifact restores exactly the captured disk. Then one
// damage at a time, each run with $TMPDIR pointed at a folder that must be empty afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "hashing/blake3.h"
#include "json/record.h"
#include "platform/platform.h"
#include "support/built_paths.h"
#include "support/disk_image.h"
#include "support/external_artifact_repo.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "verify/driver.h"
#include "verify_report/verify_report.h"

namespace qs::verify {
namespace {

namespace fs = std::filesystem;
using records::image_records::ImageBlockRef;
using verify_report::ImageBackupKind;
using verify_report::ImageChainIssue;
using verify_report::VerifyHealth;
using verify_report::VerifyOptions;
using verify_report::VerifyReport;

const std::string k_full_note = "Full verification read referenced pack contents and checked stored packs for readability.";
const std::string k_content_note =
    "Full verification reconstructed 0 chunked files in manifest order and matched 0 against both declared size and "
    "whole-file BLAKE3 without buffering whole files.";
const std::string k_restore_failed = "recorded external image artifact restore failed: ";

using MemberOptions = test::ExternalMemberOptions;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

using test::write_file;

// The scratch folders come first: the repository is written into one of them.
struct ExternalRepoFolders {
  test::ScratchDir dir;
  test::ScratchDir tmp;  // the program's $TMPDIR
};

// The repository of image set "set1" (see external_artifact_repo.h), with the program's run on it
// and the reports it should print.
struct ExternalRepo : ExternalRepoFolders, test::ExternalArtifactRepo {
  ExternalRepo(bool with_delta, MemberOptions options)
      : test::ExternalArtifactRepo(dir / "repo", dir / "source-disk0.img", with_delta, std::move(options)) {}

  test::ProgramRun verify() const {
    return test::run_program(QS_PROGRAM_PATH, {"verify", writer.root().string()}, {{"TMPDIR", tmp.path().string()}});
  }

  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    return out;
  }

  VerifyReport healthy() const {
    VerifyReport r;
    r.manifest_count = manifests.size();
    r.object_count = loose.size();
    r.referenced_object_count = block_contents.size();
    r.verified_object_count = block_contents.size();
    for (const auto& m : manifests) r.logical_bytes += m.total_bytes;
    for (const auto& file : loose) r.object_bytes += fs::file_size(file);
    r.verified_image_chain_count = manifests.size();
    r.external_image_artifact_count = records.size();
    r.verified_external_image_artifact_count = records.size();
    for (const auto& rec : records) r.external_image_artifact_bytes += rec.external_image_artifact->bytes_written;
    r.notes = {k_full_note, k_content_note};
    return r;
  }

  // The report when the artifact of the backups named in `issues` failed with that text.
  VerifyReport failing(const std::vector<std::pair<std::string, std::string>>& issues) const {
    VerifyReport r = healthy();
    r.status = VerifyHealth::failed;
    r.verified_image_chain_count -= issues.size();
    r.verified_external_image_artifact_count -= issues.size();
    for (const auto& [backup, error] : issues) {
      ImageBackupKind kind = backup == "f1" ? ImageBackupKind::full : ImageBackupKind::incremental;
      r.image_chain_issues.push_back(ImageChainIssue{backup, "set1", kind, error, false});
    }
    return r;
  }

  std::string output_path(size_t i) const { return records[i].external_image_artifact->output_path; }
};

void expect_report(const test::ProgramRun& run, const VerifyReport& expected) {
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, json::to_pretty_document(expected));
  EXPECT_EQ(run.status, 0);
}

void flip_byte(const fs::path& file, uint64_t offset) {
  std::vector<uint8_t> bytes = read_file(file);
  bytes.at(offset) ^= 0x01;
  write_file(file, bytes);
}

TEST(ExternalArtifactVerify, RecordedArtifactsRestoreToTheCapturedDisk) {
  struct Case {
    const char* name;
    bool with_delta;
    MemberOptions options;
  } cases[] = {
      {"plain container", false, {}},
      {"zstd container", false, {.zstd = true}},
      {"full + incremental members", true, {}},
      {"full + incremental zstd members", true, {.zstd = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalRepo repo(c.with_delta, c.options);
    expect_report(repo.verify(), repo.healthy());
    EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
  }
}

TEST(ExternalArtifactVerify, EachDamageGivesItsIssueAndLeavesNoStagingFolder) {
  struct Case {
    const char* name;
    bool with_delta;
    // Damages the repository and returns the failing backups with their texts.
    std::function<std::vector<std::pair<std::string, std::string>>(ExternalRepo&)> damage;
  };
  const std::vector<Case> cases = {
      {"flipped byte in a data block of the container", false,
       [](ExternalRepo& repo) -> std::vector<std::pair<std::string, std::string>> {
         flip_byte(repo.members[0], 10);  // data blocks come first in a member
         return {{"f1", k_restore_failed + "external data block hash mismatch"}};
       }},
      {"flipped byte in a data block of the delta member", true,
       [](ExternalRepo& repo) -> std::vector<std::pair<std::string, std::string>> {
         flip_byte(repo.members[1], 10);
         return {{"i1", k_restore_failed + "external data block hash mismatch"}};
       }},
      {"sound container whose disk differs from the capture", false,
       [](ExternalRepo& repo) -> std::vector<std::pair<std::string, std::string>> {
         // Block 2 of "p1" rewritten before the member is written: the member is consistent in
         // itself, only the captured hash tells.
         const auto& b = repo.source.captures[0].blocks[2];
         test::SparseImage::existing(repo.source.image)
             .write_at(repo.source.layout(0).offset_bytes + b.offset_bytes, std::vector<uint8_t>(b.size_bytes, 0x33));
         std::vector<std::vector<ImageBlockRef>> all;
         for (const auto& c : repo.source.captures) all.push_back(c.blocks);
         write_file(repo.members[0], test::write_external_member(repo.member_spec(1, 0, false, all, {})));
         return {{"f1", "recorded external image artifact byte verification failed: restored block 2 of partition p1 does "
                         "not match the captured hash"}};
       }},
      {"missing full member of the chain", true,
       [](ExternalRepo& repo) -> std::vector<std::pair<std::string, std::string>> {
         fs::remove(repo.members[0]);
         return {{"f1", k_restore_failed + "recorded external image artifact does not exist: " + repo.output_path(0)},
                 {"i1", k_restore_failed + "external delta image has no prior full-index member in the same folder"}};
       }},
      {"missing artifact", false,
       [](ExternalRepo& repo) -> std::vector<std::pair<std::string, std::string>> {
         fs::remove(repo.members[0]);
         return {{"f1", k_restore_failed + "recorded external image artifact does not exist: " + repo.output_path(0)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalRepo repo(c.with_delta, {});
    auto issues = c.damage(repo);
    expect_report(repo.verify(), repo.failing(issues));
    EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
  }
}

// A few kilobytes of artifact may declare a disk as large as the capture's and blocks far from
// anything captured. Only the captured ranges are restored: a stored block elsewhere is the
// artifact's issue before it is read, and blocks of zeros are left as holes, so the run neither
// fills $TMPDIR nor takes long.
TEST(ExternalArtifactVerify, AHugeDeclaredDiskCostsOnlyTheCapturedRanges) {
  constexpr uint64_t k_huge = uint64_t{1} << 40;
  constexpr uint64_t k_big_block = uint64_t{1} << 20;
  ExternalRepo repo(false, {.zstd = true});
  repo.manifests[0].disks[0].size_bytes = k_huge;
  repo.images.put_manifest(repo.manifests[0]);
  std::vector<std::vector<ImageBlockRef>> all;
  for (const auto& c : repo.source.captures) all.push_back(c.blocks);

  auto write_artifact = [&](bool stray_partition) {
    test::ExternalMemberSpec spec = repo.member_spec(1, 0, false, all, {.zstd = true});
    spec.disks[0].disk_size = k_huge;
    if (stray_partition) {
      test::ExternalPartitionSpec stray;
      stray.partition_number = 3;
      stray.block_size = k_big_block;
      stray.geometry_start = k_huge / 2;
      stray.length = 4 * k_big_block;
      std::vector<uint8_t> zeros(k_big_block, 0);
      stray.blocks = {{0, zeros}, {1, zeros}, {2, std::vector<uint8_t>(k_big_block, 0x5A)}, {3, zeros}};
      spec.disks[0].partitions.push_back(std::move(stray));
    }
    std::vector<uint8_t> member = test::write_external_member(spec);
    EXPECT_LT(member.size(), 64u << 10);
    write_file(repo.members[0], member);
    repo.records[0].external_image_artifact->bytes_written = member.size();
    repo.set.backups = repo.records;
    repo.images.put_set(repo.set);
  };

  write_artifact(true);
  expect_report(repo.verify(),
                repo.failing({{"f1", k_restore_failed + "disk0-partition-3 external block 0 lies outside the captured "
                                                        "partitions"}}));
  EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});

  // The same disk without the stray partition restores and verifies.
  write_artifact(false);
  expect_report(repo.verify(), repo.healthy());
  EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
}

// The artifact's check compares what the artifact restores with the captured hashes; the
// repository's objects play no part in it. With any one block object gone, the loose-object phase
// reports it missing and both artifacts still verify.
TEST(ExternalArtifactVerify, AMissingBlockObjectLeavesEveryArtifactVerified) {
  const size_t objects = ExternalRepo(true, {}).loose.size();
  for (size_t i = 0; i < objects; ++i) {
    ExternalRepo repo(true, {});
    const std::string hash = std::next(repo.block_contents.begin(), static_cast<std::ptrdiff_t>(i))->first;
    SCOPED_TRACE(hash);
    VerifyReport expected = repo.healthy();
    expected.status = VerifyHealth::failed;
    expected.missing_objects = {hash};
    expected.object_count -= 1;
    expected.verified_object_count -= 1;
    expected.object_bytes -= fs::file_size(repo.loose[i]);
    fs::remove(repo.loose[i]);
    expect_report(repo.verify(), expected);
    EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
  }
}

// An artifact is checked against the captured hashes whatever the repository holds: when block 0
// of "p1" differs in the full member, both artifacts of the chain fail on it with its loose object
// intact, deleted or damaged. A missing or damaged object is where the artifact may be the last
// copy of the block, so it must never pass uncompared. The sound artifact with that object gone or
// damaged still verifies; only the object is reported.
TEST(ExternalArtifactVerify, ABlockObjectMissingOrDamagedLeavesTheArtifactComparedOnIt) {
  enum class Object { intact, deleted, flipped };
  const std::string mismatch =
      "recorded external image artifact byte verification failed: restored block 0 of partition p1 does not match "
      "the captured hash";
  for (bool other_bytes : {true, false}) {
    for (Object object : {Object::intact, Object::deleted, Object::flipped}) {
      SCOPED_TRACE(std::string(other_bytes ? "artifact differs, " : "sound artifact, ") +
                   (object == Object::intact ? "object intact" : object == Object::deleted ? "object deleted"
                                                                                           : "object flipped"));
      ExternalRepo repo(true, {.other_first_block = other_bytes});
      VerifyReport expected = other_bytes ? repo.failing({{"f1", mismatch}, {"i1", mismatch}}) : repo.healthy();
      const std::string hash = repo.source.captures[0].blocks[0].hash;
      auto found = repo.block_contents.find(hash);
      ASSERT_NE(found, repo.block_contents.end());
      const fs::path file = repo.loose.at(static_cast<size_t>(std::distance(repo.block_contents.begin(), found)));
      if (object == Object::deleted) {
        expected.missing_objects = {hash};
        expected.object_count -= 1;
        expected.object_bytes -= fs::file_size(file);
        fs::remove(file);
      } else if (object == Object::flipped) {
        // The last byte of a raw frame is the block's last byte.
        std::string damaged = found->second;
        damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
        expected.corrupt_objects = {{hash, hashing::blake3_hex(damaged)}};
        test::flip_byte(file, -1);
      }
      if (object != Object::intact) {
        expected.status = VerifyHealth::failed;
        expected.verified_object_count -= 1;
      }
      expect_report(repo.verify(), expected);
      EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
    }
  }
}

TEST(ExternalArtifactVerify, AnEncryptedArtifactNeedsItsPassphrase) {
  ExternalRepo repo(true, {.zstd = true, .passphrase = "correct horse"});
  const std::string no_passphrase =
      "recorded external image artifact is encrypted and cannot be verified without a passphrase";
  expect_report(repo.verify(), repo.failing({{"f1", no_passphrase}, {"i1", no_passphrase}}));
  EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});

  // In process, with $TMPDIR pointed at the same scratch folder for the run.
  std::optional<std::string> previous_tmpdir = platform::environment_variable("TMPDIR");
  ASSERT_TRUE(platform::set_environment_variable("TMPDIR", repo.tmp.path().string()).ok());
  auto verify_with = [&](std::string passphrase) {
    restore_reader::RestoreReader reader = test::open_reader(repo.writer);
    auto report = verify_repository(reader, VerifyMode::full, VerifyOptions{std::move(passphrase), true});
    return report.ok() ? json::to_pretty_document(*report) : report.error().to_string();
  };
  EXPECT_EQ(verify_with("correct horse"), json::to_pretty_document(repo.healthy()));
  EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
  const std::string wrong = k_restore_failed + "external image passphrase did not match the encrypted artifact";
  EXPECT_EQ(verify_with("wrong horse"), json::to_pretty_document(repo.failing({{"f1", wrong}, {"i1", wrong}})));
  EXPECT_EQ(repo.tmp_entries(), std::vector<std::string>{});
  ASSERT_TRUE(platform::set_environment_variable("TMPDIR", previous_tmpdir).ok());
}

}  // namespace
}  // namespace qs::verify
