// Whole restores on written repositories (plain, encrypted with format-1 packs, encrypted with
// format-3 packs) restored into temporary folders and compared byte for byte, and the failures
// that must leave no staging file and no partial file at a final name.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "store/object_store.h"
#include "platform/platform.h"
#include "repo_lock/lock_test_support.h"
#include "repo_lock/repository_lock.h"
#include "restore/file_jobs.h"
#include "restore/file_target.h"
#include "restore/plan.h"
#include "restore/preflight.h"
#include "restore/restore_driver.h"
#include "restore/restore_preview.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_reader/snapshots.h"
#include "restore_target/target_roots.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

// The sizes are 6, 12,004 (5,000 + 7,000 + 4, in three chunks), 0 and 5 bytes, 12,015 in all;
// tests below repeat these totals, so a change here has to be carried into them. The files cover a
// nested path, a file of several chunks, a file without chunks and one at the top level, and their
// differing times show up a time given to the wrong file.
const std::vector<FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}, 1600000000},
    {"docs/deep/b.bin", {std::string(5000, 'b'), std::string(7000, 'c'), "tail"}, 1600000100},
    {"empty.txt", {}, 1600000200},
    {"c.txt", {"gamma"}, 1600000300},
};
// With the four files these make the six entries that the preview counts and that a full restore
// leaves in its target.
const std::vector<std::string> k_folders = {"docs", "docs/deep"};

// Every name beneath `dir`, relative, for "nothing else was left behind" checks.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives the same empty list as an empty one, so a test expecting nothing also
  // passes when the run failed before it created its target.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare the result with a fixed
  // list or with another folder's listing.
  std::sort(out.begin(), out.end());
  return out;
}

bool has_staging_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find(".quorrelstone-") != std::string::npos; });
}

// Restoring file metadata is switched on here because the tests compare modification times with
// those in the snapshot.
RestoreOptions extract_options() {
  RestoreOptions o;
  o.file_metadata = FileMetadata::restore;
  return o;
}

// What the runs below vary of a request; the rest restores the whole snapshot into a target with
// the extract's options.
struct RunWith {
  std::unique_ptr<const restore_entries::SnapshotEntries> entries;  // null: the snapshot's, loaded
  std::vector<RestoreSelectionItem> selection = {};
  RestoreOptions options = extract_options();
  RestoreHooks hooks = {};
  ReportStorage report_storage = ReportStorage::printed_only;
};

// Runs one restore from start to end and hands back its report or error. The settings are taken by
// value so that the entries, options and hooks can be moved into the request; a caller that needs
// its options again passes a copy, as the tests that run twice do.
engine_error::Result<RestoreReport> restore_into(const restore_reader::RestoreReader& reader,
                                                 const records::repo_records::Snapshot& snapshot,
                                                 const std::filesystem::path& target, RunWith with = {}) {
  const std::optional<std::filesystem::path> to = target;
  if (!with.entries) with.entries = std::make_unique<restore_entries::LoadedEntries>(snapshot);
  return run_restore({.repository = reader,
                      .snapshot = snapshot,
                      .entries = std::move(with.entries),
                      .selection = paths::ResolvedSelection(with.selection, with.options.preview_options.placement),
                      .target = to,
                      .options = std::move(with.options),
                      .hooks = std::move(with.hooks),
                      .report_storage = with.report_storage});
}

struct Flavour {
  RepoFlavour flavour;
  const char* name;
};

// Tests of this suite run once for each repository flavour listed in the instantiation below, so
// what they expect has to hold for all of them or be chosen by flavour.
class RestoreRun : public ::testing::TestWithParam<Flavour> {};

TEST_P(RestoreRun, WholeSnapshotIsRestoredByteForByteWithTimes) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", GetParam().flavour, k_files, k_folders);
  restore_reader::RestoreReader reader = fixture.open();
  std::filesystem::path target = dir / "out/new";
  std::vector<RestoreProgress> progress;
  // Guards the progress list, since the hook may be called from threads other than the one running
  // the test. The list of steps has no lock because those hooks are called on this thread.
  std::mutex progress_mutex;
  // Every hook of the request reaches the run: the steps and the preview's count on this thread.
  std::vector<std::string> told;
  std::atomic<uint64_t> asked_to_stop{0};
  RestoreHooks hooks{.progress =
                         [&](const RestoreProgress& p) {
                           std::lock_guard<std::mutex> lock(progress_mutex);
                           progress.push_back(p);
                         },
                     .step =
                         [&](const RestoreStepStart& start) {
                           // Indexed by the numeric value of the step, so the words have to stay
                           // in the order of the enumeration's values.
                           constexpr const char* names[] = {"previewing", "planning", "creating folders", "writing"};
                           told.push_back(util::fmt("{} {} {}", names[static_cast<size_t>(start.step)],
                                                    start.files_total, start.bytes_total));
                         },
                     .entries_read = [&](uint64_t read, uint64_t total) { told.push_back(util::fmt("read {}/{}", read, total)); },
                     .stop =
                         [&] {
                           // Counts the question and answers no, so the run goes on to its end;
                           // the counter is atomic because file jobs ask it too.
                           ++asked_to_stop;
                           return false;
                         }};
  auto report = restore_into(reader, fixture.snapshot(), target, {.hooks = std::move(hooks)});
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The steps in order: previewing the 6 entries (each told as read), planning, creating the
  // folders, writing the 4 files of 12,015 bytes, each file job asking first whether to stop.
  EXPECT_EQ(told, (std::vector<std::string>{"previewing 6 0", "read 0/6", "read 1/6", "read 2/6", "read 3/6",
                                            "read 4/6", "read 5/6", "read 6/6", "planning 0 0", "creating folders 0 0",
                                            "writing 4 12015"}));
  // A lower bound of one question per file, which leaves the run free to ask at further points.
  EXPECT_GE(asked_to_stop.load(), 4u);
  for (const auto& f : k_files) {
    std::filesystem::path p = target / f.path;
    EXPECT_EQ(test::read_text(p), RestoreFixture::content_of(f)) << f.path;
    // The name itself is examined without following a link, so a symbolic link left at the path
    // could not pass with the time of the file it points to.
    platform::FileStat st = *platform::stat_path_nofollow(p);
    EXPECT_EQ(st.mtime_sec, f.mtime) << f.path;
  }
  EXPECT_FALSE(has_staging_name(listing(target)));
  // Four files and the two folders docs and docs/deep, with nothing besides.
  EXPECT_EQ(listing(target).size(), 6u);
  EXPECT_EQ(report->files_written, 4u);
  EXPECT_EQ(report->bytes_written, 6u + 12004u + 0u + 5u);
  EXPECT_EQ(report->file_metadata_restored, 4u);
  EXPECT_EQ(report->dirs_processed, 2u);
  EXPECT_EQ(report->files_not_attempted, 0u);
  EXPECT_FALSE(report->failed);
  EXPECT_FALSE(report->failure_message.has_value());
  EXPECT_TRUE(report->id.starts_with("restore-"));
  // Compares the length with that of a sample id, which pins the width of the time part without
  // depending on the clock.
  EXPECT_EQ(report->id.size(), std::string("restore-20260101-000000.000").size());
  EXPECT_TRUE(report->started_at.ends_with("+00:00"));
  EXPECT_TRUE(report->report_path.empty());
  ASSERT_EQ(progress.size(), 4u);
  uint64_t max_files = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.files_total, 4u);
    // Calls from parallel jobs may be recorded in another order than their counts, so the highest
    // count is looked for instead of trusting the last element to hold 4.
    max_files = std::max(max_files, p.files_completed);
  }
  EXPECT_EQ(max_files, 4u);
  for (const auto& entry : report->entries) {
    // Entries with another action, here the folders, have to be listed as not written and with
    // zero bytes.
    bool file = entry.action == RestoreItemAction::create_file;
    EXPECT_EQ(entry.written, file) << entry.path;
    if (!file) {
      EXPECT_EQ(entry.bytes, 0u) << entry.path;
    }
  }
}

TEST_P(RestoreRun, DamagedPackFailsWithoutStagingOrPartialFiles) {
  test::ScratchDir dir;
  const std::string content(3000, 'x');
  RestoreFixture fixture(dir / "repo", GetParam().flavour, {{"one.txt", {content}}});
  // One byte early in the stored pack flipped: inside the blob of a plain pack, inside the sealed
  // bytes of an encrypted one.
  std::vector<uint8_t> stored = fixture.pack().stored;
  const size_t at = stored.size() / 4;
  stored[at] ^= 0x40;
  // The damaged bytes go back under the unchanged key, so the key still declares the identity of
  // the undamaged pack; the encrypted_v2 case below depends on that mismatch.
  fixture.writer().put(fixture.pack().key, stored);
  restore_reader::RestoreReader reader = fixture.open();
  std::filesystem::path target = dir / "out";
  auto report = restore_into(reader, fixture.snapshot(), target);
  ASSERT_FALSE(report.ok());

  std::string cause;
  // Each flavour notices the damage at a different check, so the expected cause differs: the hash
  // of the chunk for a plain pack, the identity of the whole pack for encrypted_v2, and the
  // authenticated decryption for encrypted_v3.
  switch (GetParam().flavour) {
    case RepoFlavour::plain: {
      std::string damaged = content;
      // Repeats the flip on the content to work out the hash that the reader will get. The same
      // index serves for both because the single blob lies unchanged at the start of a plain pack.
      // The flip turns 'x' (0x78) into '8' (0x38).
      damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
      cause = util::fmt("chunk hash mismatch: expected {}, got {}", test::blob_hash(content),
                        test::blob_hash(damaged));
      break;
    }
    case RepoFlavour::encrypted_v2:
      cause = util::fmt("stored pack identity mismatch: key declares {}, stored bytes hash to {}",
                        fixture.pack().id, hashing::blake3_hex(stored));
      break;
    case RepoFlavour::encrypted_v3:
      cause = "aead decrypt failed (wrong key, tampered, or wrong aad)";
      break;
  }
  // The count is 0 because the damaged file is the only one in the snapshot. The cause starts with
  // the final path of the file whose job failed, followed by the text of the failed check.
  EXPECT_EQ(
      report.error().to_string(),
      util::fmt(
          "Restore stopped after 0 fully verified files; no incomplete file was published at its final path. "
          "Cause: {}: {}",
          (target / "one.txt").string(), cause));
  EXPECT_EQ(report.error().kind(), engine_error::EngineError::Kind::Message);
  // The folder the restore created is all that is left: no staging file, no partial file.
  EXPECT_EQ(listing(target), std::vector<std::string>{});
}

// A restore over compact entries, whose chunk locations read their hashes from the entries,
// writes what the restore over the loaded snapshot writes, chunks shared between files included.
TEST_P(RestoreRun, CompactEntriesRestoreWhatTheLoadedSnapshotDoes) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = {
      {"docs/a.txt", {"alpha\n"}, 1600000000},
      {"copy/a.txt", {"alpha\n"}, 1600000001},
      {"copy/mixed.bin", {"alpha\n", std::string(5000, 'b'), "tail", std::string(5000, 'b')}, 1600000002},
      {"empty.txt", {}, 1600000003},
  };
  RestoreFixture fixture(dir / "repo", GetParam().flavour, files, {"docs", "copy"});
  restore_reader::RestoreReader reader = fixture.open();
  auto compact = std::make_unique<restore_entries::CompactEntries>();
  for (records::repo_records::ManifestEntry entry : fixture.snapshot().entries) compact->append(entry);
  RestoreOptions options = extract_options();
  options.report_entries = ReportEntries::omitted;  // as extract runs it

  // Both runs get a copy of the same options and separate targets, so the kind of entries is all
  // that differs between them.
  auto from_loaded = restore_into(reader, fixture.snapshot(), dir / "loaded", {.options = options});
  auto from_compact =
      restore_into(reader, fixture.snapshot(), dir / "compact", {.entries = std::move(compact), .options = options});
  ASSERT_TRUE(from_loaded.ok()) << from_loaded.error().to_string();
  ASSERT_TRUE(from_compact.ok()) << from_compact.error().to_string();
  EXPECT_EQ(from_compact->files_written, from_loaded->files_written);
  EXPECT_EQ(from_compact->bytes_written, from_loaded->bytes_written);
  // Listings hold relative names, which makes the two targets comparable even though their roots
  // differ.
  EXPECT_EQ(listing(dir / "compact"), listing(dir / "loaded"));
  for (const auto& f : files) {
    EXPECT_EQ(test::read_text(dir / "compact" / f.path), RestoreFixture::content_of(f)) << f.path;
    EXPECT_EQ(platform::stat_path_nofollow(dir / "compact" / f.path)->mtime_sec, f.mtime) << f.path;
  }
}

// Covers every test of the suite in this file, including the one defined below it, since the
// framework expands the suite when the tests are registered to run. The last argument puts the
// flavour's name into the test name; such names have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, RestoreRun,
                         ::testing::Values(Flavour{RepoFlavour::plain, "plain"},
                                           Flavour{RepoFlavour::encrypted_v2, "encrypted_v2"},
                                           Flavour{RepoFlavour::encrypted_v3, "encrypted_v3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RestoreRun, AFileStoredAsOneLegacyObjectIsCopiedAndProved) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", GetParam().flavour, {{"chunked.txt", {"chunky"}}});
  restore_reader::RestoreReader reader = fixture.open();
  const std::string content = "a legacy object's whole content";
  // A copy is extended, so the fixture's own snapshot keeps its single chunked file, and the run
  // is handed the copy. The added entry carries a hash of the whole file and no chunks, which
  // marks its content as stored in one object.
  records::repo_records::Snapshot snapshot = fixture.snapshot();
  records::repo_records::ManifestEntry legacy;
  legacy.path = "legacy.txt";
  legacy.size = content.size();
  legacy.mtime = 1500000000;
  // The hash is that of the readable content in every flavour, and it also determines the object's
  // path, even where the bytes stored there are sealed.
  legacy.hash = hashing::blake3_hex(std::string_view(content));
  snapshot.entries.push_back(legacy);
  store::ObjectStore objects = store::open_object_store(dir / "repo/objects", reader.key_set);
  std::filesystem::path object = store::object_path(objects, *legacy.hash);
  std::vector<uint8_t> bytes(content.begin(), content.end());
  // A plain repository has no key set and stores the bytes as they are. With one, the object is
  // sealed under the encryption subkey and the label for image objects, and the restore has to
  // open it before it can compare the hash.
  if (reader.key_set) {
    bytes = *crypto::sealed_file::seal_buffer(
        reader.key_set->encryption_subkey(),
        reader.key_set->label(crypto::ArtifactKind::image_object), bytes);
  }
  std::filesystem::create_directories(object.parent_path());
  std::FILE* out = std::fopen(object.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);

  std::filesystem::path target = dir / "out";
  auto report = restore_into(reader, snapshot, target);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // One file comes from chunks and one from the legacy object, so both ways of reading are used
  // within the same run.
  EXPECT_EQ(report->files_written, 2u);
  EXPECT_EQ(test::read_text(target / "legacy.txt"), content);
  EXPECT_EQ(test::read_text(target / "chunked.txt"), "chunky");
}

// A listed report pairs each previewed item with its own file job, also where skipped items
// and folders lie between them; an omitted list changes nothing else in the report.
TEST(RestoreDriver, ReportEntriesAreListedOrOmittedWithTheSameCounts) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  restore_reader::RestoreReader reader = fixture.open();
  RestoreOptions options = extract_options();
  options.preview_options.replacement_policy = ReplacementPolicy::skip_existing;
  auto restore_named = [&](const std::string& name, ReportEntries entries) {
    dir.write(name + "/docs/a.txt", "already here");
    options.report_entries = entries;
    return restore_into(reader, fixture.snapshot(), dir / name, {.options = options});
  };
  auto listed = restore_named("listed", ReportEntries::listed);
  auto omitted = restore_named("omitted", ReportEntries::omitted);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_TRUE(omitted.ok()) << omitted.error().to_string();

  // Keyed by path, so the comparison does not depend on the order of the report's entries. A count
  // moved to a neighbouring item would show: docs/deep/b.bin must have 12,004 bytes while the
  // skipped docs/a.txt beside it has none.
  std::map<std::string, std::pair<bool, uint64_t>> written;  // path -> written, bytes
  for (const auto& entry : listed->entries) written[entry.path] = {entry.written, entry.bytes};
  EXPECT_EQ(written, (std::map<std::string, std::pair<bool, uint64_t>>{{"c.txt", {true, 5}},
                                                                       {"docs", {false, 0}},
                                                                       {"docs/a.txt", {false, 0}},
                                                                       {"docs/deep", {false, 0}},
                                                                       {"docs/deep/b.bin", {true, 12004}},
                                                                       {"empty.txt", {true, 0}}}));
  EXPECT_EQ(test::read_text(dir / "omitted/docs/a.txt"), "already here");
  EXPECT_EQ(test::read_text(dir / "omitted/c.txt"), "gamma");

  EXPECT_TRUE(omitted->entries.empty());
  // Four files less the one skipped; the bytes written are 12,004 + 0 + 5 = 12,009 in both
  // reports.
  EXPECT_EQ(omitted->files_written, 3u);
  EXPECT_EQ(omitted->files_written, listed->files_written);
  EXPECT_EQ(omitted->bytes_written, listed->bytes_written);
  EXPECT_EQ(omitted->files_skipped_existing, 1u);
  EXPECT_EQ(omitted->files_not_attempted, listed->files_not_attempted);
  EXPECT_EQ(omitted->dirs_processed, listed->dirs_processed);
  EXPECT_EQ(omitted->warnings, listed->warnings);
}

// A preview taken before the run (as the extract's gate takes it) is run as it is: a file that
// appears afterwards at a name the run would create fails that file's job and stays as it was,
// never replaced and never passed over as skipped; a file that was there when the preview was
// taken is still skipped.
TEST(RestoreDriver, AFileAppearingAfterATakenPreviewFailsItsJobAndIsKept) {
  struct Case {
    const char* what;
    std::string planted;  // the file that appears between the preview and the run; none if empty
  } cases[] = {
      {"nothing appears", ""},
      {"a file appears at a planned name", "c.txt"},
      {"a file appears beneath a folder missing at the preview", "docs/deep/b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
    restore_reader::RestoreReader reader = fixture.open();
    const std::filesystem::path target = dir / "out";
    // Written before the preview, so this file is planned as skipped. It also makes the folder
    // docs exist, while docs/deep is still missing, which the third case needs.
    dir.write("out/docs/a.txt", "there before");
    const std::vector<RestoreSelectionItem> selection = {restore_preview::make_selection_item("")};
    RestoreOptions options = extract_options();
    options.preview_options.replacement_policy = ReplacementPolicy::skip_existing;
    options.report_entries = ReportEntries::omitted;
    RestoreOperation run({.repository = reader,
                    .snapshot = fixture.snapshot(),
                    .entries = std::make_unique<restore_entries::LoadedEntries>(fixture.snapshot()),
                    .selection = paths::ResolvedSelection(selection, options.preview_options.placement),
                    .target = target,
                    .options = options});
    // Fixes the plan before anything is planted; the run below then works from this preview and
    // does not look at the target afresh to decide what to skip.
    auto preview = run.preview();
    ASSERT_TRUE(preview.ok()) << preview.error().to_string();
    // Shows that the plan counts docs/a.txt alone as existing, so a later failure at the planted
    // name comes from the file job.
    ASSERT_EQ(preview->get().files_skipped_existing, 1u);
    if (!c.planted.empty()) dir.write("out/" + c.planted, "planted");

    auto report = run.run();
    EXPECT_EQ(test::read_text(target / "docs/a.txt"), "there before");
    EXPECT_FALSE(has_staging_name(listing(target)));
    // Every other file is published whole or not at all.
    uint64_t published = 0;
    for (const auto& f : k_files) {
      // Leaves out the skipped file, the planted one and those that were not published. How many
      // other jobs finish before the failure is not fixed, so the number is taken from the disk:
      // at most 2 of the 4 files when one was planted.
      if (f.path == "docs/a.txt" || f.path == c.planted || !std::filesystem::exists(target / f.path)) continue;
      EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
      ++published;
    }
    if (c.planted.empty()) {
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      EXPECT_EQ(report->files_written, 3u);
      EXPECT_EQ(report->files_skipped_existing, 1u);
      EXPECT_EQ(published, 3u);
      continue;
    }
    EXPECT_EQ(test::read_text(target / c.planted), "planted");
    ASSERT_FALSE(report.ok());
    const std::string path = (target / c.planted).string();
    // The path appears twice, first as the name of the failed job and then within the cause
    // itself. The count in the text has to equal the number of files found on disk.
    EXPECT_EQ(report.error().to_string(),
              util::fmt("Restore stopped after {} fully verified files; no incomplete file was published at its "
                        "final path. Cause: {}: restore target already exists: {}",
                        published, path, path));
  }
}

TEST(RestoreDriver, ASecondRunOfOneOperationIsRefusedAndWritesNothing) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  restore_reader::RestoreReader reader = fixture.open();
  const std::filesystem::path target = dir / "out";
  RestoreOperation run({.repository = reader,
                        .snapshot = fixture.snapshot(),
                        .entries = std::make_unique<restore_entries::LoadedEntries>(fixture.snapshot()),
                        .selection = paths::ResolvedSelection(std::vector<RestoreSelectionItem>{}),
                        .target = target,
                        .options = extract_options()});
  auto first = run.run();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->files_written, k_files.size());
  // Removes one restored file so that a second run that wrote anything would show, by bringing the
  // name back; without this, rewriting identical files would leave the listing unchanged.
  std::filesystem::remove(target / k_files.front().path);
  const std::vector<std::string> before = listing(target);

  auto second = run.run();
  ASSERT_FALSE(second.ok());
  // An operation can be used for one run; the second call is answered with an error and not with
  // the first report.
  EXPECT_EQ(second.error().to_string(), "restore operation has already run; a new one is needed for another run");
  EXPECT_EQ(listing(target), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "repo/locks") || !std::filesystem::exists(dir / "repo/locks"));
}

TEST(RestoreDriver, LockIsHeldDuringTheRunAndReleasedAfterSuccessAndFailure) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"a.txt", {"alpha"}}, {"b.txt", {"beta"}}});
  restore_reader::RestoreReader reader = fixture.open();
  // Asks for an exclusive lock on the same repository while the test's own process may hold one.
  // Each caller uses the result as a temporary and keeps no lock in a variable, so a probe that
  // succeeds does not get in the way of the next restore.
  auto try_lock = [&] {
    return repo_lock::acquire_repository_lock(
        {restore_reader::open_repository_store(reader),
         [&] { return restore_reader::require_lineage_identity(reader); }},
        repo_lock::LockMode::exclusive, "probe");
  };
  // While the files are restored, nobody else gets the lock.
  std::atomic<int> refused{0};
  // Called as files complete, while the run still holds its lock; the counter is atomic because
  // these calls may come from several threads.
  ProgressHook hook = [&](const RestoreProgress&) {
    if (!try_lock().ok()) ++refused;
  };
  RestoreOptions options = extract_options();
  auto ok = restore_into(reader, fixture.snapshot(), dir / "first", {.options = options, .hooks = {.progress = hook}});
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // Two files give two progress calls, and the probe has to be refused at both.
  EXPECT_EQ(refused.load(), 2);
  EXPECT_TRUE(try_lock().ok());

  // A failing run (an existing target appears under an overwrite-free plan) releases it too.
  test::ScratchDir other;
  other.write("a.txt", "already here");
  options.preview_options.replacement_policy = ReplacementPolicy::skip_existing;
  // The selection names a path that the snapshot does not hold, so the run ends with the error of
  // a blocked preview, a different way out from the successful run above; the lock must be free
  // after either.
  auto failed =
      restore_into(reader, fixture.snapshot(), other.path(), {.selection = {{"nothing/here", {}}}, .options = options});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "restore preview is blocked; resolve missing objects or unsafe paths before restoring");
  EXPECT_TRUE(try_lock().ok());
}

TEST(RestoreDriver, CancelledRunReportsTheCheckpointFirstAndPublishesNothingMore) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"a.txt", {"alpha"}}, {"b.txt", {"beta"}}});
  restore_reader::RestoreReader reader = fixture.open();
  // Answers yes from the first question on, so neither of the two files is started.
  auto report = restore_into(reader, fixture.snapshot(), dir / "out", {.hooks = {.stop = [] { return true; }}});
  // Cancelling is not an error: the caller gets a report with its cancelled flag set, and the
  // counts tell how far the run came.
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->files_written, 0u);
  EXPECT_EQ(report->files_not_attempted, 2u);
  ASSERT_FALSE(report->warnings.empty());
  // The checkpoint message comes before any other warning, and its three numbers add up to the two
  // files of the snapshot: 0 + 0 + 2.
  EXPECT_EQ(report->warnings.front(),
            "Restore cancelled at a safe checkpoint: 0 restored, 0 existing skipped, 2 remaining (not attempted).");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/a.txt"));
}

TEST(RestoreDriver, StoredReportNamesItselfAndIsReadable) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"a.txt", {"alpha"}}});
  restore_reader::RestoreReader reader = fixture.open();
  auto report =
      restore_into(reader, fixture.snapshot(), dir / "out", {.report_storage = ReportStorage::in_repository});
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  std::filesystem::path stored = dir / "repo/restore-reports" / (report->id + ".json");
  EXPECT_EQ(report->report_path, stored.string());
  // The stored text equals the serialized form of the returned report, including report_path, so
  // the path has to be settled before the report is written.
  EXPECT_EQ(test::read_text(stored), serialize_restore_report(*report));
}

// A name too long for the target is refused before anything is written, named by the file or
// folder that holds it. Folders beneath folders already checked have only their own names left to
// check: a long name deep in a chain is still found, and named by its own folder.
TEST(RestoreDriver, NamesTooLongForTheTargetAreRefusedBeforeAnythingIsWritten) {
  // The last component has 256 bytes, one more than the 255 that fit, while d and e above it are
  // short.
  const std::string deep = "d/e/" + std::string(256, 'x');
  struct Case {
    std::string name;                  // the file stored beside a.txt and b.txt
    std::vector<std::string> folders;  // the folders stored as entries
    std::string named;                 // what the refusal names, beneath the target
    // The limit as it is printed in the refusal, in bytes for a single name and not for the whole
    // path.
    std::string fits;
  } cases[] = {
      {std::string(300, 'n'), {}, std::string(300, 'n'), "255"},
      {std::string(256, 'n'), {}, std::string(256, 'n'), "255"},
      {std::string(256, 'd') + "/f.txt", {}, std::string(256, 'd'), "255"},
      {deep + "/g/f.txt", {"d", "d/e", deep, deep + "/g"}, deep, "255"},  // each folder an entry
      {deep + "/g/f.txt", {}, deep, "255"},                               // folders only implied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::fmt("{} bytes, {} folders", c.name.size(), c.folders.size()));
    test::ScratchDir dir;
    // Long names are no hindrance when building the repository, since there they are data in the
    // snapshot. The two short files beside the long one could be restored, so an empty target
    // shows that the names were checked before any file was started.
    RestoreFixture fixture(dir / "repo", RepoFlavour::plain,
                           {{"a.txt", {"alpha"}}, {"b.txt", {"beta"}}, {c.name, {"long"}}}, c.folders);
    restore_reader::RestoreReader reader = fixture.open();
    auto report = restore_into(reader, fixture.snapshot(), dir / "out");
    ASSERT_FALSE(report.ok());
    const std::filesystem::path named = dir / "out" / c.named;
    // The size printed is that of the last component of the named path: 300 in the first case and
    // 256 in the others, whatever the length of the folders above it.
    EXPECT_EQ(report.error().to_string(), "restore target name is too long for the target file system: " +
                                              named.string() + " (" +
                                              std::to_string(named.filename().string().size()) + " bytes; at most " +
                                              c.fits + " fit). No files were started.");
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{});
  }
}

TEST(RestoreDriver, StagingFilesOfADeadRestoreAreRemovedAndNothingElse) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"a.txt", {"alpha"}}, {"sub/b.txt", {"beta"}}}, {"sub"});
  restore_reader::RestoreReader reader = fixture.open();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
  // the buffers it inherited from the test process.
  if (child == 0) _exit(0);
  int status = 0;
  // Reaping the child matters: until then its number still belongs to a process entry and would
  // not count as gone. Afterwards it stands for a restore that died.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string gone = std::to_string(child);
  // A staging name consists of a dot, the file's name, the marker, the process number, a counter
  // and .tmp. The names to be removed vary in file name, folder and counter but share the number
  // of the exited process.
  const std::string dead_top = ".a.txt.quorrelstone-" + gone + "-7.tmp";
  // The cut staging name of a file whose name fills the folder's limit.
  const std::string dead_cut = "sub/." + std::string(220, 'n') + ".quorrelstone-" + gone + "-12.tmp";
  const std::string dead_sub = "sub/.b.txt.quorrelstone-" + gone + "-0.tmp";
  // Each of these breaks one condition for removal. The first two have the number of a live
  // process, the third has a letter where the counter belongs, the fourth lacks the leading dot
  // and the last goes on after .tmp.
  const std::vector<std::string> kept = {
      ".a.txt.quorrelstone-" + std::to_string(::getpid()) + "-9.tmp",  // this process's own
      ".a.txt.quorrelstone-1-9.tmp",                                   // a process that runs
      "sub/.c.quorrelstone-" + gone + "-x.tmp",                        // not of the naming
      "sub/notes.quorrelstone-" + gone + "-1.tmp",
      "sub/." + std::string(220, 'n') + ".quorrelstone-" + gone + "-12.tmp.txt",
  };
  dir.write("out/" + dead_top, "partial");
  dir.write("out/" + dead_cut, "partial");
  dir.write("out/" + dead_sub, "partial");
  for (const auto& name : kept) dir.write("out/" + name, "keep");
  dir.mkdir("out/sub/.d.quorrelstone-" + gone + "-1.tmp");  // a folder is never touched
  auto report = restore_into(reader, fixture.snapshot(), dir / "out");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The two restored files, their folder and the folder with a staging name; together with the
  // five kept names that makes nine, and the three dead staging files are gone.
  std::vector<std::string> expected = {"a.txt", "sub", "sub/b.txt", "sub/.d.quorrelstone-" + gone + "-1.tmp"};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(dir / "out"), expected);

  // On a network location nothing is removed: another computer may run a process of that number.
  dir.write("out/" + dead_top, "partial");
  // The descriptor opens the local folder that holds the dead staging file, while the path given
  // with it below is that of a network share. The file could therefore be found and removed, and
  // what holds the removal back is the path.
  auto fd = platform::open_path(dir / "out", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(restore::file_target::remove_dead_staging_files(
                fs::BoundDirectory("//server/share/out", std::move(fd).value()),
                [](std::string_view) { return false; }),
            0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / dead_top));
}

// A run that sweeps the folders it writes into leaves alone a file of its snapshot named as a
// staging file: one that exists is skipped, never removed.
TEST(RestoreDriver, AFileOfTheSnapshotUnderAStagingNameIsNotSwept) {
  test::ScratchDir dir;
  const std::string gone = std::to_string(test::exited_process_id());
  // Both names carry the same exited process number and fit the staging pattern, so nothing in the
  // names tells them apart; what differs is that this one is a file of the snapshot and the other
  // is not.
  const std::string placed = "sub/.b.txt.quorrelstone-" + gone + "-1.tmp";
  const std::string left = "sub/.a.txt.quorrelstone-" + gone + "-3.tmp";
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{placed, {"backed up"}}, {"sub/a.txt", {"alpha"}}},
                         {"sub"});
  dir.write("out/" + placed, "mine");
  dir.write("out/" + left, "partial");
  RunWith with;
  // Skipping existing files means that the file already at the snapshot's path has to keep its
  // content. Had the sweep removed it first, the run would have written "backed up" in its place.
  with.options.preview_options.replacement_policy = ReplacementPolicy::skip_existing;
  auto report = restore_into(fixture.open(), fixture.snapshot(), dir / "out", std::move(with));
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->files_skipped_existing, 1u);
  // The leftover is gone and the snapshot's file is still there. The order is that of the sorted
  // listing, in which a dot comes before a letter.
  EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"sub", placed, "sub/a.txt"}));
  EXPECT_EQ(test::read_text(dir / "out" / placed), "mine");
}

TEST(RestoreDriver, FailureTextNamesTheReportWhenOneWasStored) {
  // With a stored report its path is placed between the fixed sentence and the cause.
  EXPECT_EQ(describe_restore_failure(3, std::string("/t/x: boom"), "/r/restore-reports/r.json"),
            "Restore stopped after 3 fully verified files; no incomplete file was published at its final path. "
            "Failure report: /r/restore-reports/r.json. Cause: /t/x: boom");
  // An empty report path drops the part about the report, and a missing cause is replaced by a
  // fixed phrase, so the text still ends with a cause.
  EXPECT_EQ(describe_restore_failure(0, std::nullopt, ""),
            "Restore stopped after 0 fully verified files; no incomplete file was published at its final path. "
            "Cause: unknown restore failure");
}

}  // namespace
}  // namespace qs::restore
