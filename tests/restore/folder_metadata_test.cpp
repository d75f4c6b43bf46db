/*
 * Checks how recorded folder times and NTFS security descriptors are applied to a tree that is
 * already on disk. Every test drives a MetadataRun, which creates the tree, opens it as a target
 * root and hands its snapshot to the two apply calls. The entries are read again on each call, so
 * a test changes them and calls once more, while the opened roots are kept from one call to the
 * next. Both calls return counts of what they applied, or an error.
 */
#include "restore/preview_targets.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

ManifestEntry entry(std::string path, EntryKind kind, int64_t mtime = 0, std::optional<int64_t> created = std::nullopt) {
  ManifestEntry e;
  e.path = std::move(path);
  e.file_type = kind;
  e.mtime = mtime;
  e.created_at = created;
  return e;
}

// The tree has to exist before its root is opened, so the constructor body makes the folders
// first. `roots` is declared after `dir` and is therefore released before it.
struct MetadataRun {
  test::ScratchDir dir;
  std::unique_ptr<restore_target::RestoreTargetRoots> roots;
  records::repo_records::Snapshot snapshot;
  MetadataRun() {
    dir.mkdir("t/docs/sub");
    dir.write("t/docs/f.txt", "x");
    roots = restore_target::target_roots::open_target_roots({dir / "t"}).value();
  }
  // The whole snapshot, restored beneath the target with its folders.
  const paths::ResolvedSelection all{std::vector<RestoreSelectionItem>{RestoreSelectionItem{}}};
  engine_error::Result<restore_target::FolderTimesApplied> times() {
    const std::filesystem::path root = dir / "t";
    return preview_targets::apply_folder_times({.snapshot = snapshot, .selection = all, .restore_root = root}, *roots);
  }
  engine_error::Result<uint64_t> descriptors() {
    const std::filesystem::path root = dir / "t";
    return preview_targets::apply_security_descriptors({.snapshot = snapshot, .selection = all, .restore_root = root},
                                                       *roots);
  }
};

TEST(FolderMetadata, FolderTimes) {
  MetadataRun run;
  EXPECT_EQ(run.times()->modified, 0u);
  // Only "docs" and "docs/sub" count. The file entry belongs to another pass, and the path that
  // climbs out of the target is passed over without failing the call.
  run.snapshot.entries = {entry("docs", EntryKind::Dir, 1234567), entry("docs/f.txt", EntryKind::File, 99),
                          entry("docs/sub", EntryKind::Dir, 7654321, 5), entry("../up", EntryKind::Dir, 1)};
  auto applied = run.times();
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->modified, 2u);
  EXPECT_EQ(applied->created, 0u);  // creation times cannot be set here
  EXPECT_EQ(platform::stat_path(run.dir / "t/docs")->mtime_sec, 1234567);
  EXPECT_EQ(platform::stat_path(run.dir / "t/docs/sub")->mtime_sec, 7654321);
  EXPECT_NE(platform::stat_path(run.dir / "t/docs/f.txt")->mtime_sec, 99);

  // One second before 1601, where Windows file times begin. The range is checked even though
  // creation times are not set here.
  run.snapshot.entries.push_back(entry("docs/z", EntryKind::Dir, 1, -11644473601));
  run.dir.mkdir("t/docs/z");
  EXPECT_EQ(run.times().error().to_string(), "folder creation time is outside the Windows range");
  // The earliest second maps to 0. The Unix epoch lies 11644473600 seconds later, which in units
  // of 100 ns gives 116444736000000000.
  EXPECT_EQ(restore_target::folder_metadata::windows_file_time(-11644473600), 0u);
  EXPECT_EQ(restore_target::folder_metadata::windows_file_time(0), 116444736000000000u);
}

TEST(FolderMetadata, DescriptorsAreRefusedNotDropped) {
  MetadataRun run;
  ManifestEntry link = entry("docs/link", EntryKind::Symlink);
  link.ntfs_security_descriptor = "O:BAG:BAD:(A;;FA;;;SY)";
  run.snapshot.entries = {link, entry("docs", EntryKind::Dir)};
  // A descriptor recorded on a link is not applied and not an error, and "docs" has none.
  EXPECT_EQ(*run.descriptors(), 0u);
  ManifestEntry file = entry("docs/f.txt", EntryKind::File);
  file.ntfs_security_descriptor = "O:BAG:BAD:(A;;FA;;;SY)";
  run.snapshot.entries.push_back(file);
  // Win32 error 50 means "not supported": the call fails instead of reporting zero applied.
  EXPECT_EQ(run.descriptors().error().to_string(), "applying NTFS security descriptor failed (Win32 error 50)");
  // The length is given because a plain literal would end at the NUL: 4 + 1 + 4 = 9 bytes.
  run.snapshot.entries.back().ntfs_security_descriptor = std::string("O:BA\0G:BA", 9);
  EXPECT_EQ(run.descriptors().error().to_string(), "NTFS security descriptor contains an interior NUL");
  // The descriptor still holds its NUL, so this refusal shows that the target is opened before the
  // text is examined.
  run.snapshot.entries.back().path = "docs/missing.txt";
  EXPECT_EQ(run.descriptors().error().to_string().rfind("restore permission target refused: ", 0), 0u);
}

}  // namespace
}  // namespace qs::restore

namespace qs::restore {
namespace {

// A folder that became a link after the folder pass keeps its times to itself, and so does the
// folder the link points at.
TEST(FolderMetadata, AFolderSwappedForALinkIsRefused) {
  MetadataRun run;
  run.dir.mkdir("outside");
  run.snapshot.entries = {entry("docs", EntryKind::Dir, 1234567), entry("docs/sub", EntryKind::Dir, 7654321)};
  ASSERT_TRUE(run.times().ok());  // the folders are opened, and cached, once
  std::filesystem::remove(run.dir / "t/docs/sub");
  run.dir.symlink("t/docs/sub", run.dir / "outside");
  // Read after the swap, so that only the second pass could account for a difference.
  const int64_t outside_before = platform::stat_path(run.dir / "outside")->mtime_sec;
  auto applied = run.times();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string().rfind("restore metadata target refused: ", 0), 0u) << applied.error().to_string();
  EXPECT_EQ(platform::stat_path(run.dir / "outside")->mtime_sec, outside_before);
}

}  // namespace
}  // namespace qs::restore
