// The planning half of a restore run end to end on a written repository: preview, plan, target
// identities, free space, legacy objects, chunk locations, roots and the folder pass. Nothing but
// folders may appear in the target.
#include <gtest/gtest.h>

#include "hashing/blake3.h"
#include "restore/plan.h"
#include "restore/preflight.h"
#include "restore/preview_targets.h"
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

TEST(RestorePlanningFlow, SelectedItemOnlyIntoANewFolder) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir / "repo");
  writer.add_shard({test::RepoWriter::record_of(writer.add_pack_v1({{"one"}, {"two"}}))});
  restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");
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

}  // namespace
}  // namespace qs::restore
