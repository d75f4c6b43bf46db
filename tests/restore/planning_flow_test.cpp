// The planning half of a restore run end to end on a written repository: preview, plan, target
// identities, free space, legacy objects, chunk locations, roots and the folder pass. Nothing but
// folders may appear in the target.
#include <gtest/gtest.h>

#include <tuple>

#include "hashing/blake3.h"
#include "restore/plan.h"
#include "restore/preflight.h"
#include "restore/preview_targets.h"
#include "restore/snapshot_entries.h"
#include "restore_target/dirs.h"
#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

ManifestEntry file(std::string path, const std::string& content) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = content.size();
  e.hash = hashing::blake3_hex(std::string_view(content));
  e.chunks = std::vector<records::repo_records::ChunkRef>{
      {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
  return e;
}

ManifestEntry folder(std::string path) {
  ManifestEntry e;
  e.path = std::move(path);
  e.file_type = EntryKind::Dir;
  return e;
}

ManifestEntry rooted(ManifestEntry e, const char* id, const char* label) {
  e.source_root_id = id;
  e.source_root_label = label;
  return e;
}

// A repository of one indexed pack that holds "one" and "two", opened.
restore_reader::RestoreReader two_blob_repository(const std::filesystem::path& repo) {
  test::RepoWriter writer(repo);
  writer.add_shard({test::RepoWriter::record_of(writer.add_pack_v1({{"one"}, {"two"}}))});
  return *restore_reader::open_repository(repo);
}

TEST(RestorePlanningFlow, SelectedItemOnlyIntoANewFolder) {
  test::ScratchDir dir;
  restore_reader::RestoreReader reader = two_blob_repository(dir / "repo");
  records::repo_records::Snapshot snapshot;
  snapshot.id = "s";
  snapshot.source_path = "/home/ada";
  snapshot.entries = {folder("photos"), folder("photos/2020"), file("photos/2020/a.jpg", "one"),
                      folder("photos/2021"), file("photos/2021/b.jpg", "two"), file("other.txt", "one")};
  std::filesystem::path target = dir / "restore/into";
  std::vector<RestoreSelectionItem> selection =
      restore::paths::normalize_selection({{"photos/2020", {}}, {"/photos/2021/", {}}});

  auto preview = restore::restore_preview::build_restore_preview(
      reader, snapshot, selection, target,
      restore::restore_preview::PreviewOptions{false, ReplacementPolicy::overwrite_all,
                                               ParentFolderMode::selected_item_only, false, false});
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  ASSERT_TRUE(preview->restorable);
  EXPECT_EQ(preview->item_path, "2 selected items");

  auto jobs = restore::plan::build_restore_plan(snapshot, *preview);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].target_path, target / "2020/a.jpg");
  std::vector<std::filesystem::path> planned;
  for (const auto& j : jobs) planned.push_back(j.target_path);
  ASSERT_TRUE(restore_target::target_identity::check_planned_targets(planned, {target}).ok());
  auto notes = restore::preflight::check_free_space(preview->capacity_needs);
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  ASSERT_TRUE(restore::preflight::check_legacy_objects(reader, jobs).ok());
  auto locations = restore::preflight::resolve_chunks_to_packs(reader, jobs, nullptr);
  ASSERT_TRUE(locations.ok()) << locations.error().to_string();
  EXPECT_EQ(locations->size(), 2u);

  std::filesystem::path root = *restore::paths::resolve_restore_root(snapshot, target, false);
  auto roots = restore_target::target_roots::open_target_roots(
      restore::preview_targets::collect_target_roots(*preview, root, false));
  ASSERT_TRUE(roots.ok()) << roots.error().to_string();
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> folders;
  for (const auto& item : preview->items) {
    if (item.action == RestoreItemAction::create_directory) {
      folders.emplace_back(restore::paths::item_target_root(item.source_root_path, root, false),
                           item.target_path);
    }
  }
  auto made = restore_target::dirs::run_directory_pass(folders, **roots, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(target / "2020"));
  EXPECT_TRUE(std::filesystem::is_directory(target / "2021"));
  EXPECT_FALSE(std::filesystem::exists(target / "2020/a.jpg"));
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
    const std::filesystem::path target = dir / "restore" / std::to_string(n++);
    const restore_preview::PreviewOptions options{false, ReplacementPolicy::overwrite_all, c.mode, false, false};
    LoadedEntries loaded(*c.snapshot);
    CompactEntries compact;
    for (ManifestEntry e : c.snapshot->entries) compact.append(e);
    auto full = restore_preview::build_restore_preview(reader, *c.snapshot, loaded, c.selection, target, options,
                                                       restore_preview::ItemList::kept);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    std::vector<std::string> want;
    for (const PreviewItem& item : full->items) {
      if (item.action == RestoreItemAction::create_file) want.push_back(item.target_path);
    }
    ASSERT_FALSE(want.empty());
    const auto want_folders = plan::folders_to_create(*c.snapshot, *full);
    const std::vector<RestoreFileJob> want_jobs = plan::build_restore_plan(*c.snapshot, *full);
    // The compact entries of the selection alone, as a restore of it loads them: the entries before
    // and between them (a source root first met outside it, say) are passed over.
    CompactEntries selected;
    const std::vector<RestoreSelectionItem> normalized = paths::normalize_selection(c.selection);
    for (ManifestEntry e : c.snapshot->entries) {
      if (paths::selection_covers(normalized, e)) {
        selected.append(e);
      } else {
        selected.pass_over(e);
      }
    }
    for (const SnapshotEntries* entries :
         std::initializer_list<const SnapshotEntries*>{&loaded, &compact, &selected}) {
      SCOPED_TRACE(entries == &loaded ? "loaded" : entries == &compact ? "compact" : "selected");
      auto planned = restore_preview::build_restore_preview(reader, *c.snapshot, *entries, c.selection, target,
                                                            options, restore_preview::ItemList::planned);
      ASSERT_TRUE(planned.ok()) << planned.error().to_string();
      for (const PlannedItem& item : planned->planned) {
        if (item.action == RestoreItemAction::create_file) { EXPECT_EQ(PlannedItem::in_folder(item.target), c.by_folder); }
      }
      FileJobList jobs = plan::plan_file_jobs(*entries, *planned);
      std::vector<RestoreFileJob> whole = plan::build_restore_plan(*entries, *planned);
      ASSERT_EQ(jobs.size(), want.size());
      ASSERT_EQ(whole.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(jobs.target(i).make_text(), want[i]);
        const RestoreFileJob job = jobs[i];
        EXPECT_EQ(job.target_path.make_text(), want[i]);
        EXPECT_EQ(whole[i].target_path.make_text(), want[i]);
        EXPECT_EQ(job.hash, want_jobs[i].hash);
        EXPECT_EQ(std::tie(job.size, job.action), std::tie(want_jobs[i].size, want_jobs[i].action));
      }
      EXPECT_EQ(plan::folders_to_create(*entries, *planned), want_folders);
    }
  }
}

}  // namespace
}  // namespace qs::restore
