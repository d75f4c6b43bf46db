// The planning half of a restore run end to end on a written repository: preview, plan, target
// identities, free space, legacy objects, chunk locations, roots and the folder pass. Nothing but
// folders may appear in the target.
#include <gtest/gtest.h>

#include <tuple>

#include "hashing/blake3.h"
#include "restore/plan.h"
#include "restore/preflight.h"
#include "restore/preview_targets.h"
#include "restore_entries/snapshot_entries.h"
#include "restore_target/directory_pass.h"
#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

// The whole content is one chunk, so the chunk is as long as the entry. Its hash has to name a
// blob of the test repository for the chunk lookup to succeed, which is why the content is "one"
// or "two" throughout these tests.
ManifestEntry file(std::string path, const std::string& content) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = content.size();
  e.hash = hashing::blake3_hex(std::string_view(content));
  e.chunks = std::vector<records::repo_records::ChunkRef>{
      {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
  return e;
}

// Sets no size, hash or chunks: the type is what marks the entry as a folder.
ManifestEntry folder(std::string path) {
  ManifestEntry e;
  e.path = std::move(path);
  e.file_type = EntryKind::Dir;
  return e;
}

// Takes the entry by value and hands it back, so a call to file() or folder() can be wrapped
// directly. Only the id and label are set; source_root_path is left as it was.
ManifestEntry rooted(ManifestEntry e, const char* id, const char* label) {
  e.source_root_id = id;
  e.source_root_label = label;
  return e;
}

// A repository of one indexed pack that holds "one" and "two", opened.
restore_reader::RestoreReader two_blob_repository(const std::filesystem::path& repo) {
  test::RepoWriter writer(repo);
  // Works from the inside out: the pack with both blobs is written first, and what that returns is
  // made into the record the shard holds.
  writer.add_shard({test::RepoWriter::record_of(writer.add_pack_v1({{"one"}, {"two"}}))});
  return *restore_reader::open_repository(repo);
}

// Each step feeds on an earlier one: the preview gives the items, the jobs come from the items,
// the checks read the jobs, and the folder pass needs the opened roots. A step moved up would lack
// its input.
TEST(RestorePlanningFlow, SelectedItemOnlyIntoANewFolder) {
  test::ScratchDir dir;
  restore_reader::RestoreReader reader = two_blob_repository(dir / "repo");
  records::repo_records::Snapshot snapshot;
  snapshot.id = "s";
  snapshot.source_path = "/home/ada";
  // Neither photos itself nor other.txt is selected. The content of other.txt equals that of
  // a.jpg, so if it slipped in, the number of chunks would still be 2; the job count is what shows
  // that it stayed out.
  snapshot.entries = {folder("photos"), folder("photos/2020"), file("photos/2020/a.jpg", "one"),
                      folder("photos/2021"), file("photos/2021/b.jpg", "two"), file("other.txt", "one")};
  std::filesystem::path target = dir / "restore/into";
  // The second path has a slash at both ends and still has to cover its folder, or b.jpg would
  // give no job.
  std::vector<RestoreSelectionItem> selection =
      restore::paths::normalize_selection({{"photos/2020", {}}, {"/photos/2021/", {}}});

  // With selected_item_only the parents of a selected item are left out, so photos/2020/a.jpg goes
  // to 2020/a.jpg under the target.
  const restore_preview::PreviewOptions options{
      {false, ParentFolderMode::selected_item_only}, ReplacementPolicy::overwrite_all, false, false};
  // The source takes over the entries, and the reference taken below leads into it, so source has
  // to outlive every use of entries.
  const restore_preview::RestoreSource source(snapshot, std::make_unique<restore_entries::LoadedEntries>(snapshot),
                                              options);
  const restore_entries::SnapshotEntries& entries = source.entries();
  auto preview = restore::restore_preview::build_restore_preview(reader, source, selection, target, options);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  ASSERT_TRUE(preview->restorable);
  EXPECT_EQ(preview->item_path, "2 selected items");

  auto jobs = restore::plan::plan_file_jobs(entries, *preview);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].target_path, target / "2020/a.jpg");
  std::vector<std::filesystem::path> planned;
  for (const restore_entries::RestoreFileJob j : jobs) planned.push_back(j.target_path);
  // The planned paths are checked as one list together with their root, before the folder pass
  // touches the target.
  ASSERT_TRUE(restore_target::target_identity::check_planned_targets(planned, {target}).ok());
  auto notes = restore::preflight::check_free_space(preview->capacity_needs);
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  ASSERT_TRUE(restore::preflight::check_legacy_objects(reader, jobs).ok());
  auto locations = restore::preflight::resolve_chunks_to_packs(reader, jobs, std::nullopt);
  ASSERT_TRUE(locations.ok()) << locations.error().to_string();
  // Locations are counted by chunk and not by pack: both chunks lie in the same pack and still
  // give 2.
  EXPECT_EQ(locations->size(), 2u);

  // The same root and placement go into collect_target_roots and, further down, item_target_root.
  // If they differed, a folder could be asked for under a root that was not opened.
  std::filesystem::path root = *restore::paths::resolve_restore_root(snapshot, target, options.placement);
  auto roots = restore_target::target_roots::open_target_roots(
      restore::preview_targets::collect_target_roots(*preview, root, options.placement));
  ASSERT_TRUE(roots.ok()) << roots.error().to_string();
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> folders;
  // The folder pass takes pairs of a root and a folder under it. File items are passed over here,
  // as the jobs already stand for them.
  for (const auto& item : preview->items) {
    if (item.action == RestoreItemAction::create_directory) {
      folders.emplace_back(restore::paths::item_target_root(item.source_root_path, root, options.placement),
                           item.target_path);
    }
  }
  auto made = restore_target::run_directory_pass(folders, **roots, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // Only 2020 and 2021 are made, since photos was not selected and its level is left out of the
  // targets.
  EXPECT_EQ(made->size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(target / "2020"));
  EXPECT_TRUE(std::filesystem::is_directory(target / "2021"));
  EXPECT_FALSE(std::filesystem::exists(target / "2020/a.jpg"));
  // Has to come after the folder pass: the parent of the second job is 2021, which the pass has
  // just made.
  auto parent = restore_target::target_roots::open_validated_parent(**roots, jobs[1].target_path);
  ASSERT_TRUE(parent.ok()) << parent.error().to_string();
}

// A preview that plans its items holds a file's target as its folder and the entry's own name
// where that gives the target's text back: every job, over loaded or compact entries, gets exactly
// the target its full item names, and the folders see the same texts.
TEST(RestorePlanningFlow, PlannedTargetsGiveTheTextsOfFullItems) {
  test::ScratchDir dir;
  restore_reader::RestoreReader reader = two_blob_repository(dir / "repo");
  records::repo_records::Snapshot one_root;
  one_root.id = "s";
  one_root.source_path = "/home/ada";
  one_root.entries = {folder("docs"),           file("docs/a.txt", "one"),      folder("docs/deep"),
                      file("docs/deep/b", "two"), file("docs/deep/\xc3\xa9 c.txt", "one"), file("top", "two")};
  records::repo_records::Snapshot two_roots = one_root;
  // Both roots hold docs/a.txt with different content, so a path alone does not name an entry here
  // and the root id has to match as well.
  two_roots.entries = {rooted(folder("docs"), "r1", "Home"), rooted(file("docs/a.txt", "one"), "r1", "Home"),
                       rooted(folder("docs"), "r2", "Work"), rooted(file("docs/a.txt", "two"), "r2", "Work"),
                       rooted(file("top", "two"), "r2", "Work")};
  // A file whose path is empty lands on the restore root itself: no folder and name make it.
  records::repo_records::Snapshot at_root = one_root;
  at_root.entries = {file("", "one")};
  using Mode = ParentFolderMode;
  struct Case {
    const char* name;
    const records::repo_records::Snapshot* snapshot;
    std::vector<RestoreSelectionItem> selection;
    Mode mode;
    bool by_folder;  // every file's target held by its folder
  };
  const Case cases[] = {
      {"whole snapshot", &one_root, {{"", {}}}, Mode::full_hierarchy, true},
      {"one folder", &one_root, {{"docs/deep", {}}}, Mode::full_hierarchy, true},
      {"one folder alone", &one_root, {{"docs/deep", {}}}, Mode::selected_item_only, true},
      {"one file alone", &one_root, {{"docs/deep/b", {}}}, Mode::selected_item_only, true},
      {"several items", &one_root, {{"docs/a.txt", {}}, {"docs/deep", {}}}, Mode::selected_item_only, true},
      {"several items, one at the top", &one_root, {{"docs/deep", {}}, {"top", {}}}, Mode::selected_item_only, true},
      {"two source roots", &two_roots, {{"", {}}}, Mode::full_hierarchy, true},
      {"one source root's folder", &two_roots, {{"docs", std::string("r2")}}, Mode::selected_item_only, true},
      {"a file at the restore root", &at_root, {{"", {}}}, Mode::full_hierarchy, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a target of its own, restore/0 to restore/8, which its full and planned
    // previews share so that their target texts can be compared.
    const std::filesystem::path target = dir / "restore" / std::to_string(n++);
    const restore_preview::PreviewOptions options{{false, c.mode}, ReplacementPolicy::overwrite_all, false, false};
    const restore_preview::RestoreSource full_source(
        *c.snapshot, std::make_unique<restore_entries::LoadedEntries>(*c.snapshot), options);
    const restore_entries::SnapshotEntries& loaded = full_source.entries();
    auto compact = std::make_unique<restore_entries::CompactEntries>();
    // The loop variable is a copy, so whatever append does to it, the snapshot stays whole for the
    // later uses and cases that share it.
    for (ManifestEntry e : c.snapshot->entries) compact->append(e);
    // The preview with whole items is the yardstick. It is built once per case, and the planned
    // previews over all three kinds of entries are held against it.
    auto full = restore_preview::build_restore_preview(reader, full_source, c.selection, target, options,
                                                       restore_preview::ItemList::kept);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    std::vector<std::string> want;
    for (const PreviewItem& item : full->items) {
      if (item.action == RestoreItemAction::create_file) want.push_back(item.target_path);
    }
    // An empty list would let the case pass without comparing a single target.
    ASSERT_FALSE(want.empty());
    const auto want_folders = plan::folders_to_create(*full);
    const FileJobList want_jobs = plan::plan_file_jobs(loaded, *full);
    // The compact entries of the selection alone, as a restore of it loads them: the entries before
    // and between them (a source root first met outside it, say) are passed over.
    auto selected = std::make_unique<restore_entries::CompactEntries>();
    // selection_covers is given the normalized selection, while build_restore_preview gets the one
    // written in the case.
    const std::vector<RestoreSelectionItem> normalized = paths::normalize_selection(c.selection);
    for (ManifestEntry e : c.snapshot->entries) {
      if (paths::selection_covers(normalized, e)) {
        selected->append(e);
      } else {
        selected->pass_over(e);
      }
    }
    // The loop below moves each of these into a RestoreSource, which leaves the pointer here
    // empty, so the array is built anew for every case.
    std::pair<const char*, std::unique_ptr<const restore_entries::SnapshotEntries>> kinds[] = {
        {"loaded", std::make_unique<restore_entries::LoadedEntries>(*c.snapshot)},
        {"compact", std::move(compact)},
        {"selected", std::move(selected)}};
    for (auto& [kind, owned] : kinds) {
      SCOPED_TRACE(kind);
      // The source owns the entries for the rest of this round, so the planned preview and its
      // jobs, which name entries by index, can still read them.
      const restore_preview::RestoreSource source(*c.snapshot, std::move(owned), options);
      const restore_entries::SnapshotEntries* entries = &source.entries();
      auto planned = restore_preview::build_restore_preview(reader, source, c.selection, target, options,
                                                            restore_preview::ItemList::planned);
      ASSERT_TRUE(planned.ok()) << planned.error().to_string();
      for (size_t i = 0; i < planned->items.size(); ++i) {
        // brief() gives the short item with its target id, where the folder flag can be read; a
        // full item has only the finished path. For the file at the restore root the flag must be
        // off.
        const PlannedItem item = planned->items.brief(i);
        if (item.action == RestoreItemAction::create_file) { EXPECT_EQ(PlannedItem::in_folder(item.target), c.by_folder); }
      }
      FileJobList jobs = plan::plan_file_jobs(*entries, *planned);
      // Stops here when the counts differ, as the loop indexes jobs and want_jobs by positions in
      // want.
      ASSERT_EQ(jobs.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // The target is read in two ways, from the list by position and from the finished job, and
        // both must give the text of the full item.
        EXPECT_EQ(jobs.target(i).make_text(), want[i]);
        const restore_entries::RestoreFileJob job = jobs[i];
        EXPECT_EQ(job.target_path.make_text(), want[i]);
        const restore_entries::RestoreFileJob want_job = want_jobs[i];
        // The contents "one" and "two" are both 3 bytes long, so size could not tell docs/a.txt of
        // one root from that of the other. The hash can.
        EXPECT_EQ(job.hash, want_job.hash);
        EXPECT_EQ(std::tie(job.size, job.action), std::tie(want_job.size, want_job.action));
      }
      // The folders are compared as whole lists, so their order counts too.
      EXPECT_EQ(plan::folders_to_create(*planned), want_folders);
    }
  }
}

// The compact items of a preview hand out the whole items the kept ones are, over loaded entries
// and compact ones alike: every file created and folder made, with its entry's fields, its target
// and the cloud placeholder its name makes it.
TEST(PreviewItems, CompactItemsAreMadeTheWholeItemsOfAKeptPreview) {
  test::ScratchDir dir;
  restore_reader::RestoreReader reader = two_blob_repository(dir / "repo");
  records::repo_records::Snapshot snapshot;
  snapshot.id = "s";
  // docs/b.icloud, at index 2, is the entry whose name makes a cloud placeholder. Only the last
  // entry is given an mtime, so the comparison of fields meets one that is set and others left as
  // they were.
  snapshot.entries = {rooted(folder("docs"), "r1", "Home"), rooted(file("docs/a.txt", "one"), "r1", "Home"),
                      rooted(file("docs/b.icloud", "two"), "r1", "Home"), rooted(folder("pics"), "r2", "Pictures"),
                      rooted(file("pics/c.jpg", "two"), "r2", "Pictures")};
  snapshot.entries[4].mtime = 1700000000;
  const std::filesystem::path target = dir / "out";
  const restore_preview::PreviewOptions options;
  const std::vector<RestoreSelectionItem> all = {{"", {}}};
  auto compact = std::make_unique<restore_entries::CompactEntries>();
  for (ManifestEntry e : snapshot.entries) compact->append(e);
  // This source is a temporary that ends with the statement, while the kept items are read until
  // the end of the test. They must therefore hold all they need themselves.
  auto kept = restore_preview::build_restore_preview(
      reader, restore_preview::RestoreSource(snapshot, std::make_unique<restore_entries::LoadedEntries>(snapshot), options),
      all, target, options);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // Everything is selected, so there is one item for each entry. The check at the end relies on
  // this when it takes item 2 for docs/b.icloud.
  ASSERT_EQ(kept->items.size(), snapshot.entries.size());
  std::unique_ptr<const restore_entries::SnapshotEntries> kinds[] = {
      std::make_unique<restore_entries::LoadedEntries>(snapshot), std::move(compact)};
  for (auto& owned : kinds) {
    // Unlike the source of the kept preview, this one has a name and lives through the
    // comparisons, because planned items are made whole from its entries when they are read.
    const restore_preview::RestoreSource source(snapshot, std::move(owned), options);
    auto planned = restore_preview::build_restore_preview(reader, source, all, target, options,
                                                          restore_preview::ItemList::planned);
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    ASSERT_EQ(planned->items.size(), kept->items.size());
    for (size_t i = 0; i < kept->items.size(); ++i) {
      const PreviewItem want = kept->items[i];
      const PreviewItem got = planned->items[i];
      SCOPED_TRACE(want.path);
      // entry_index is compared along with the visible fields, so an item that looks right but was
      // made from another entry is caught.
      EXPECT_EQ(std::tie(got.source_root_id, got.source_root_label, got.source_root_path, got.path, got.target_path,
                         got.action, got.bytes, got.snapshot_mtime, got.diff_status, got.entry_kind,
                         got.target_exists, got.entry_index),
                std::tie(want.source_root_id, want.source_root_label, want.source_root_path, want.path,
                         want.target_path, want.action, want.bytes, want.snapshot_mtime, want.diff_status,
                         want.entry_kind, want.target_exists, want.entry_index));
      // Asserted before the values are read: once both sides agree, checking want alone is enough
      // to dereference got as well.
      ASSERT_EQ(got.cloud_placeholder.has_value(), want.cloud_placeholder.has_value());
      if (want.cloud_placeholder) {
        EXPECT_EQ(std::tie(got.cloud_placeholder->reason, got.cloud_placeholder->target_path),
                  std::tie(want.cloud_placeholder->reason, want.cloud_placeholder->target_path));
      }
      // The text asked for by position must match the target of the whole item, in the planned
      // list and in the kept one.
      EXPECT_EQ(planned->items.target_text(i), want.target_path);
      EXPECT_EQ(kept->items.target_text(i), want.target_path);
    }
  }
  // Makes sure the placeholder comparison above ran at all: if neither preview had made one, both
  // sides would still agree.
  EXPECT_TRUE(kept->items[2].cloud_placeholder.has_value());
}

}  // namespace
}  // namespace qs::restore
