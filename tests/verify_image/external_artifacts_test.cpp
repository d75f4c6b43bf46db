// The recorded external image artifact of an image backup: where its file is found, how it is
// staged and restored, and what the check reports, with no staging folder left behind.
#include <gtest/gtest.h>

#include <memory>

#include "image_external/staging_folders.h"
#include "image_manifests/image_documents.h"
#include "platform/platform.h"
#include "restore_reader/restore_reader.h"
#include "support/external_image_writer.h"
#include "support/image_repo.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"
#include "verify_image/external_artifacts.h"

namespace qs {
namespace {

using namespace verify_image::external_artifacts;
using records::image_records::ExternalImageExportReport;
using records::image_records::ImageBackupRecord;

// Builds an image member for one 16384-byte disk. The partition starts at 4096 and is 8192 long,
// so its two 4096-byte blocks fill it exactly and it ends at 12288, inside the disk. With a
// passphrase the member is written encrypted; without one it is plain.
std::vector<uint8_t> small_member(std::optional<std::string> passphrase = std::nullopt) {
  test::ExternalMemberSpec spec;
  spec.passphrase = std::move(passphrase);
  test::ExternalDiskSpec disk;
  disk.signature = "disk-a";
  disk.disk_size = 16384;
  disk.boot_track = std::vector<uint8_t>(512, 7);
  test::ExternalPartitionSpec part;
  part.geometry_start = 4096;
  part.length = 8192;
  part.blocks = {{0, std::vector<uint8_t>(4096, 1)}, {1, std::vector<uint8_t>(4096, 2)}};
  disk.partitions = {part};
  spec.disks = {disk};
  return test::write_external_member(spec);
}

// What a verification run reads the image documents through.
struct RunDocuments {
  // artifacts is declared before documents because members are initialised in declaration order
  // and documents is built from it. Swapping the two would hand documents an object that does not
  // exist yet.
  explicit RunDocuments(const restore_reader::RestoreReader& reader) : artifacts(reader) {}
  restore_reader::repo_artifacts::ArtifactReader artifacts;
  image_manifests::ImageDocuments documents{artifacts};
};

// A repository with one image set "s1" holding backup "b1" (one captured disk of the member's
// size), whose set record is written again whenever the test asks for the repository.
struct ArtifactFixture {
  // The members below depend on this order: the folders are made inside dir, writer is built on
  // repo, and images on writer.
  test::ScratchDir dir;
  std::filesystem::path repo = dir.mkdir("repo");
  std::filesystem::path tmp = dir.mkdir("tmp");
  test::RepoWriter writer{repo};
  test::ImageRepoWriter images{writer};
  restore_reader::RestoreReader reader;
  ImageBackupRecord record;
  // Read while the members are initialised, so before the constructor body points TMPDIR at the
  // scratch folder. The destructor puts this value back, and an unset variable is carried as an
  // empty optional.
  std::optional<std::string> previous_tmpdir = platform::environment_variable("TMPDIR");
  std::unique_ptr<RunDocuments> run;

  ArtifactFixture() {
    (void)platform::set_environment_variable("TMPDIR", tmp.string());
    test::ImageCaptureManifest manifest =
        test::test_capture("b1", "s1", test::ImageBackupKind::full, 1, {}, {{0, "a"}, {1, "b"}, {2, "c"}});
    // Matches the disk_size that small_member gives its disk, so the backup and the artifact
    // describe a disk of the same length.
    manifest.disks[0].size_bytes = 16384;
    images.put_manifest(manifest);
    record = test::record_of(manifest);
    ExternalImageExportReport report;
    // A path outside the repository. A test that expects the file to be found must therefore
    // record another location or place the file where the record's other fields lead.
    report.output_path = "D:\\exports\\b1.mrimgx";
    report.portable_artifact_plaintext = true;
    report.bytes_written = 1234;
    record.external_image_artifact = report;
    auto opened = restore_reader::open_repository(repo);
    // A constructor cannot use the fatal ASSERT macros, so a failed open is recorded here and the
    // move below is skipped, which leaves reader default-constructed.
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (opened.ok()) reader = std::move(*opened);
  }
  ~ArtifactFixture() { (void)platform::set_environment_variable("TMPDIR", previous_tmpdir); }

  // Dereferences the optional, so it must not be called once a test has reset
  // external_image_artifact on record.
  ExternalImageExportReport& report() { return *record.external_image_artifact; }

  // Edits made through report() or record reach the repository only here, when the set is written
  // again with the current record. The reader itself is the one opened in the constructor.
  const restore_reader::RestoreReader& repository() {
    images.put_set(test::test_set("s1", {record}));
    return reader;
  }

  // The image documents of one verification run over the repository as it is now.
  image_manifests::ImageDocuments& documents() {
    // Replaces the previous run, so a reference returned by an earlier call dangles after this
    // one. Each call starts with fresh documents, which lets a test change the record between two
    // calls.
    run = std::make_unique<RunDocuments>(repository());
    return run->documents;
  }

  // Lists only the top level of the folder TMPDIR points to. An empty result means that no staging
  // folder is left there.
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  }
};

// Creates the parent folders and replaces a file that is already there. The ASSERT returns from
// this helper only, so the calling test carries on after a failed open, with the failure recorded.
void put(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::string text(bytes.begin(), bytes.end());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(ExternalArtifacts, RelativePathsAreNormalised) {
  // An empty out means the path is refused. Backslashes count as separators, and a path is refused
  // when it is absolute, lies outside images/external, or has a segment that is empty, "." or
  // "..". A trailing slash gives such an empty last segment.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"images\\external\\s1\\b1.mrimgx", "images/external/s1/b1.mrimgx"},
      {"images/external/s1/b1.mrimgx", "images/external/s1/b1.mrimgx"},
      {"images/external/../b1.mrimgx", std::nullopt},
      {"images/external/s1//b1.mrimgx", std::nullopt},
      {"images/external/s1/", std::nullopt},
      {"images/external/./b1.mrimgx", std::nullopt},
      {"other/b1.mrimgx", std::nullopt},
      {"/images/external/s1/b1.mrimgx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_artifact_relative_path(c.in), c.out) << c.in;
}

TEST(ExternalArtifacts, FindsTheArtifactInTheFolderOrTheStore) {
  ArtifactFixture f;
  // The output path still points outside the repository, so this flag is what leads to the default
  // place, images/external/<set id>/<backup id>.mrimgx.
  f.report().repo_managed = true;
  put(f.repo / "images/external/s1/b1.mrimgx", small_member());
  {
    auto found = locate_recorded_artifact(f.repository(), "s1", "b1", f.report());
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->artifact(), f.repo / "images/external/s1/b1.mrimgx");
    // No staging path is reported because the file already lies in the repository folder and is
    // used in place.
    EXPECT_FALSE(found->staging());
  }
  // Written with backslashes: looked up at the normalised place.
  std::filesystem::remove(f.repo / "images/external/s1/b1.mrimgx");
  f.report().repo_managed = false;
  // The name differs from the default b1.mrimgx, which has just been removed, so a hit can only
  // come from this recorded relative path.
  f.report().repo_relative_path = "images\\external\\s1\\copy.mrimgx";
  auto bytes = small_member();
  put(f.repo / "images/external/s1/copy.mrimgx", bytes);
  {
    auto found = locate_recorded_artifact(f.repository(), "s1", "b1", f.report());
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->artifact(), f.repo / "images/external/s1/copy.mrimgx");
    EXPECT_FALSE(found->staging());
  }
  // Only in the store: copied into a private staging folder.
  auto backend = std::make_shared<test::MemoryBackend>();
  store::RepositoryStore store;
  store.backend = backend;
  backend->set("images/external/s1/copy.mrimgx", std::string(bytes.begin(), bytes.end()));
  {
    auto found = stage_store_artifact(store, "images/external/s1/copy.mrimgx", "b1");
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    // The result has two layers: an error means the store could not be read, while an empty
    // optional means it holds no such key. The absent key further down gives the second.
    ASSERT_TRUE(found->has_value());
    const ArtifactLocation& location = **found;
    ASSERT_TRUE(location.staging());
    EXPECT_EQ(location.staging()->parent_path(), f.tmp);
    // Named for this process, so that a later run can tell whether its maker has ended.
    EXPECT_EQ(location.staging()->filename().string().rfind(image_external::staging_folders::folder_prefix(), 0), 0u);
    // The staged copy takes its name from the backup id, not from the store key, which ends in
    // copy.mrimgx.
    EXPECT_EQ(location.artifact(), *location.staging() / "b1.mrimgx");
    // The mask drops the set-uid, set-gid and sticky bits, so the comparison is about the nine
    // access bits alone: 0700, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(*location.staging()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(test::read_text(location.artifact()), std::string(bytes.begin(), bytes.end()));
  }
  auto absent = stage_store_artifact(store, "images/external/s1/other.mrimgx", "b1");
  ASSERT_TRUE(absent.ok()) << absent.error().to_string();
  EXPECT_FALSE(absent->has_value());
  // The block that owned the staged location has ended, so this checks that its folder went with
  // it and that the lookup of the absent key left none behind.
  EXPECT_TRUE(f.tmp_entries().empty());
}

TEST(ExternalArtifacts, OutputPathsOutsideTheRepositoryOrNotPlainFilesAreNotUsed) {
  ArtifactFixture f;
  // This file and the one in exports hold the same good member, so a refusal below is due to the
  // path and not to the contents.
  put(f.dir / "outside/b1.mrimgx", small_member());
  put(f.repo / "exports/b1.mrimgx", small_member());
  (void)f.dir.symlink("repo/exports/link.mrimgx", f.dir / "outside/b1.mrimgx");
  (void)f.dir.symlink("repo/linkdir", f.dir / "outside");
  (void)f.dir.fifo("repo/exports/fifo.mrimgx");
  // Only an absolute path to a regular file inside the repository is accepted. Stepping out with
  // "..", a link as the file or as a folder on the way, a fifo and a directory are refused, and so
  // is a relative path, even though exports/b1.mrimgx exists under the repository.
  struct Case {
    std::filesystem::path output;
    bool found;
  } cases[] = {
      {f.repo / "exports/b1.mrimgx", true},
      {f.dir / "outside/b1.mrimgx", false},
      {f.repo / "../outside/b1.mrimgx", false},
      {f.repo / "exports/link.mrimgx", false},
      {f.repo / "linkdir/b1.mrimgx", false},
      {f.repo / "exports/fifo.mrimgx", false},
      {f.repo / "exports", false},
      {"exports/b1.mrimgx", false},
  };
  for (const auto& c : cases) {
    f.report().output_path = c.output.string();
    auto found = locate_recorded_artifact(f.repository(), "s1", "b1", f.report());
    if (c.found) {
      ASSERT_TRUE(found.ok()) << c.output << ": " << found.error().to_string();
    } else {
      ASSERT_FALSE(found.ok()) << c.output;
      // A refused path gets the same message as a missing file, and the path is quoted as it was
      // recorded, with any ".." still in it.
      EXPECT_EQ(found.error().to_string(), "recorded external image artifact does not exist: " + c.output.string());
    }
  }
  // An output path that ends with the default place is looked up there.
  f.report().output_path = "C:\\Backups\\images\\external\\s1\\b1.mrimgx";
  // Written only after the loop, so the refusals above ran with nothing at the default place. The
  // part of the recorded path before images\external is ignored.
  put(f.repo / "images/external/s1/b1.mrimgx", small_member());
  auto by_suffix = locate_recorded_artifact(f.repository(), "s1", "b1", f.report());
  ASSERT_TRUE(by_suffix.ok()) << by_suffix.error().to_string();
  EXPECT_EQ(by_suffix->artifact(), f.repo / "images/external/s1/b1.mrimgx");
}

TEST(ExternalArtifacts, VerificationOutcomesLeaveNoStagingFolder) {
  // The fixture's record says plaintext, and a row changes that in arrange where needed. An empty
  // issue means the artifact verified; check_fails makes the callback return an error after a good
  // restore.
  struct Case {
    std::string name;
    std::function<void(ArtifactFixture&)> arrange;
    std::optional<std::string> passphrase;
    bool check_fails;
    std::optional<std::string> issue;  // "{out}" stands for the output path
  } cases[] = {
      {"plain", [](ArtifactFixture& f) { put(f.repo / "exports/b1.mrimgx", small_member()); }, std::nullopt, false,
       std::nullopt},
      {"encrypted with passphrase",
       [](ArtifactFixture& f) {
         put(f.repo / "exports/b1.mrimgx", small_member("pw"));
         f.report().portable_artifact_plaintext = false;
       },
       "pw", false, std::nullopt},
      {"encrypted without passphrase",
       [](ArtifactFixture& f) {
         put(f.repo / "exports/b1.mrimgx", small_member("pw"));
         // With this flag off and no passphrase, the run reports the artifact as not verifiable.
         // The next row leaves the flag on, so the restore is tried and its own error is reported
         // instead.
         f.report().portable_artifact_plaintext = false;
       },
       std::nullopt, false,
       "recorded external image artifact is encrypted and cannot be verified without a passphrase"},
      {"recorded as plaintext but encrypted",
       [](ArtifactFixture& f) { put(f.repo / "exports/b1.mrimgx", small_member("pw")); }, std::nullopt, false,
       "recorded external image artifact restore failed: external encrypted image restore requires a passphrase"},
      {"wrong passphrase", [](ArtifactFixture& f) { put(f.repo / "exports/b1.mrimgx", small_member("pw")); },
       "nope", false,
       "recorded external image artifact restore failed: external image passphrase did not match the encrypted "
       "artifact"},
      {"missing", [](ArtifactFixture&) {}, std::nullopt, false,
       "recorded external image artifact restore failed: recorded external image artifact does not exist: {out}"},
      {"check fails", [](ArtifactFixture& f) { put(f.repo / "exports/b1.mrimgx", small_member()); }, std::nullopt,
       true, "recorded external image artifact byte verification failed: restored block 0 differs"},
      {"damaged half-way",
       [](ArtifactFixture& f) {
         auto bytes = small_member();
         // Flipping one bit keeps the file's length, so the damage comes out as a hash mismatch
         // part way through the restore, when the staging folder already has content to clear
         // away.
         bytes[5000] ^= 1;  // inside the second data block: the first is already written
         put(f.repo / "exports/b1.mrimgx", bytes);
       },
       std::nullopt, false, "recorded external image artifact restore failed: external data block hash mismatch"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row gives it its own repository and temporary folder, so leftovers of
    // one row cannot show up in another.
    ArtifactFixture f;
    f.report().output_path = (f.repo / "exports/b1.mrimgx").string();
    c.arrange(f);
    bool checked = false;
    auto issue = verify_recorded_external_artifact(
        f.documents(), f.record, "b1", c.passphrase, {},
        [&](std::string_view backup_id,
            const image_external::external_layout::ExternalImageRestore& restore)
            -> engine_error::Result<uint64_t> {
          checked = true;
          EXPECT_EQ(backup_id, "b1");
          EXPECT_EQ(restore.disks.size(), 1u);
          EXPECT_TRUE(std::filesystem::exists(restore.disks[0].image_path));
          // The restored image lies one level down, as <tmp>/<staging folder>/<image>, hence the
          // two parent steps.
          EXPECT_EQ(restore.disks[0].image_path.parent_path().parent_path(), f.tmp);
          if (c.check_fails) return engine_error::EngineError::message("restored block 0 differs");
          return restore.blocks_written;
        });
    std::optional<std::string> expected = c.issue;
    if (expected) {
      // Only the "missing" row uses the placeholder; its five characters are replaced by the path
      // that this fixture recorded.
      auto at = expected->find("{out}");
      if (at != std::string::npos) expected->replace(at, 5, f.report().output_path);
    }
    EXPECT_EQ(issue, expected) << c.name;
    // The callback must run when there is no issue, and also when the issue comes from the
    // callback itself. In the other rows the run stops before it, as with a wrong passphrase.
    EXPECT_EQ(checked, !c.issue || c.check_fails) << c.name;
    EXPECT_TRUE(f.tmp_entries().empty()) << c.name;
  }
}

TEST(ExternalArtifacts, RecordWithoutArtifactOrWithABadIdCreatesNoFolder) {
  ArtifactFixture f;
  // Stands in for the byte check and fails the test if it is reached, since neither call below
  // should get as far as a restored image.
  auto never = [](std::string_view, const image_external::external_layout::ExternalImageRestore&)
      -> engine_error::Result<uint64_t> {
    ADD_FAILURE() << "no check expected";
    return 0;
  };
  // A copy, so that f.record keeps its artifact for the second call.
  ImageBackupRecord plain = f.record;
  plain.external_image_artifact.reset();
  EXPECT_EQ(verify_recorded_external_artifact(f.documents(), plain, "b1", std::nullopt, {}, never), std::nullopt);
  // The recorded output path does not exist either, so getting the message about the id shows that
  // the id is checked before the file is looked up.
  EXPECT_EQ(verify_recorded_external_artifact(f.documents(), f.record, "../b1", std::nullopt, {}, never),
            "recorded external image artifact restore failed: invalid image set id: ../b1");
  EXPECT_TRUE(f.tmp_entries().empty());
}

TEST(ExternalArtifacts, RestoreFindsTheRecordThroughTheSet) {
  ArtifactFixture f;
  f.report().output_path = (f.repo / "exports/b1.mrimgx").string();
  put(f.repo / "exports/b1.mrimgx", small_member());
  auto target = f.dir / "target";
  auto ok = restore_recorded_artifact(f.documents(), "b1", target, std::nullopt, {});
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // Counts the partition's two data blocks; the boot track adds nothing to it.
  EXPECT_EQ(ok->blocks_written, 2u);
  // A captured backup of the set that the set's record does not list.
  test::ImageCaptureManifest b2 =
      test::test_capture("b2", "s1", test::ImageBackupKind::full, 2, {}, {{0, "a"}, {1, "b"}, {2, "c"}});
  // Only the manifest is stored. The next documents() call writes the set with b1 alone, so b2
  // leads to set s1 but is not found in it.
  f.images.put_manifest(b2);
  auto other = restore_recorded_artifact(f.documents(), "b2", f.dir / "t2", std::nullopt, {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "image set s1 does not contain backup b2");
  // Takes effect when documents() writes the set again on the next line. From here on f.report()
  // has nothing to return.
  f.record.external_image_artifact.reset();
  auto none = restore_recorded_artifact(f.documents(), "b1", f.dir / "t3", std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "image backup b1 has no recorded external image artifact");
}

}  // namespace
}  // namespace qs
