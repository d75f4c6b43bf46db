/*
 * Tests for creating, opening and re-checking folders below restore target roots, run against real
 * directories. A test usually opens a set of roots in its own scratch directory, creates folders
 * through them, changes the tree behind their back and then asks again. The same roots object must
 * serve both the first and the later call, because it holds the recorded identities that the later
 * call compares with. Refusals are mostly compared as whole messages, so both the wording and the
 * folder named in them are part of what is tested.
 */
#include "restore_target/target_roots.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "restore_target/directory_pass.h"
#include "restore_target/dirs.h"
#include "support/scratch_dir.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_target {
namespace {

using Pairs = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

TEST(RestoreRoots, MissingRootIsCreatedFromItsNearestExistingAncestor) {
  test::ScratchDir dir;
  // Neither x nor x/y exists yet, so one bind has to make two levels. Create::no then accepts the
  // folder because it is there, while for a missing one it reports not found.
  auto bound = restore_target::dirs::bind_restore_root(dir / "x/y", fs::confined_fs::Create::yes);
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y"));
  // The bound path is the canonical one, which can differ from dir / "x/y" when the scratch
  // directory is itself reached through a link.
  EXPECT_EQ(bound->path(), std::filesystem::canonical(dir / "x/y"));
  EXPECT_TRUE(restore_target::dirs::bind_restore_root(dir / "x/y", fs::confined_fs::Create::no).ok());
  EXPECT_TRUE(restore_target::dirs::bind_restore_root(dir / "nope", fs::confined_fs::Create::no).error().is_io_not_found());
}

TEST(RestoreRoots, CreatedFoldersArePrivateWhateverTheUmask) {
  test::ScratchDir dir;
  // A zero umask takes no bits away, so the modes checked below are exactly those the creating
  // code asked for. The umask belongs to the whole process and a failed ASSERT returns from the
  // test at once, so both results are collected first and checked only after the old mask is back.
  const mode_t old_mask = ::umask(0);
  auto bound = restore_target::dirs::bind_restore_root(dir / "new/root", fs::confined_fs::Create::yes);
  // The result needs a starting value, and this error stays in it when the bind fails and the
  // nested open is skipped.
  engine_error::Result<fs::BoundDirectory> nested =
      engine_error::EngineError::message("not opened");
  if (bound.ok())
    nested =
        restore_target::dirs::open_restore_directory(bound->path(), *bound, bound->path() / "a/b", fs::confined_fs::Create::yes);
  ::umask(old_mask);
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  ASSERT_TRUE(nested.ok()) << nested.error().to_string();
  // Every level is checked, not just the last, since the intermediate folders new and new/root/a
  // are created along the way as well.
  for (const char* folder : {"new", "new/root", "new/root/a", "new/root/a/b"}) {
    EXPECT_EQ(std::filesystem::status(dir / folder).permissions(), std::filesystem::perms::owner_all) << folder;
  }
}

TEST(RestoreRoots, LinksAndFilesOnTheWayAreRefused) {
  test::ScratchDir dir;
  dir.mkdir("target");
  dir.mkdir("outside");
  // An ordinary recursive create would follow this link and make the folder a inside outside; the
  // emptiness check after the loop shows that nothing arrived there.
  dir.symlink("target/junction", dir / "outside");
  dir.write("target/file", "x");
  auto roots = restore_target::target_roots::open_target_roots({dir / "target"});
  ASSERT_TRUE(roots.ok()) << roots.error().to_string();
  // The messages differ in which path they name: a link in the middle is named itself
  // (target/junction), while a file in the middle is reported with the whole requested folder
  // (target/file/a). The path with ".." starts with the root's text, yet it is refused for that
  // component and not as lying outside the roots.
  struct Case {
    std::filesystem::path folder;
    std::string message;
  } cases[] = {
      {dir / "target/junction/a", "restore directory is a symlink or reparse point: " + (dir / "target/junction").string()},
      {dir / "target/file/a", "restore directory is not a directory: " + (dir / "target/file/a").string()},
      {dir / "target/file", "restore directory is not a directory: " + (dir / "target/file").string()},
      {dir / "elsewhere/a", "restore directory " + (dir / "elsewhere/a").string() +
                                " is outside every restore target root"},
      {dir / "target/../outside", "restore directory " + (dir / "target/../outside").string() +
                                      " contains an unsupported path component"},
  };
  for (const auto& c : cases) {
    auto r = restore_target::create_restore_directory(**roots, c.folder);
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  dir.symlink("dangling-root", dir / "none");
  // The link's destination does not exist, and Create::yes must not turn that into a reason to
  // create something: the bind has to fail.
  auto dangling = restore_target::dirs::bind_restore_root(dir / "dangling-root", fs::confined_fs::Create::yes);
  ASSERT_FALSE(dangling.ok());
}

TEST(RestoreRoots, DeepestRootServesAndIdentitiesAreChecked) {
  test::ScratchDir dir;
  // None of the three folders exists beforehand; opening the roots creates them.
  auto roots = restore_target::target_roots::open_target_roots({dir / "A", dir / "A/B", dir / "C"});
  ASSERT_TRUE(roots.ok()) << roots.error().to_string();
  // The roots were given as A, A/B, C but A/B comes first in the opened list. A/B/c lies below
  // both A and A/B, and index 0 shows that the deeper root is the one chosen.
  EXPECT_EQ((*roots)->paths().front(), dir / "A/B");
  EXPECT_EQ((*roots)->root_of(dir / "A/B/c"), 0u);

  // Creates the missing folder c for the file and records its identity, which the calls after the
  // swap are measured against.
  auto parent = restore_target::target_roots::open_validated_parent(**roots, dir / "A/B/c/file.txt");
  ASSERT_TRUE(parent.ok()) << parent.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "A/B/c"));
  // The folder is swapped for another one between its validation and the next use.
  std::filesystem::rename(dir / "A/B/c", dir / "A/B/c-old");
  // The old folder was renamed and not deleted, so its inode stays in use and the new folder
  // cannot happen to receive the same number.
  std::filesystem::create_directory(dir / "A/B/c");
  auto swapped = restore_target::target_roots::open_validated_parent(**roots, dir / "A/B/c/file.txt");
  ASSERT_FALSE(swapped.ok());
  // Both entry points notice the same swap but word it differently: "after validation" for a
  // file's parent, "during validation" for a folder to be created.
  EXPECT_EQ(swapped.error().to_string(),
            "restore parent directory identity changed after validation: " + (dir / "A/B/c").string());
  EXPECT_EQ(restore_target::create_restore_directory(**roots, dir / "A/B/c").error().to_string(),
            "restore directory identity changed during validation: " + (dir / "A/B/c").string());

  // The target here is a root itself, with no folder below it to open; matching inodes show that
  // the handle is for that root.
  auto same_root = restore_target::target_roots::open_permission_target(**roots, dir / "C");
  ASSERT_TRUE(same_root.ok());
  EXPECT_EQ(platform::stat_fd(*same_root)->ino, platform::stat_path(dir / "C")->ino);
  EXPECT_TRUE(restore_target::target_roots::open_metadata_target(**roots, dir / "A/B/c").ok());
  EXPECT_EQ(
      restore_target::target_roots::open_metadata_target(**roots, dir / "D").error().to_string(),
      "restore metadata target " + (dir / "D").string() + " is outside every restore target root");
  // Only the start of the message is compared, as rfind with position 0 finds a match there or
  // nowhere. A/missing does not exist, and the call refuses instead of creating it.
  EXPECT_EQ(restore_target::target_roots::open_metadata_target(**roots, dir / "A/missing/x")
                .error()
                .to_string()
                .rfind("restore metadata parent refused: ", 0),
            0u);
}

TEST(DirectoryPass, DuplicatesWorkersAndParallelCreation) {
  // A trailing slash, a "." component and backslashes all reduce to /T/a, and the empty folder is
  // dropped, so five pairs leave one path.
  Pairs same = {{"/T", "/T/a"}, {"/T", "/T/a/"}, {"/T", "/T/./a"}, {"/T", ""}, {"/T", "\\T\\a"}};
  EXPECT_EQ(restore_target::dedupe_folders(same), (std::vector<std::filesystem::path>{"/T/a"}));

  std::vector<std::filesystem::path> two = {"/T/a", "/T/b"};
  EXPECT_EQ(restore_target::directory_workers(two, std::nullopt), 1u);
  std::vector<std::filesystem::path> many(1000, "/T/x");
  // A request for 200 workers is cut to 64, even with 1000 folders to share out.
  EXPECT_EQ(restore_target::directory_workers(many, 200), 64u);
  // None of these texts counts as a request, so the default choice applies: one worker for local
  // folders, even for 1000 of them, and two for the pair that includes a network share.
  for (const char* ignored : {"0", "x", " 3", "-3"}) {
    const std::optional<uint64_t> requested = util::text::parse_requested_workers(ignored);
    EXPECT_EQ(restore_target::directory_workers(many, requested), 1u) << ignored;
    EXPECT_EQ(restore_target::directory_workers({"//server/share/x", "/T/y"}, requested), 2u)
        << ignored;
  }
  EXPECT_EQ(util::text::parse_count("+3"), 3u);
  // This number is above the largest 64-bit value, about 1.8e19, and must give no value instead of
  // a wrapped one.
  EXPECT_EQ(util::text::parse_count("99999999999999999999"), std::nullopt);
  EXPECT_TRUE(restore_target::is_network_location("\\\\server\\share\\x"));
  EXPECT_FALSE(restore_target::is_network_location("x/y"));

  test::ScratchDir dir;
  auto roots = restore_target::target_roots::open_target_roots({dir / "t"});
  ASSERT_TRUE(roots.ok());
  Pairs folders;
  // Forty folders share ten parents, for example d9 holds 9, 19, 29 and 39, so the eight workers
  // may meet while creating the same parent. The result counts the 40 requested folders and not
  // the parents.
  for (int i = 0; i < 40; ++i) folders.push_back({dir / "t", dir / ("t/d" + std::to_string(i % 10) + "/" + std::to_string(i))});
  auto done = restore_target::run_directory_pass(folders, **roots, 8);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->size(), 40u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "t/d9/39"));

  dir.write("t/blocker", "x");
  // The forty folders from the first pass are still in the list and already exist, so the only
  // thing that can fail the second pass is the folder below the file.
  folders.push_back({dir / "t", dir / "t/blocker/sub"});
  auto failed = restore_target::run_directory_pass(folders, **roots, 8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "restore directory is not a directory: " + (dir / "t/blocker/sub").string());
}

}  // namespace
}  // namespace qs::restore_target

namespace qs::restore_target {
namespace {

// A chain far deeper than the folder cache holds: each folder is opened from its parent's
// handle, the handle given out carries the folder's path, and a folder swapped above the cached
// ones is still caught by its recorded identity when the chain is walked again.
TEST(RestoreRoots, DeepChainPastTheCacheBound) {
  test::ScratchDir dir;
  dir.mkdir("t");
  auto bound_root = dirs::bind_restore_root(dir / "t", fs::confined_fs::Create::no);
  ASSERT_TRUE(bound_root.ok()) << bound_root.error().to_string();
  // Copied now because bound_root is moved from two lines further down.
  const std::filesystem::path canonical_root = bound_root->path();
  std::vector<fs::BoundDirectory> bound;
  bound.push_back(std::move(bound_root).value());
  // The last argument limits how many folder handles stay open; with 3, a chain of 40 forces
  // handles to be dropped and opened again.
  RestoreTargetRoots roots({dir / "t"}, std::move(bound), 3);

  std::vector<std::string> texts;
  std::string chain;
  for (int level = 0; level < 40; ++level) {
    // The chain grows as l0, l0/l1, l0/l1/l2, so texts[n] is the folder ending in l followed by n,
    // and each parent precedes its children.
    chain += util::fmt("{}l{}", level == 0 ? "" : "/", level);
    texts.push_back((dir / "t").string() + "/" + chain);
  }
  texts.push_back(texts.back());  // a duplicate is created once
  // The views point into the strings of texts, so texts must not grow or change from here on while
  // they are used.
  std::vector<std::string_view> folders(texts.begin(), texts.end());
  auto made = run_directory_pass(folders, roots, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // This overload returns the count itself: 41 entries with one duplicate make 40.
  EXPECT_EQ(*made, 40u);
  EXPECT_LE(roots.open_folder_count(), 3u);
  EXPECT_EQ(std::filesystem::status(texts[39]).permissions(), std::filesystem::perms::owner_all);

  auto parent = target_roots::open_validated_parent(roots, std::filesystem::path(texts[39]) / "file.txt");
  ASSERT_TRUE(parent.ok()) << parent.error().to_string();
  EXPECT_EQ((*parent)->path(), canonical_root / chain);
  EXPECT_EQ(platform::stat_fd((*parent)->fd())->ino, platform::stat_path(texts[39])->ino);

  // texts[2] is t/l0/l1/l2. The rename carries l3 to l39 away with it and leaves an empty folder
  // in its place, so a request for texts[10], eight levels further down, must fail and name
  // texts[2].
  std::filesystem::rename(texts[2], dir / "moved");
  std::filesystem::create_directory(texts[2]);
  auto below_swap = target_roots::create_folder(roots, std::string_view(texts[10]));
  ASSERT_FALSE(below_swap.ok());
  EXPECT_EQ(below_swap.error().to_string(), "restore directory identity changed during validation: " + texts[2]);
}

}  // namespace
}  // namespace qs::restore_target

namespace qs::restore_target {
namespace {

// A folder moved away takes the handles kept of it and of everything below it along: the check
// looks from the root down and names the highest folder out of place.
TEST(FolderPlaces, TheHighestFolderOutOfPlaceIsNamed) {
  struct Case {
    // The changes are captureless lambdas, which convert to plain function pointers; each
    // therefore gets its scratch directory as an argument.
    const char* what;
    void (*change)(const test::ScratchDir& dir);
    const char* named;  // below the root; "" when in place
  } cases[] = {
      {"untouched", [](const test::ScratchDir&) {}, ""},
      {"moved out", [](const test::ScratchDir& d) { std::filesystem::rename(d / "t/a", d / "out"); }, "a"},
      {"renamed within",
       [](const test::ScratchDir& d) { std::filesystem::rename(d / "t/a/b", d / "t/a/b2"); }, "a/b"},
      {"replaced by a link",
       [](const test::ScratchDir& d) {
         std::filesystem::rename(d / "t/a/b", d / "out");
         // The link leads to the very folder that was moved, so following the path would still
         // reach the same inodes. Only a look at the link itself reveals the change.
         std::filesystem::create_directory_symlink(d / "out", d / "t/a/b");
       },
       "a/b"},
      {"replaced by a folder",
       [](const test::ScratchDir& d) {
         std::filesystem::rename(d / "t/a", d / "out");
         // The same names exist again at every level, so the paths resolve as before and only the
         // identities differ; a is the highest of them.
         std::filesystem::create_directories(d / "t/a/b/c");
       },
       "a"},
      {"replaced by a file",
       [](const test::ScratchDir& d) {
         std::filesystem::rename(d / "t/a/b/c", d / "out");
         d.write("t/a/b/c", "a file");
       },
       "a/b/c"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    auto roots = target_roots::open_target_roots({dir / "t"});
    ASSERT_TRUE(roots.ok()) << roots.error().to_string();
    const std::string root = (*roots)->paths().front().string();
    for (const char* folder : {"a", "a/b", "a/b/c", "a/d"})
      ASSERT_TRUE(target_roots::create_folder(**roots, std::string_view(root + "/" + folder)).ok()) << folder;
    // A file's folder, as its staging keeps it.
    ASSERT_TRUE(target_roots::open_validated_parent(**roots, root + "/a/b/c/f.txt").ok());
    // The check found the folders above a neighbour in place before the change: that does not
    // hide a change to them.
    FolderPlaceCheck check(**roots);
    // a/d and a/b/c have the folder a in common, so this first answer already covers a part of the
    // path asked about after the change.
    auto before = check.misplaced(root + "/a/d");
    ASSERT_TRUE(before.ok() && !*before) << c.what;
    c.change(dir);
    auto found = check.misplaced(root + "/a/b/c");
    ASSERT_TRUE(found.ok()) << c.what << ": " << found.error().to_string();
    // No value means everything is in place; value_or turns that into the root, which is what the
    // untouched case expects.
    EXPECT_EQ(found->value_or(root), std::string(c.named).empty() ? root : root + "/" + c.named) << c.what;
    // The neighbour is answered alike now.
    const bool a_out = std::string(c.named) == "a";
    auto neighbour = check.misplaced(root + "/a/d");
    ASSERT_TRUE(neighbour.ok()) << c.what;
    // The neighbour a/d is affected only when a itself is out of place; a change at a/b or a/b/c
    // leaves it where it was.
    EXPECT_EQ(neighbour->has_value(), a_out) << c.what;
  }
}


// A folder deeper than one look at its path reaches is walked to a folder at a time, through the
// handles the roots keep (all of them, or one) or opened for the walk, and a folder swapped down
// there is named all the same.
TEST(FolderPlaces, APathTooLongForOneLookIsWalked) {
  // Each level adds 201 bytes with its slash, so 24 levels come to 4,824 bytes, past the 4,096
  // Linux allows in one path. The swapped folder itself is thus already out of reach of a single
  // lookup.
  const std::string name(200, 'n');
  constexpr size_t k_levels = 30;  // about 6,000 bytes below the root
  constexpr size_t k_swapped = 24;
  // 64 leaves room for handles to all 30 levels, while 1 makes the walk open folders again.
  for (size_t kept : {size_t{64}, size_t{1}}) {
    for (bool swap : {false, true}) {
      test::ScratchDir dir;
      auto roots = target_roots::open_target_roots({dir / "t"}, kept);
      ASSERT_TRUE(roots.ok()) << roots.error().to_string();
      // The root is element 0, so levels[i] lies exactly i folders below it.
      std::vector<std::string> levels{(*roots)->paths().front().string()};
      for (size_t i = 0; i < k_levels; ++i) {
        levels.push_back(levels.back() + "/" + name);
        ASSERT_TRUE(target_roots::create_folder(**roots, std::string_view(levels.back())).ok()) << i;
      }
      if (swap) {
        // Through its parent's handle: the test cannot name a path that long either.
        auto parent = target_roots::open_existing_folder(**roots, std::string_view(levels[k_swapped - 1]));
        ASSERT_TRUE(parent.ok()) << parent.error().to_string();
        // Both names are relative to the handle of levels[23], which keeps each argument short.
        // The old folder lives on as "moved", so the new one gets a different inode.
        ASSERT_EQ(::renameat((*parent)->fd().get(), name.c_str(), (*parent)->fd().get(), "moved"), 0);
        ASSERT_EQ(::mkdirat((*parent)->fd().get(), name.c_str(), 0700), 0);
      }
      FolderPlaceCheck check(**roots);
      auto found = check.misplaced(levels.back());
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      EXPECT_EQ(*found, swap ? std::optional<std::string>(levels[k_swapped]) : std::nullopt)
          << kept << " kept, " << (swap ? "swapped" : "untouched");
    }
  }
}

}  // namespace
}  // namespace qs::restore_target
