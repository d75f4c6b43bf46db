/*
 * Checks what a restore preview reports about a snapshot before anything is written: the action
 * per entry, the comparison with what stands at the target, the room needed, the counts and the
 * notes. Most tests build a Fixture, whose constructor stores contents in a small repository and
 * opens it; file() and other() then append entries to the snapshot, the test arranges the target
 * folder, and preview() plans a restore from all of these. Entries and target must be in place
 * before preview(), as it looks at them at that moment. Some tests call the planner directly, when
 * they need other options, a damaged index or a shortened list.
 */
#include "restore/restore_preview.h"
#include "restore_entries/snapshot_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "hashing/blake3.h"
#include "platform/platform.h"
#include "repo_lock/lock_test_support.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using records::repo_records::Snapshot;
using A = RestoreItemAction;
using restore_preview::PreviewOptions;

// The source a restore with these options holds of a loaded snapshot.
restore_preview::RestoreSource source_of(const Snapshot& snapshot, const PreviewOptions& options) {
  // The snapshot goes in twice, once for the source itself and once as the entries to walk, and
  // both must be the same one.
  return restore_preview::RestoreSource(snapshot, std::make_unique<restore_entries::LoadedEntries>(snapshot), options);
}

// A plain repository whose one pack holds every content the test's files use.
struct Fixture {
  // Declared first, so it is destroyed last: the repository and the target folder lie in it, and
  // the open reader must not outlive them.
  test::ScratchDir dir;
  restore_reader::RestoreReader reader;
  Snapshot snapshot;
  std::filesystem::path target;

  // The pack and its index shard are written before the repository is opened, so the reader finds
  // them. With no contents neither is written.
  explicit Fixture(const std::vector<std::string>& contents) {
    test::RepoWriter writer(dir / "repo");
    std::vector<test::PackBlob> blobs;
    for (const auto& c : contents) blobs.push_back({c});
    if (!blobs.empty()) writer.add_shard({test::RepoWriter::record_of(writer.add_pack_v1(blobs))});
    reader = *restore_reader::open_repository(dir / "repo");
    snapshot.id = "snap-1";
    snapshot.source_path = "/original";
    target = dir.mkdir("target");
  }
  // Appends a file entry whose size, hash and single chunk all derive from the content. The
  // content is not stored here: one that was not passed to the constructor gives an entry whose
  // chunk no pack holds, which is how a test makes a missing object.
  void file(std::string path, std::string content, int64_t mtime = 1000) {
    ManifestEntry e;
    e.path = std::move(path);
    e.size = content.size();
    e.mtime = mtime;
    e.hash = hashing::blake3_hex(std::string_view(content));
    e.chunks = std::vector<records::repo_records::ChunkRef>{
        {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
    snapshot.entries.push_back(std::move(e));
  }
  // Leaves size, hash and chunks unset, which is enough for folders and links, as they have no
  // stored content to look up.
  void other(std::string path, EntryKind kind) {
    ManifestEntry e;
    e.path = std::move(path);
    e.file_type = kind;
    snapshot.entries.push_back(std::move(e));
  }
  // Plans a restore into the fixture's target folder; an empty selection takes the whole snapshot.
  // The source is made anew on each call, so entries added between two calls are seen by the
  // second.
  RestorePreview preview(ReplacementPolicy policy = ReplacementPolicy::overwrite_all,
                         std::vector<RestoreSelectionItem> selection = {}) {
    const PreviewOptions options{{false, ParentFolderMode::full_hierarchy}, policy, false, false};
    auto p = restore::restore_preview::build_restore_preview(reader, source_of(snapshot, options), selection, target,
                                                             options);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that has to return one. The error is asked for its text only when the check fails.
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return *p;
  }
};

// Reduces a preview to its actions in item order, so that one comparison checks both the order and
// the decisions.
std::vector<A> actions(const RestorePreview& p) {
  std::vector<A> out;
  for (const auto& i : p.items) out.push_back(i.action);
  return out;
}

TEST(RestorePreview, NothingMatches) {
  Fixture f({"alpha"});
  f.file("docs/a.txt", "alpha");
  // A selection that names no entry is a successful preview with nothing to restore, not an error:
  // preview() itself checks that the call succeeded.
  RestorePreview p = f.preview(ReplacementPolicy::overwrite_all, {{"nope", std::nullopt}});
  EXPECT_FALSE(p.restorable);
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.notes, std::vector<std::string>{"No matching entries were found in this snapshot."});
  EXPECT_EQ(p.item_path, "nope");
}

TEST(RestorePreview, NewTargetCreatesFoldersAndFilesAndCountsCapacity) {
  Fixture f({"alpha", "beta!"});
  f.other("docs", EntryKind::Dir);
  f.file("docs/a.txt", "alpha");
  f.file("docs/b.txt", "beta!");
  f.other("docs/link", EntryKind::Symlink);
  // The symlink entry keeps its place in the list with a skip action and a note, and does not stop
  // the rest from being restorable.
  RestorePreview p = f.preview();
  EXPECT_TRUE(p.restorable);
  EXPECT_EQ(actions(p), (std::vector<A>{A::create_directory, A::create_file, A::create_file, A::skip_symlink}));
  EXPECT_EQ(p.items[1].target_path, (f.target / "docs/a.txt").string());
  EXPECT_EQ(p.items[1].diff_status, RestoreDiffStatus::target_missing);
  ASSERT_EQ(p.capacity_needs.size(), 1u);
  EXPECT_EQ(p.capacity_needs[0].target_path, f.target.string());
  // 5 bytes of alpha and 5 of beta! make 10; the folder and the skipped symlink add none.
  EXPECT_EQ(p.capacity_needs[0].bytes, 10u);
  EXPECT_EQ(p.capacity_needs[0].files, 2u);
  EXPECT_EQ(p.capacity_needs[0].folders, 1u);
  // On blocks of 4096 each five-byte file fills a whole block and the new folder counts for one
  // more: 2 + 1 = 3 blocks.
  EXPECT_EQ(p.capacity_needs[0].bytes_on_blocks(4096, 4096), 3u * 4096);
  EXPECT_EQ(p.new_files, 2u);
  EXPECT_EQ(p.notes,
            std::vector<std::string>{"Symlink recreation is not implemented yet; symlink entries will be skipped."});
  EXPECT_EQ(p.item_path, "");
  // Planning must leave the target as it was: neither docs nor a file in it may appear.
  EXPECT_TRUE(std::filesystem::is_empty(f.target));
}

// Runs one file entry against a target that is already taken, by a file or by a folder.
// content_matches is filled in under only_changed; under the other two policies it stays empty
// even where the bytes agree. A comparison that fails counts as a change: a folder cannot be read
// as a file, so the error is kept on the item and the action is to overwrite.
TEST(RestorePreview, ExistingTargetsByPolicy) {
  struct Case {
    ReplacementPolicy policy;
    std::string on_disk;  // "" = a folder stands at the target
    A action;
    std::optional<bool> content_matches;
    bool compare_error;
  } cases[] = {
      {ReplacementPolicy::skip_existing, "alpha", A::skip_existing, std::nullopt, false},
      {ReplacementPolicy::overwrite_all, "alpha", A::overwrite_existing, std::nullopt, false},
      {ReplacementPolicy::only_changed, "alpha", A::skip_unchanged, true, false},
      {ReplacementPolicy::only_changed, "alphA", A::overwrite_existing, false, false},
      {ReplacementPolicy::only_changed, "", A::overwrite_existing, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A new fixture per case gives a new scratch folder, so nothing that one case put at the
    // target is left for the next.
    Fixture f({"alpha"});
    // The alphA case has the same length as this content, so size alone could not tell the two
    // apart and the bytes have to be compared.
    f.file("a.txt", "alpha");
    if (c.on_disk.empty()) {
      f.dir.mkdir("target/a.txt");
    } else {
      f.dir.write("target/a.txt", c.on_disk);
    }
    RestorePreview p = f.preview(c.policy);
    ASSERT_EQ(p.items.size(), 1u);
    const auto& item = p.items[0];
    EXPECT_EQ(item.action, c.action) << c.on_disk;
    EXPECT_EQ(item.content_matches, c.content_matches) << c.on_disk;
    EXPECT_EQ(item.content_compare_error.has_value(), c.compare_error) << c.on_disk;
    EXPECT_TRUE(item.target_exists);
    // A taken target blocks nothing, whichever way the policy decides; a preview that would only
    // skip its one file is restorable too.
    EXPECT_TRUE(p.restorable);
  }
}

// A folder that stands already and a file left as it is take nothing of the target's room.
TEST(RestorePreview, CapacityCountsOnlyWhatTheRestoreMakes) {
  Fixture f({"alpha", "beta!"});
  f.other("docs", EntryKind::Dir);
  f.other("new", EntryKind::Dir);
  f.file("docs/a.txt", "alpha");
  f.file("new/b.txt", "beta!");
  f.dir.write("target/docs/a.txt", "alpha");
  RestorePreview p = f.preview(ReplacementPolicy::skip_existing);
  // docs keeps its create_directory item although the folder stands already; the difference shows
  // in the capacity counts, not in the action.
  EXPECT_EQ(actions(p), (std::vector<A>{A::create_directory, A::skip_existing, A::create_directory, A::create_file}));
  ASSERT_EQ(p.capacity_needs.size(), 1u);
  // What remains to be made is new/b.txt with 5 bytes, 1 file, and new as the 1 folder.
  EXPECT_EQ(p.capacity_needs[0].bytes, 5u);
  EXPECT_EQ(p.capacity_needs[0].files, 1u);
  EXPECT_EQ(p.capacity_needs[0].folders, 1u);
}

// Takes one file through three states on disk. Deltas are target minus snapshot: a target time of
// 1001 against 1000 gives 1, and 3 bytes against 5 give -2. The comparison is made under
// overwrite_all as well, though that policy replaces the file either way.
TEST(RestorePreview, MetadataComparison) {
  Fixture f({"alpha"});
  f.file("a.txt", "alpha", 1000);
  std::filesystem::path on_disk = f.dir.write("target/a.txt", "alpha");
  auto set_mtime = [&](int64_t t) {
    // The first element is the access time, left alone by UTIME_OMIT; the second sets the modified
    // time to whole seconds without a fraction, so the expected deltas come out exact.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t), 0}};
    // A failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, on_disk.c_str(), times, 0), 0);
  };
  set_mtime(1001);
  RestorePreview p = f.preview();
  EXPECT_EQ(p.items[0].diff_status, RestoreDiffStatus::modified_time_changed);
  EXPECT_EQ(p.items[0].mtime_delta_seconds, 1);
  EXPECT_EQ(p.items[0].size_delta, 0);
  EXPECT_EQ(p.items[0].target_mtime, 1001);
  set_mtime(1000);
  p = f.preview();
  EXPECT_EQ(p.items[0].diff_status, RestoreDiffStatus::matches_snapshot);
  EXPECT_TRUE(p.items[0].metadata_matches);
  // Writing renews the modified time, so set_mtime has to come after the write.
  f.dir.write("target/a.txt", "alp");
  set_mtime(999);
  p = f.preview(ReplacementPolicy::skip_existing);
  EXPECT_EQ(p.items[0].diff_status, RestoreDiffStatus::size_and_modified_time_changed);
  EXPECT_EQ(p.items[0].size_delta, -2);
  // One file that differs in both ways is one file in the first number and appears under each
  // cause, so the numbers in brackets may add up to more than the files.
  EXPECT_EQ(p.notes, (std::vector<std::string>{"1 existing file will be skipped.",
                                               "1 existing file differ from the snapshot metadata (1 by size, 1 by "
                                               "modified time)."}));
}

// Six entries that cannot be restored, three counted as unsafe and three as missing. In path order
// they are a/CON.txt, gone-link.txt, gone.txt, legacy.bin, link.txt and unhashed.bin.
TEST(RestorePreview, LinksUnsafeNamesAndMissingObjects) {
  Fixture f({"alpha"});
  f.file("link.txt", "alpha");
  // Has both a link at its target and content that no pack holds. The unsafe target wins, and the
  // entry is counted there and not among the missing objects.
  f.file("gone-link.txt", "never stored");
  f.file("gone.txt", "never stored either");
  // CON is a reserved device name on Windows; it is refused here although the test itself uses
  // POSIX calls.
  f.file("a/CON.txt", "alpha");
  ManifestEntry legacy;
  legacy.path = "legacy.bin";
  legacy.size = 3;
  // A hash without a chunk list, and no object stored under it.
  legacy.hash = std::string(64, 'a');
  f.snapshot.entries.push_back(legacy);
  // With neither hash nor chunks there is nothing to look the content up by, so this counts as
  // missing too.
  ManifestEntry unhashed;
  unhashed.path = "unhashed.bin";
  f.snapshot.entries.push_back(unhashed);
  // The links lead to a path that does not exist, so a look that followed them would report a free
  // target. The link itself has to be noticed.
  f.dir.symlink("target/link.txt", f.dir / "elsewhere");
  f.dir.symlink("target/gone-link.txt", f.dir / "elsewhere");
  RestorePreview p = f.preview();
  // Entries are visited in path order.
  EXPECT_EQ(actions(p), (std::vector<A>{A::unsafe_path, A::unsafe_path, A::missing_object, A::missing_object,
                                        A::unsafe_path, A::missing_object}));
  EXPECT_EQ(p.items[1].path, "gone-link.txt");
  // Item 0 is a/CON.txt: a refused name is given no target path.
  EXPECT_EQ(p.items[0].target_path, "");
  EXPECT_FALSE(p.restorable);
  EXPECT_EQ(p.unsafe_paths, 3u);
  EXPECT_EQ(p.missing_objects, 3u);
  // Missing objects add no note; they show in the count and in the item actions.
  EXPECT_EQ(p.notes, std::vector<std::string>{"3 unsafe restore targets blocked."});
  // Had anything been written through one of the links, this path would exist.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "elsewhere"));
}

// A cloud file is known in two ways: by a marker name, matched here in upper case, or by the
// record kept on its entry. The first restores as the marker it is, the second as full content, so
// they are counted apart while both add to file_count: 1 + 1 = 2.
TEST(RestorePreview, CloudPlaceholders) {
  Fixture f({"m", "cloud"});
  f.file("photo.ICLOUD", "m");
  f.file("doc.txt", "cloud");
  // back() is the entry added just above, so the record must be attached before another entry
  // follows.
  f.snapshot.entries.back().cloud_placeholder = records::repo_records::CloudPlaceholderEntry{
      "doc.txt", "OneDrive", "Cloud placeholder materialized before backup"};
  RestorePreview p = f.preview();
  const auto& s = p.cloud_placeholder_restore;
  EXPECT_EQ(s.file_count, 2u);
  EXPECT_EQ(s.marker_file_count, 1u);
  EXPECT_EQ(s.materialized_file_count, 1u);
  EXPECT_EQ(s.providers, (std::vector<std::string>{"OneDrive", "iCloud Drive"}));
  // Path order puts doc.txt first, so item 1 is photo.ICLOUD. Its entry carries no record; the
  // preview supplies the placeholder details itself.
  ASSERT_TRUE(p.items[1].cloud_placeholder.has_value());
  EXPECT_EQ(p.items[1].cloud_placeholder->reason, "iCloud placeholder file");
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "1 cloud file was materialized before backup and will restore as hydrated bytes; 1 "
                         "placeholder marker file will restore exactly as captured (OneDrive, iCloud Drive)."});
}

// The shown list is cut to 200 items, and the cut must not hide problems: the 60 refused paths
// come first although zz sorts after ok, and creatable files fill the other 140 places.
TEST(RestorePreview, ShownPreviewKeepsProblemsFirst) {
  Fixture f({"alpha"});
  // Numbers from 1000 on have equal width, so path order is also number order.
  for (int i = 0; i < 190; ++i) f.file("ok/" + std::to_string(1000 + i), "alpha");
  // The dot at the end of the name is what makes these paths refused.
  for (int i = 0; i < 60; ++i) f.file("zz/bad" + std::to_string(i) + ".", "alpha");
  const PreviewOptions options{{false, ParentFolderMode::full_hierarchy}, ReplacementPolicy::overwrite_all, false, false};
  auto p = restore::restore_preview::preview_selection(f.reader, source_of(f.snapshot, options), {}, f.target, options);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->items.size(), 200u);
  EXPECT_EQ(p->items[59].action, A::unsafe_path);
  EXPECT_EQ(p->items[60].action, A::create_file);
  EXPECT_EQ(p->items[60].path, "ok/1000");
  // Places 60 to 199 hold 140 files, so the last one is number 1000 + 139 = 1139.
  EXPECT_EQ(p->items[199].path, "ok/1139");
  EXPECT_EQ(p->notes.back(), "Preview lists 200 of 250 path(s); the counts above cover the full selection.");
  EXPECT_EQ(p->unsafe_paths, 60u);
}

// Without a target folder the files would go back to /original, which is allowed only if the
// current settings trust that source. The settings folder here is empty, so the preview succeeds
// but is blocked, with the reason as its first note.
TEST(RestorePreview, OriginalLocationWithoutTrustedSourcesIsBlocked) {
  test::ScratchDir app_data;
  // Has to be in force before the preview is built, or the settings of the machine running the
  // test could decide the outcome.
  test::ScopedEnv settings_folder("QUORRELSTONE_APP_DATA_DIR", app_data.path().string());
  Fixture f({"alpha"});
  f.file("a.txt", "alpha");
  const PreviewOptions options{
      {true, ParentFolderMode::selected_item_only}, ReplacementPolicy::overwrite_all, false, false};
  auto p =
      restore::restore_preview::build_restore_preview(f.reader, source_of(f.snapshot, options), {}, std::nullopt, options);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->restorable);
  // selected_item_only was asked for above; the preview reports the mode it settled on instead.
  EXPECT_EQ(p->parent_folder_mode, ParentFolderMode::full_hierarchy);
  EXPECT_EQ(p->notes.front(),
            "Original source at /original is not a trusted current backup source; restore to a new location instead.");
}

}  // namespace
}  // namespace qs::restore

namespace qs::restore {
namespace {

// A shard that is no index document takes the locations from the packs, and the preview says which
// shard it was; an index that cannot be read at all (here its folder fails to list) has no damaged
// shard: every chunked file is then blocked, with the reason in a note.
TEST(RestorePreview, ADamagedIndexIsReadFromThePacksAndAnUnreadableOneBlocksEveryChunkedFile) {
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "not json" : "a failing disk");
    test::ScratchDir dir;
    test::RepoWriter writer(dir / "repo");
    // The pack is stored but no shard records it, so the chunk can be located only through the
    // pack itself.
    writer.add_pack_v1({{"alpha"}});
    const std::string shard = "index/" + writer.add_shard_text("{not json") + ".json";
    // Opened before the fault is armed, so that the failure hits the reads of the preview and not
    // the opening.
    restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");
    Snapshot snapshot;
    snapshot.id = "s";
    ManifestEntry e;
    e.path = "a.txt";
    e.size = 5;
    e.hash = hashing::blake3_hex(std::string_view("alpha"));
    e.chunks = std::vector<records::repo_records::ChunkRef>{{test::blob_hash("alpha"), 5}};
    snapshot.entries = {e};
    const restore_preview::PreviewOptions options{
        {false, ParentFolderMode::full_hierarchy}, ReplacementPolicy::skip_existing, false, false};
    std::optional<platform::ScopedFault> failing;
    // The count is far above what this small preview reads, so trying again does not get past the
    // failure.
    if (!readable) failing.emplace(platform::FaultPlan{.op = platform::FaultOp::read, .error = EIO, .times = 1000000});
    // The target folder t has not been created; a preview accepts that.
    auto p = restore::restore_preview::build_restore_preview(reader, source_of(snapshot, options), {}, dir / "t", options);
    // Lifted before the checks, so nothing after the preview meets a failing read.
    failing.reset();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->restorable, readable);
    ASSERT_EQ(p->items.size(), 1u);
    EXPECT_EQ(p->items[0].action, readable ? A::create_file : A::missing_object);
    EXPECT_EQ(p->damaged_index_shard, readable ? std::optional(shard) : std::nullopt);
    if (readable) {
      for (const std::string& note : p->notes) EXPECT_EQ(note.find("Chunked restore data"), std::string::npos) << note;
      // The locations found in the packs are handed back with the preview, as those of a sound
      // index would be.
      EXPECT_TRUE(p->chunk_locations.find(test::blob_hash("alpha")));
      continue;
    }
    ASSERT_FALSE(p->notes.empty());
    EXPECT_EQ(p->notes[0].rfind("Chunked restore data could not be validated before restore: ", 0), 0u) << p->notes[0];
    // Error 5 is EIO, the error planted above, so the note carries the underlying cause.
    EXPECT_NE(p->notes[0].find("Input/output error (os error 5)"), std::string::npos) << p->notes[0];
  }
}

}  // namespace
}  // namespace qs::restore

namespace qs::restore {
namespace {

// target/docs links to a folder outside the target that holds the very content of the snapshot.
// Following the link, only_changed would find the file unchanged; the absent target_hash shows
// that it was not hashed. The refusal falls on the file, while docs keeps its folder item.
TEST(RestorePreview, FileBeneathALinkedFolderIsUnsafe) {
  Fixture f({"alpha"});
  f.other("docs", EntryKind::Dir);
  f.file("docs/a.txt", "alpha");
  f.dir.write("outside/a.txt", "alpha");
  f.dir.symlink("target/docs", f.dir / "outside");
  RestorePreview p = f.preview(ReplacementPolicy::only_changed);
  EXPECT_EQ(actions(p), (std::vector<A>{A::create_directory, A::unsafe_path}));
  EXPECT_FALSE(p.items[1].target_hash.has_value());
  EXPECT_FALSE(p.restorable);
}

// Entries that would land on one target: each later one is refused in the preview's notes,
// naming the earlier entry, whether it lands on an earlier file or needs one as its folder.
TEST(RestorePreview, EntriesLandingOnOneTargetAreRefusedNamingTheEarlierEntry) {
  Fixture f({"alpha"});
  f.file("a", "alpha");
  f.file("b", "alpha");
  // a is a file by then, so it cannot also be the folder that x needs.
  f.file("a/x", "alpha");
  f.file("c", "alpha");
  // The same path twice: one b is created and the one after it refused.
  f.file("b", "alpha");
  RestorePreview p = f.preview();
  // In the order of their paths.
  EXPECT_EQ(actions(p), (std::vector<A>{A::create_file, A::unsafe_path, A::create_file, A::unsafe_path,
                                        A::create_file}));
  // Both entries carry the same root label, and the path at the end is the target of the later
  // one.
  auto sentence = [&](const std::string& earlier, const std::string& now) {
    return "Restore target collision: legacy-root:" + earlier + " and legacy-root:" + now +
           " resolve to the same file or incompatible parent at " + (f.target / now).string() +
           ". Choose a different selection or destination.";
  };
  for (const auto& expected : {sentence("a", "a/x"), sentence("b", "b")}) {
    EXPECT_NE(std::find(p.notes.begin(), p.notes.end(), expected), p.notes.end()) << expected;
  }
  // a, c and the first b could be created, yet a collision holds back the whole restore.
  EXPECT_FALSE(p.restorable);
}

// Beneath a folder that does not exist nothing can: the files there are not looked at one by
// one, so the looks do not grow with their number. A file in an existing folder still is looked
// at, and a preview that keeps only the items it restores, compactly, counts as one that keeps
// every item.
TEST(RestorePreview, FilesBeneathAMissingFolderAreNotLookedAtOneByOne) {
  // Builds the same tree with a chosen number of files in the missing folder and returns the full
  // preview; looks receives the stat calls it took. If planned is given, a second preview with the
  // shorter item list is made for comparing the counts.
  auto preview_with = [](int new_files, uint64_t& looks, RestorePreview* planned) {
    Fixture f({"alpha"});
    f.other("old", EntryKind::Dir);
    f.file("old/a.txt", "alpha");
    f.file("old/b.txt", "alpha");
    f.other("new", EntryKind::Dir);
    f.other("new/deep", EntryKind::Dir);
    for (int i = 0; i < new_files; ++i) f.file("new/deep/f" + std::to_string(i) + ".txt", "alpha");
    f.dir.write("target/old/a.txt", "alpha");
    RestorePreview p;
    {
      // The fault serves as a counter here. It is armed after the setup and read right after the
      // preview, so stat calls made elsewhere do not enter the number.
      platform::ScopedFault counting({platform::FaultOp::stat, 1, 0, 1000000});
      p = f.preview(ReplacementPolicy::skip_existing);
      looks = counting.hits();
    }
    if (planned != nullptr) {
      const PreviewOptions options{
          {false, ParentFolderMode::full_hierarchy}, ReplacementPolicy::skip_existing, false, false};
      // Compact items refer to the source's entries: the counts are read while it lives.
      const restore_preview::RestoreSource source = source_of(f.snapshot, options);
      auto c = restore::restore_preview::build_restore_preview(f.reader, source, {}, f.target, options,
                                                               restore::restore_preview::ItemList::planned);
      EXPECT_TRUE(c.ok()) << c.error().to_string();
      // With 40 new files: 3 folders, 40 files in new/deep and old/b.txt make 44. The number is
      // fixed, so planned may be passed only together with new_files = 40.
      EXPECT_EQ(c->items.size(), 44u);  // the folders and the files created; not the file skipped
      c->items = PreviewItems();
      *planned = std::move(*c);
    }
    return p;
  };
  uint64_t few_looks = 0, many_looks = 0;
  RestorePreview planned;
  preview_with(10, few_looks, nullptr);
  RestorePreview p = preview_with(40, many_looks, &planned);
  // 30 more files beneath the missing folder must not cost one more stat call.
  EXPECT_EQ(many_looks, few_looks);

  std::map<A, int> by_action;
  for (const auto& item : p.items) ++by_action[item.action];
  EXPECT_EQ(by_action, (std::map<A, int>{{A::create_directory, 3}, {A::create_file, 41}, {A::skip_existing, 1}}));
  EXPECT_EQ(p.new_files, 41u);
  EXPECT_EQ(p.files_skipped_existing, 1u);

  // The item lists differ but the totals must not: old/a.txt, dropped from the planned list, still
  // counts in files and files_skipped_existing.
  EXPECT_EQ(planned.files, p.files);
  EXPECT_EQ(planned.new_files, p.new_files);
  EXPECT_EQ(planned.files_skipped_existing, p.files_skipped_existing);
  EXPECT_EQ(planned.folder_items, p.folder_items);
  EXPECT_EQ(planned.total_file_bytes, p.total_file_bytes);
  EXPECT_EQ(planned.notes, p.notes);
  EXPECT_TRUE(planned.restorable);
}

}  // namespace
}  // namespace qs::restore
