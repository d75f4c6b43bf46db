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
#include "support/disk_image.h"
#include "support/external_image_writer.h"
#include "support/image_repo.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "verify/driver.h"
#include "verify_report/verify_report.h"

namespace qs::verify {
namespace {

namespace fs = std::filesystem;
using records::image_records::DiskInfo;
using records::image_records::ExternalImageExportReport;
using records::image_records::ImageBlockRef;
using records::image_records::ImagePartitionCapture;
using records::image_records::PartitionInfo;
using records::image_records::PartitionRole;
using records::image_records::PartitionTableKind;
using verify_report::ImageBackupKind;
using verify_report::ImageChainIssue;
using verify_report::VerifyHealth;
using verify_report::VerifyOptions;
using verify_report::VerifyReport;

constexpr uint64_t k_block = 4096;
const std::string k_full_note = "Full verification read referenced pack contents and checked stored packs for readability.";
const std::string k_content_note =
    "Full verification reconstructed 0 chunked files in manifest order and matched 0 against both declared size and "
    "whole-file BLAKE3 without buffering whole files.";
const std::string k_restore_failed = "recorded external image artifact restore failed: ";

PartitionInfo partition(std::string id, uint64_t offset, uint64_t size, PartitionRole role, bool boot = false) {
  PartitionInfo p;
  p.id = std::move(id);
  p.disk_id = "disk0";
  p.offset_bytes = offset;
  p.size_bytes = size;
  p.role = role;
  p.required_for_boot = boot;
  return p;
}

// A 64 KiB MBR disk: "p1" of four whole blocks and a 512-byte tail (its block 3 is all zero and
// stays a hole), "p2" of two blocks.
DiskInfo mbr_disk() {
  DiskInfo d;
  d.id = "disk0";
  d.name = "Disk 0";
  d.partition_table = PartitionTableKind::mbr;
  d.size_bytes = 64 * 1024;
  d.logical_sector_size = 512;
  d.mbr_disk_signature = 0x1234ABCD;
  d.partitions.push_back(partition("p1", 4096, 4 * k_block + 512, PartitionRole::windows, true));
  d.partitions.push_back(partition("p2", 24576, 2 * k_block, PartitionRole::data));
  return d;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The disk as the backup saw it at one point of the chain: the raw image and its captures.
struct SourceDisk {
  DiskInfo disk = mbr_disk();
  fs::path image;
  std::vector<ImagePartitionCapture> captures;

  std::vector<uint8_t> read(uint64_t offset, uint64_t length) const {
    return test::SparseImage::existing(image).read_at(offset, length);
  }
  const PartitionInfo& layout(size_t p) const { return disk.partitions[p]; }
  std::vector<uint8_t> block(size_t p, const ImageBlockRef& b) const { return read(layout(p).offset_bytes + b.offset_bytes, b.size_bytes); }

  // The external disk holding the given blocks of every partition (all of them for a full
  // member); all-zero blocks are slots without data.
  test::ExternalDiskSpec external(const std::vector<std::vector<ImageBlockRef>>& blocks) const {
    test::ExternalDiskSpec spec;
    spec.signature = disk.id;
    spec.disk_number = 0;
    spec.disk_size = disk.size_bytes;
    spec.boot_track = read(0, layout(0).offset_bytes);
    for (size_t p = 0; p < disk.partitions.size(); ++p) {
      test::ExternalPartitionSpec part;
      part.partition_number = p + 1;
      part.block_size = k_block;
      part.geometry_start = layout(p).offset_bytes;
      part.length = layout(p).size_bytes;
      for (const auto& b : blocks[p]) {
        std::vector<uint8_t> data = block(p, b);
        if (std::all_of(data.begin(), data.end(), [](uint8_t x) { return x == 0; })) data.clear();
        part.blocks.push_back({static_cast<uint32_t>(b.ordinal), std::move(data), std::nullopt});
      }
      spec.partitions.push_back(std::move(part));
    }
    return spec;
  }
};

struct MemberOptions {
  bool zstd = false;
  std::optional<std::string> passphrase;
  // The member that holds block 0 of "p1" holds other bytes for it than the disk (its own block
  // hash agrees with them): a member sound in itself that only the captured hash tells apart.
  bool other_first_block = false;
};

// A repository with image set "set1": a full image "f1" and, when `with_delta`, an incremental
// "i1" that rewrites block 1 of "p1" and block 0 of "p2". Every backup records an external
// artifact kept by the repository under images/external/set1/.
struct ExternalRepo {
  test::ScratchDir dir;
  test::ScratchDir tmp;  // the program's $TMPDIR
  test::RepoWriter writer;
  test::ImageRepoWriter images;
  SourceDisk source;
  std::vector<test::ImageCaptureManifest> manifests;
  std::map<std::string, std::string> block_contents;  // by hash
  std::vector<fs::path> loose;
  std::vector<fs::path> members;
  std::vector<test::ImageBackupRecord> records;
  test::ImageSetManifest set;

  ExternalRepo(bool with_delta, MemberOptions options) : writer(dir / "repo"), images(writer) {
    source.image = dir / "source-disk0.img";
    source.captures = test::write_disk_image(source.image, source.disk, k_block);

    std::vector<std::vector<ImageBlockRef>> all;
    for (const auto& c : source.captures) all.push_back(c.blocks);
    add_backup(test::test_capture("f1", "set1", test::ImageBackupKind::full, 1, {}, {}), source.captures,
               member_spec(1, 0, false, all, options));

    if (with_delta) {
      std::vector<ImagePartitionCapture> changed = source.captures;
      std::vector<std::vector<ImageBlockRef>> delta(changed.size());
      for (auto [p, ordinal] : {std::pair<size_t, uint64_t>{0, 1}, {1, 0}}) {
        ImageBlockRef b = source.captures[p].blocks[ordinal];
        std::vector<uint8_t> bytes(b.size_bytes, static_cast<uint8_t>(0xA0 + p));
        bytes[7] = static_cast<uint8_t>(ordinal);
        test::SparseImage::existing(source.image).write_at(source.layout(p).offset_bytes + b.offset_bytes, bytes);
        b.hash = hashing::blake3_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        delta[p].push_back(b);
      }
      for (size_t p = 0; p < changed.size(); ++p) changed[p].blocks = delta[p];
      add_backup(test::test_capture("i1", "set1", test::ImageBackupKind::incremental, 2, {"f1"}, {}), changed,
                 member_spec(2, 1, true, delta, options));
    }
    for (const auto& [hash, content] : block_contents) loose.push_back(images.add_loose_block(content));
    for (const auto& m : manifests) images.put_manifest(m);
    images.put_set(set);
  }

  test::ExternalMemberSpec member_spec(uint16_t file_number, uint64_t increment, bool delta,
                                       const std::vector<std::vector<ImageBlockRef>>& blocks,
                                       const MemberOptions& options) const {
    test::ExternalMemberSpec spec;
    spec.file_number = file_number;
    spec.increment_number = increment;
    spec.delta_index = delta;
    spec.zstd = options.zstd;
    spec.passphrase = options.passphrase;
    spec.disks = {source.external(blocks)};
    if (options.other_first_block) {
      for (auto& b : spec.disks[0].partitions[0].blocks) {
        if (b.ordinal == 0) std::fill(b.data.begin(), b.data.end(), uint8_t{0x5C});
      }
    }
    return spec;
  }

  void add_backup(test::ImageCaptureManifest manifest, const std::vector<ImagePartitionCapture>& captures,
                  const test::ExternalMemberSpec& spec) {
    manifest.disks = {source.disk};
    manifest.partitions = captures;
    test::recount(manifest);
    for (size_t p = 0; p < captures.size(); ++p) {
      for (const auto& b : captures[p].blocks) {
        std::vector<uint8_t> bytes = source.block(p, b);
        block_contents.emplace(b.hash, std::string(bytes.begin(), bytes.end()));
      }
    }
    const std::string relative = "images/external/set1/" + manifest.backup_id + ".mrimgx";
    std::vector<uint8_t> member = test::write_external_member(spec);
    members.push_back(writer.root() / relative);
    write_file(members.back(), member);

    ExternalImageExportReport report;
    report.backup_id = manifest.backup_id;
    report.output_path = "D:\\Backups\\repo\\images\\external\\set1\\" + manifest.backup_id + ".mrimgx";
    report.repo_managed = true;
    report.repo_relative_path = relative;
    report.bytes_written = member.size();
    report.disk_count = 1;
    report.partition_count = 2;
    report.portable_artifact_plaintext = !spec.passphrase;
    report.compression = spec.zstd ? "zstd-medium" : "none";
    report.backup_type = spec.delta_index ? "Incremental" : "Full";
    report.delta_index = spec.delta_index;
    report.file_number = spec.file_number;
    report.increment_number = spec.increment_number;
    test::ImageBackupRecord record = test::record_of(manifest);
    record.external_image_artifact = report;
    set = test::test_set("set1", {});
    manifests.push_back(std::move(manifest));
    records.push_back(std::move(record));
    set.backups = records;
  }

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
