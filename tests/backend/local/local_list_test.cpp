/*
 * Checks how the local backend walks a repository folder on disk and turns what it finds into
 * keys, sizes, counts and totals. The tests build a scratch tree first, open a backend on its
 * "repo" folder, and then put the same tree to several listing calls, which have to agree with one
 * another. The second half covers refusal: one link, special file or unreadable folder below the
 * prefix makes the whole call fail, so a caller gets no shortened list. Error texts are mostly
 * compared in full, so rewording a message breaks these tests.
 */
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "backend/local/local_backend.h"
#include "support/scratch_dir.h"

namespace qs::backend::local {
namespace {

using platform::FaultOp;
using platform::FaultPlan;
using platform::ScopedFault;
using Keys = std::vector<std::string>;

// Text expected when the walk itself meets a bad entry. A prefix that runs through a link gets a
// different text, because it is refused before the walk starts. FIFOs share this wording.
std::string entry_is_link(const std::filesystem::path& path) {
  return "Repository entry " + path.native() +
         " is a link or reparse point. Refusing a listing that could escape the repository.";
}

// Accepts each key, so a count of 0 or a "no" from any_matching can only mean that nothing was
// listed.
bool any(std::string_view) { return true; }

TEST(LocalListings, AMissingPrefixIsAnEmptyArea) {
  test::ScratchDir dir;
  dir.write("repo/config.json", "{}");
  auto backend = open_local_backend(dir / "repo");
  // The first prefix lacks just its last folder, the second lacks the parent as well; both have to
  // read as empty instead of as a not-found error.
  for (const char* prefix : {"snapshots/", "missing/deeper/"}) {
    EXPECT_EQ(*backend->list_keys(prefix), Keys{}) << prefix;
    EXPECT_TRUE(backend->list_with_sizes(prefix)->empty()) << prefix;
    EXPECT_EQ(*backend->count_matching(prefix, any), 0u) << prefix;
    EXPECT_FALSE(*backend->any_matching(prefix, any)) << prefix;
    EXPECT_EQ(*backend->prefix_usage(prefix), (PrefixUsage{0, 0})) << prefix;
  }
}

TEST(LocalListings, ListsEveryObjectSortedByBytesWithKeysFromTheRoot) {
  test::ScratchDir dir;
  dir.write("repo/config.json", "{}");
  dir.write("repo/keys.json", "[1]");
  dir.write("repo/snapshots/a.json", "aaaa");
  dir.write("repo/snapshots/B.json", "b");
  dir.write("repo/snapshots/.tmp-x/c.json", "cc");  // folders with skipped names are walked
  dir.write("repo/snapshots/deep/er/d.json", "");
  // As files these four names are left out of listings, counts and totals. The folder ".tmp-x"
  // above shows that the rule does not prune folders.
  for (const char* skipped : {".tmp-4711-3", ".tmp-create-4711-4", "._b.json", ".DS_Store"}) {
    dir.write(std::string("repo/snapshots/") + skipped, "skip");
  }
  // The skip rule is case-sensitive: this name and the next differ from skipped ones by case alone
  // and are listed as ordinary objects.
  dir.write("repo/snapshots/.ds_store", "x");
  dir.write("repo/snapshots/.TMP-x", "x");
  dir.write("repo/snapshots/caf\xFF.json", "x");  // not valid UTF-8
  // Folders have no key of their own, so an empty one must leave no trace in the listing of the
  // whole repository.
  dir.mkdir("repo/empty-folder");
  auto backend = open_local_backend(dir / "repo");

  // Plain byte order: "." sorts before letters and "B" (0x42) before "a" (0x61). The invalid byte
  // 0xFF comes back as the three bytes of U+FFFD, so that key no longer equals the name on disk.
  const Keys snapshots = {
      "snapshots/.TMP-x",         "snapshots/.ds_store",          "snapshots/.tmp-x/c.json",
      "snapshots/B.json",         "snapshots/a.json",             "snapshots/caf\xEF\xBF\xBD.json",
      "snapshots/deep/er/d.json",
  };
  EXPECT_EQ(*backend->list_keys("snapshots/"), snapshots);
  // The trailing slash is optional for a folder prefix.
  EXPECT_EQ(*backend->list_keys("snapshots"), snapshots);
  // Both root files sort before "snapshots/", so appending keeps the expected list in order.
  Keys everything = {"config.json", "keys.json"};
  everything.insert(everything.end(), snapshots.begin(), snapshots.end());
  EXPECT_EQ(*backend->list_keys(""), everything);

  auto sized = backend->list_with_sizes("snapshots/");
  ASSERT_TRUE(sized.ok());
  ASSERT_EQ(sized->size(), snapshots.size());
  EXPECT_EQ((*sized)[2], (ListedObject{"snapshots/.tmp-x/c.json", 2}));
  EXPECT_EQ((*sized)[4], (ListedObject{"snapshots/a.json", 4}));
  // Seven objects, and 1 + 1 + 2 + 1 + 4 + 1 + 0 = 10 bytes in listing order; the empty d.json
  // counts as an object.
  EXPECT_EQ(*backend->prefix_usage("snapshots/"), (PrefixUsage{7, 10}));

  auto is_json = [](std::string_view key) { return key.ends_with(".json"); };
  // Two of the seven keys, ".TMP-x" and ".ds_store", do not end in ".json"; the count from the
  // root adds config.json and keys.json.
  EXPECT_EQ(*backend->count_matching("snapshots/", is_json), 5u);
  EXPECT_EQ(*backend->count_matching("", is_json), 7u);
  EXPECT_TRUE(*backend->any_matching("", [](std::string_view k) { return k == "snapshots/a.json"; }));
  // The predicate sees whole keys from the root, so "snapshots/.tmp-x/c.json" does not start with
  // ".tmp".
  EXPECT_FALSE(*backend->any_matching("", [](std::string_view k) { return k.starts_with(".tmp"); }));

  // A prefix that names a file lists exactly that file.
  EXPECT_EQ(*backend->list_keys("snapshots/a.json"), Keys{"snapshots/a.json"});
  // Naming a skipped file directly does not bring it back, although it exists.
  EXPECT_EQ(*backend->list_keys("snapshots/.tmp-4711-3"), Keys{});
}

// The predicate counts its own calls and says yes on the third. With 20 files present, a count of
// 3 proves that no further key was offered after that.
TEST(LocalListings, AnyMatchingStopsAtTheFirstYes) {
  test::ScratchDir dir;
  for (int i = 0; i < 20; ++i) dir.write("repo/x/" + std::to_string(i), "");
  auto backend = open_local_backend(dir / "repo");
  int asked = 0;
  auto r = backend->any_matching("x/", [&](std::string_view) { return ++asked == 3; });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(asked, 3);
}

TEST(LocalListings, LinksAndSpecialFilesFailTheWholeListing) {
  struct Case {
    const char* name;
    void (*plant)(const test::ScratchDir&);
    const char* entry;  // the path the refusal names, below the scratch folder
  };
  // Where a link points makes no difference: outside, inside and nowhere are refused alike. The
  // last case shows that a skipped name does not hide a link, since a regular file called
  // ".tmp-1-1" would just be left out.
  const Case cases[] = {
      {"link to a folder outside",
       [](const test::ScratchDir& d) { d.symlink("repo/packs/ab/out", d / "outside"); },
       "repo/packs/ab/out"},
      {"link to a file inside",
       [](const test::ScratchDir& d) { d.symlink("repo/packs/ab/l.pack", d / "repo/packs/ab/p.pack"); },
       "repo/packs/ab/l.pack"},
      {"dangling link", [](const test::ScratchDir& d) { d.symlink("repo/packs/zz", "nowhere"); },
       "repo/packs/zz"},
      {"FIFO", [](const test::ScratchDir& d) { d.fifo("repo/packs/ab/fifo"); },
       "repo/packs/ab/fifo"},
      {"temporary-looking link",
       [](const test::ScratchDir& d) { d.symlink("repo/packs/.tmp-1-1", d / "outside"); },
       "repo/packs/.tmp-1-1"},
  };
  // Each case gets a new tree, because an entry planted earlier would make the later listings fail
  // as well.
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("outside/secret", "s");
    dir.write("repo/packs/ab/p.pack", "p");
    c.plant(dir);
    auto backend = open_local_backend(dir / "repo");
    const std::string expected = entry_is_link(dir / c.entry);
    auto keys = backend->list_keys("packs/");
    ASSERT_FALSE(keys.ok()) << c.name;
    EXPECT_EQ(keys.error().text(), expected) << c.name;
    // Starting from the root, the walk has to reach the same entry and report it in the same words
    // as a walk from "packs".
    EXPECT_EQ(backend->list_with_sizes("").error().text(), expected) << c.name;
    EXPECT_EQ(backend->count_matching("packs", any).error().text(), expected) << c.name;
    EXPECT_EQ(backend->prefix_usage("packs").error().text(), expected) << c.name;
  }
}

// Here the prefix itself is the link, so the call fails while the path is being resolved, with the
// access message instead of the listing one.
TEST(LocalListings, APrefixThroughALinkIsRefusedByResolution) {
  test::ScratchDir dir;
  dir.write("outside/a.json", "");
  dir.mkdir("repo");
  dir.symlink("repo/snapshots", dir / "outside");
  auto backend = open_local_backend(dir / "repo");
  auto r = backend->list_keys("snapshots/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Repository path " + (dir / "repo/snapshots").native() +
                                  " is a link or reparse point. Refusing access outside the "
                                  "repository root.");
}

TEST(LocalListings, AFolderThatCannotBeReadFailsTheWholeListing) {
  test::ScratchDir dir;
  dir.write("repo/snapshots/sub/a.json", "");
  auto backend = open_local_backend(dir / "repo");
  // The second directory read is the one of "sub".
  ScopedFault fault(FaultPlan{FaultOp::read, 2, EACCES, 1, nullptr});
  // The fault is armed after the backend was opened, so reads made by opening do not count.
  // "snapshots" itself is read without trouble, and even so nothing found there is returned.
  auto r = backend->list_keys("snapshots/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Could not completely list repository prefix \"snapshots/\": IO "
                              "error for operation on " +
                                  (dir / "repo/snapshots/sub").native() +
                                  ": Permission denied (os error 13). No partial listing was "
                                  "accepted.");
}

TEST(LocalListings, AnUnreadableFolderWithoutFaultInjection) {
  // Root may read a folder whatever its mode bits say, so the listing would succeed and the test
  // would fail for no reason.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  test::ScratchDir dir;
  dir.write("repo/index/locked/a.json", "");
  std::filesystem::permissions(dir / "repo/index/locked", std::filesystem::perms::none);
  auto backend = open_local_backend(dir / "repo");
  auto r = backend->list_keys("");
  ASSERT_FALSE(r.ok());
  // Just the start is compared; the empty quotes are the prefix exactly as the caller gave it.
  EXPECT_TRUE(r.error().text().starts_with("Could not completely list repository prefix \"\": "))
      << r.error().text();
}

}  // namespace
}  // namespace qs::backend::local
