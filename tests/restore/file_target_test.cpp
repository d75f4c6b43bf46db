// One restored file: the refusals before any staging file exists, the size and digest proofs,
// the publication that never replaces a file that appeared meanwhile, the folder flush that
// fails twice, and the modification time. Every failure leaves neither a staging file nor a file
// at the final name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hashing/blake3.h"
#include "platform/platform.h"
#include "restore/file_target.h"
#include "restore/preflight.h"
#include "restore_target/target_roots.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore {
namespace {

using test::RepoFlavour;
using test::RestoreFixture;

// Directory iteration has no fixed order, so the names are sorted and a whole listing can be
// compared with ==. Only direct children are listed, and a link appears under its own name even
// when its target is missing, so a forgotten staging file or planted link shows up.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A repository holding "payload" and everything a file job needs to restore it into `target`.
class OneFile : public ::testing::Test {
 protected:
  // Members are built in declaration order: the scratch folder first, then the repository inside
  // it, the reader opened from that repository, and the target folder. The body relies on all
  // four.
  OneFile()
      : fixture_(dir_ / "repo", RepoFlavour::plain, {{"f.txt", {"payload"}, 1234567890}}),
        reader_(fixture_.open()),
        target_(dir_.mkdir("out")) {
    job_.target_path = target_ / "f.txt";
    // The digest covers the content of the whole file, while the chunk reference below names a
    // stored blob with its length. One chunk of 7 bytes makes up the file, so its length and
    // `size` agree.
    job_.hash = hashing::blake3_hex(std::string_view("payload"));
    job_.chunks = std::vector<records::repo_records::ChunkRef>{{test::blob_hash("payload"), 7}};
    job_.size = 7;
    job_.mtime = 1234567890;
    // Locations are resolved once, for this job. Tests that change the path, size or digest can
    // still use them because they keep the same chunk.
    locations_ = *restore::preflight::resolve_chunks_to_packs(reader_, {job_}, std::nullopt);
    roots_ = std::move(restore_target::target_roots::open_target_roots({target_})).value();
  }

  // Each call opens its own store, but the roots and both caches are shared by the calls within a
  // test. The outer Result tells failure from success. On success, the inner optional holds a
  // warning if there is one. Times are left alone unless a test asks for them.
  engine_error::Result<std::optional<std::string>> restore(const restore_entries::RestoreFileJob& job,
                                                           FileMetadata metadata = FileMetadata::leave) {
    store::RepositoryStore store = restore_reader::open_repository_store(reader_);
    return restore::file_target::restore_file({.store = store,
                                               .locations = locations_,
                                               .job = job,
                                               .packs = packs_,
                                               .segment_indexes = segments_,
                                               .roots = *roots_,
                                               .file_metadata = metadata});
  }

  // Declared first and so destroyed last: the reader and the opened roots, which were made from
  // paths inside it, are gone before it is.
  test::ScratchDir dir_;
  RestoreFixture fixture_;
  restore_reader::RestoreReader reader_;
  std::filesystem::path target_;
  restore_entries::RestoreFileJob job_;
  pack_index::BlobLocationMap locations_;
  std::unique_ptr<restore_target::RestoreTargetRoots> roots_;
  blob_store::pack_reader_cache::SharedPackReaderCache packs_ =
      blob_store::pack_reader_cache::new_shared_pack_reader_cache(4);
  blob_store::range_restore::SegmentIndexCache segments_ =
      blob_store::range_restore::new_segment_index_cache();
};

TEST_F(OneFile, PublishesTheProvedBytesWithTheirModificationTime) {
  auto warning = restore(job_, FileMetadata::restore);
  ASSERT_TRUE(warning.ok()) << warning.error().to_string();
  // An empty optional inside a successful result means that the file was restored without a
  // warning.
  EXPECT_FALSE(warning->has_value());
  EXPECT_EQ(test::read_text(target_ / "f.txt"), "payload");
  // The entry itself is examined, not what a link at that name would lead to.
  EXPECT_EQ(platform::stat_path_nofollow(target_ / "f.txt")->mtime_sec, 1234567890);
  EXPECT_EQ(names_in(target_), std::vector<std::string>{"f.txt"});
}

TEST_F(OneFile, RefusalsAndProofFailuresLeaveNothingBehind) {
  const std::string shown = (target_ / "f.txt").string();
  // Each case changes one field of a good job, so one proof fails at a time. Size 8 against the 7
  // bytes of "payload" gives "expected 8, got 7". The digest case keeps the right size and so gets
  // as far as the digest. Resetting `chunks` leaves no list at all, which is not the same as an
  // empty list.
  struct Case {
    const char* what;
    std::function<void(restore_entries::RestoreFileJob&)> change;
    std::string expected;
  } cases[] = {
      {"one byte short", [](restore_entries::RestoreFileJob& j) { j.size = 8; },
       util::fmt("file size mismatch restoring {}: expected 8, got 7", shown)},
      {"wrong digest", [](restore_entries::RestoreFileJob& j) { j.hash = std::string(64, 'a'); },
       util::fmt("file hash mismatch restoring {}: expected {}, got {}", shown,
                 std::string(64, 'a'), hashing::blake3_hex(std::string_view("payload")))},
      {"no chunks and no object store", [](restore_entries::RestoreFileJob& j) { j.chunks.reset(); },
       util::fmt("legacy object store is unavailable while restoring {}", shown)},
  };
  for (const auto& c : cases) {
    restore_entries::RestoreFileJob job = job_;
    c.change(job);
    auto result = restore(job);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.expected) << c.what;
    // An empty listing proves that neither the staging file nor the final name remains, and it
    // gives the next case an empty folder to start from.
    EXPECT_EQ(names_in(target_), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(OneFile, AnExistingTargetIsNeverTouched) {
  const std::string shown = (target_ / "f.txt").string();
  // The links lead out of the target folder, so a restore that followed one would show up here, as
  // a changed "victim" or a newly created "absent".
  test::ScratchDir elsewhere;
  elsewhere.write("victim", "keep");
  struct Case {
    const char* what;
    std::function<void()> plant;
    // Only the start of the text is compared, because the refusals for a wrong kind of entry go on
    // with a detail after the colon.
    std::string prefix;
  } cases[] = {
      {"file", [&] { dir_.write("out/f.txt", "mine"); },
       util::fmt("restore target already exists: {}", shown)},
      {"folder", [&] { dir_.mkdir("out/f.txt"); },
       util::fmt("restore target is a symlink, reparse point, or non-file at {}: ", shown)},
      {"link", [&] { dir_.symlink("out/f.txt", elsewhere / "victim"); },
       util::fmt("restore target is a symlink, reparse point, or non-file at {}: ", shown)},
      {"dangling link", [&] { dir_.symlink("out/f.txt", elsewhere / "absent"); },
       util::fmt("restore target is a symlink, reparse point, or non-file at {}: ", shown)},
  };
  for (const auto& c : cases) {
    // Clears what the previous case planted, including a folder. A link is removed itself and its
    // target is kept. In the first round there is nothing to remove, which is not an error.
    std::filesystem::remove_all(target_ / "f.txt");
    c.plant();
    auto result = restore(job_);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_TRUE(result.error().to_string().starts_with(c.prefix)) << c.what << ": " << result.error().to_string();
    // The planted entry must be the only one left, so the refusal added no staging file.
    EXPECT_EQ(names_in(target_), std::vector<std::string>{"f.txt"}) << c.what;
  }
  EXPECT_EQ(test::read_text(elsewhere / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent"));
}

TEST_F(OneFile, FailuresToOpenTheTargetAreNamedByTheirCause) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void()> arrange;
    std::string expected;  // before ": " and the error, or the whole text
    bool whole;
  };
  // At 256 bytes the name is one over the 255 that the folder can hold. No file is planted for it,
  // since none could be created.
  const std::string too_long_name(256, 'n');
  const Case cases[] = {
      {"a name the file system cannot hold", too_long_name, [] {},
       "restore target name is too long for the target file system: " + (target_ / too_long_name).string(), true},
      {"a file no one may read", "unreadable.txt", [&] { ::chmod(dir_.write("out/unreadable.txt", "x").c_str(), 0); },
       "restore target " + (target_ / "unreadable.txt").string() + " could not be inspected: ", false},
  };
  for (const auto& c : cases) {
    if (!c.whole && ::geteuid() == 0) continue;  // root reads every file
    c.arrange();
    restore_entries::RestoreFileJob job = job_;
    job.target_path = target_ / c.name;
    auto result = restore(job);
    ASSERT_FALSE(result.ok()) << c.what;
    const std::string text = result.error().to_string();
    if (c.whole) {
      EXPECT_EQ(text, c.expected) << c.what;
    } else {
      EXPECT_TRUE(text.starts_with(c.expected)) << c.what << ": " << text;
    }
    // Neither cause may be reported as a target of the wrong kind, which is a separate refusal.
    EXPECT_EQ(text.find("non-file"), std::string::npos) << c.what << ": " << text;
  }
}

// Counts pieces, not bytes: the euro sign takes 3 bytes in UTF-8, so 85 of them make a name of 255
// bytes.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Names the folder holds, however little room they leave beside them, are restored; the staging
// file they were written into had a cut name that fit.
TEST_F(OneFile, ANameFillingTheFoldersLimitIsStagedUnderACutName) {
  // The lengths are 230, 254, 255, 85 × 3 = 255 and 80 × 3 + 4 = 244 bytes. A staging name adds 20
  // bytes plus the digits of the process id and sequence number. The first name is therefore cut
  // only when those digits number more than five; the others are cut in every case.
  const std::string names[] = {std::string(230, 'a'), std::string(254, 'b'), std::string(255, 'c'),
                               repeated("\u20ac", 85), repeated("\u6587", 80) + ".pdf"};
  for (const auto& name : names) {
    std::vector<std::string> staged;
    // The callback runs at the first rename, before it takes effect, and that is when the staging
    // file can still be seen under its own name. The error value 0 injects no failure, so the
    // publication goes on.
    platform::ScopedFault watch({platform::FaultOp::rename, 1, 0, 1, [&] { staged = names_in(target_); }});
    restore_entries::RestoreFileJob job = job_;
    job.target_path = target_ / name;
    auto result = restore(job);
    ASSERT_TRUE(result.ok()) << name.size() << ": " << result.error().to_string();
    EXPECT_EQ(test::read_text(target_ / name), "payload") << name.size();
    EXPECT_EQ(names_in(target_), std::vector<std::string>{name});
    ASSERT_EQ(staged.size(), 1u) << name.size();
    const std::string& staging = staged.front();
    const std::string fixed = util::fmt(".quorrelstone-{}-", platform::process_id());
    EXPECT_LE(staging.size(), 255u);
    // Compares bytes, so it does not matter that 200 falls inside a three-byte character. The
    // figure leaves room for a longer process id or sequence number and for the bytes given up to
    // end on a whole character.
    EXPECT_TRUE(staging.starts_with("." + name.substr(0, 200))) << staging;
    EXPECT_NE(staging.find(fixed), std::string::npos) << staging;
    EXPECT_TRUE(staging.ends_with(".tmp")) << staging;
    // Without this the listing for the next name would hold two files.
    std::filesystem::remove(target_ / name);
  }
}

TEST_F(OneFile, AFileAppearingBeforeThePublishingRenameIsNotReplaced) {
  // The file is planted when the rename is about to happen, after the target was found to be
  // absent. The early check for an existing target therefore cannot catch it, and only the
  // rename's refusal to replace can.
  platform::ScopedFault fault({platform::FaultOp::rename, 1, 0, 1, [&] { dir_.write("out/f.txt", "theirs"); }});
  auto result = restore(job_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            util::fmt("restore target appeared while restoring and was not replaced: {}",
                      (target_ / "f.txt").string()));
  EXPECT_EQ(test::read_text(target_ / "f.txt"), "theirs");
  // The staging file is removed, while the file that appeared stays with its own content.
  EXPECT_EQ(names_in(target_), std::vector<std::string>{"f.txt"});
}

TEST_F(OneFile, AnOverwriteJobReplacesTheExistingFile) {
  dir_.write("out/f.txt", "old content");
  restore_entries::RestoreFileJob job = job_;
  // The action is the only difference from the job that is refused when a file already stands at
  // the target.
  job.action = RestoreItemAction::overwrite_existing;
  auto result = restore(job);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(test::read_text(target_ / "f.txt"), "payload");
  EXPECT_EQ(names_in(target_), std::vector<std::string>{"f.txt"});
}

TEST_F(OneFile, AFolderFlushThatFailsTwiceIsAcceptedAfterTheReadBack) {
  // The first fsync is the staging file's; the next two are the folder's and its retry.
  platform::ScopedFault fault({platform::FaultOp::fsync, 2, EIO, 2, {}});
  auto result = restore(job_);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // The file is already at its final name when the folder flush fails, so the outcome is a success
  // carrying a warning, not an error. The whole text is compared below, so a change of wording has
  // to be made here too.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(
      **result,
      util::fmt(
          "Restored file {} was atomically published with the exact verified bytes, but the target directory "
          "could not be synchronized after two attempts. Do not repeat the restore solely for this warning; "
          "verify the target volume before relying on power-loss durability.",
          (target_ / "f.txt").string()));
  EXPECT_EQ(test::read_text(target_ / "f.txt"), "payload");
}

TEST_F(OneFile, AZeroLengthFileIsPublishedWithTheDigestOfNothing) {
  restore_entries::RestoreFileJob job = job_;
  job.target_path = target_ / "empty";
  // An empty list is a valid description of a file without content. A missing list would send the
  // job to the legacy object store, as the refusal cases show.
  job.chunks = std::vector<records::repo_records::ChunkRef>{};
  job.size = 0;
  // The digest must be that of empty input, since the one copied from the default job belongs to
  // "payload".
  job.hash = hashing::blake3_hex(std::string_view());
  auto result = restore(job);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(std::filesystem::file_size(target_ / "empty"), 0u);
}

TEST_F(OneFile, AStagingFileIsRemovedWhenItIsDroppedUnpublished) {
  {
    // Opens the staging file without writing or publishing it. The inner block ends its life
    // before the last listing, so its destructor is what has to remove the file.
    auto staging = restore::file_target::open_staging_file(job_, *roots_);
    ASSERT_TRUE(staging.ok()) << staging.error().to_string();
    std::vector<std::string> names = names_in(target_);
    ASSERT_EQ(names.size(), 1u);
    // The sequence number is left out of the comparison, because it depends on how many staging
    // files this process has opened before.
    EXPECT_TRUE(names[0].starts_with(util::fmt(".f.txt.quorrelstone-{}-", platform::process_id())))
        << names[0];
    EXPECT_TRUE(names[0].ends_with(".tmp")) << names[0];
  }
  EXPECT_EQ(names_in(target_), std::vector<std::string>{});
}

TEST_F(OneFile, EntriesAtTheNextStagingNamesAreSteppedOverNeverOpened) {
  // The sequence is process-wide: one staging file shows where it stands.
  std::string first;
  {
    auto staging = restore::file_target::open_staging_file(job_, *roots_);
    ASSERT_TRUE(staging.ok()) << staging.error().to_string();
    first = staging->staging_name();
  }
  const std::string prefix = util::fmt(".f.txt.quorrelstone-{}-", platform::process_id());
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  // Parsing stops at the first character that is not a digit, so a rest of "5.tmp" gives 5.
  const uint64_t used = std::stoull(first.substr(prefix.size()));
  // Builds the planted names with the function that gives the template, so they match the names
  // tried next. No other staging file may be opened between reading `used` and the restore, or the
  // sequence moves past them.
  auto staging_name = [&](uint64_t sequence) {
    return restore::file_target::staging_name_for("f.txt", platform::process_id(), sequence);
  };
  test::ScratchDir elsewhere;
  elsewhere.write("victim", "keep");
  // A link to a file, a dangling link and a folder take the next three names, so the restore has
  // to move on to a fourth. Writing through the first link would change "victim", and creating
  // through the second would make "absent".
  dir_.symlink("out/" + staging_name(used + 1), elsewhere / "victim");
  dir_.symlink("out/" + staging_name(used + 2), elsewhere / "absent");
  dir_.mkdir("out/" + staging_name(used + 3));
  auto result = restore(job_);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(test::read_text(target_ / "f.txt"), "payload");
  EXPECT_EQ(test::read_text(elsewhere / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent"));
  EXPECT_TRUE(std::filesystem::is_symlink(target_ / staging_name(used + 1)));
  // symlink_status looks at the entry itself, so a link to a folder would not pass.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(target_ / staging_name(used + 3))));
  EXPECT_EQ(names_in(target_).size(), 4u);  // the three planted entries and the file, nothing else
}

TEST(StagingNames, TemplateAndInvalidText) {
  EXPECT_EQ(restore::file_target::staging_name_for("a.txt", 42, 7), ".a.txt.quorrelstone-42-7.tmp");
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, which takes three bytes. The staged
  // form of a name can therefore be longer than the name itself.
  EXPECT_EQ(restore::file_target::staging_name_for("b\xff", 1, 0),
            ".b\xef\xbf\xbd.quorrelstone-1-0.tmp");
}

TEST(StagingNames, IsCutOnlyWhereTheFolderCannotHoldItWhole) {
  // This suffix has 22 bytes. With the leading dot that makes 23, which leaves 255 - 23 = 232
  // bytes for the name.
  const std::string suffix = ".quorrelstone-42-7.tmp";
  // A cut keeps whole characters within those 232 bytes: 77 of three bytes (231), 58 of four
  // (232), or one "a" and 115 of two bytes (231). A limit of 24 leaves one byte of "f.txt" and 23
  // leaves none of it. At 22 not even the dot and suffix fit, so there is no name at all.
  struct Case {
    std::string name;
    uint64_t max;
    std::optional<std::string> staged;
  } cases[] = {
      {"f.txt", 255, ".f.txt" + suffix},
      {std::string(232, 'a'), 255, "." + std::string(232, 'a') + suffix},  // exactly 255 bytes
      {std::string(233, 'a'), 255, "." + std::string(232, 'a') + suffix},
      {std::string(255, 'a'), 255, "." + std::string(232, 'a') + suffix},
      // Cut before a character's first byte, never inside it.
      {repeated("\u20ac", 85), 255, "." + repeated("\u20ac", 77) + suffix},
      {repeated("\U0001F600", 63), 255, "." + repeated("\U0001F600", 58) + suffix},
      {"a" + repeated("\u00e9", 127), 255, ".a" + repeated("\u00e9", 115) + suffix},
      // A byte that is not text is replaced before the cut, as in the whole name.
      {std::string(240, 'a') + "\xff", 255, "." + std::string(232, 'a') + suffix},
      {"f.txt", 24, ".f" + suffix},
      {"f.txt", 23, "." + suffix},
      {"f.txt", 22, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> staged = file_target::staging_name_within(c.name, 42, 7, c.max);
    EXPECT_EQ(staged, c.staged) << c.name << " " << c.max;
    if (staged) {
      EXPECT_LE(staged->size(), c.max);
    }
  }
}

}  // namespace
}  // namespace qs::restore
