/*
 * Tests the local folder backend against real folders and links in a scratch directory. They cover
 * how a root is bound when the backend is opened, how later operations notice that the root was
 * replaced, removed, linked or redirected, and how keys are kept beneath it. The small helpers
 * ahead of the tests build the full expected error texts, so a change of wording in the backend
 * fails here too. Each test makes its own scratch directory and shares no state with the others.
 */
#include "backend/local/local_backend.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace qs::backend::local {
namespace {

// The helpers that take a path expect the bound root or the offending component, which may differ
// from the path the caller originally gave.
std::string root_is_link(const std::filesystem::path& root) {
  return "Repository root " + root.native() +
         " is a link or reparse point. Refusing access outside the configured repository.";
}
std::string root_replaced(const std::filesystem::path& root) {
  return "Repository root " + root.native() +
         " was replaced by a different directory or mounted filesystem. Refusing access through "
         "the stale backend handle.";
}
std::string root_disappeared(const std::filesystem::path& root) {
  return "Repository root " + root.native() +
         " disappeared after this backend was opened. Refusing to recreate or write through a "
         "changed mount path.";
}
std::string path_is_link(const std::filesystem::path& path) {
  return "Repository path " + path.native() +
         " is a link or reparse point. Refusing access outside the repository root.";
}
std::string not_relative(std::string_view key) {
  return "Invalid repository key " + std::string(key) +
         ": keys must stay relative to the repository root.";
}

TEST(LocalBackend, TrivialOperationsAnswerWithoutTouchingStorage) {
  test::ScratchDir dir;
  dir.write("repo/config.json", "{}");
  auto backend = open_local_backend(dir / "repo");
  const RepositoryBackend& b = *backend;

  auto cas = b.compare_and_swap("config.json", test::bytes_of("{}"), test::bytes_of("x"));
  ASSERT_TRUE(cas.ok());
  EXPECT_EQ(*cas, ConditionalWriteOutcome::Unsupported);
  // The file is read directly, not through the backend, to show that the unsupported swap wrote
  // nothing even though the expected bytes matched.
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "{}");
  EXPECT_EQ(b.coordination_capabilities(), (CoordinationCapabilities{false, false}));
  EXPECT_EQ(b.storage_traits(), (StorageTraits{false, true}));
  auto discover = b.discover_account_root();
  ASSERT_FALSE(discover.ok());
  EXPECT_EQ(discover.error().text(),
            "This storage provider does not support bounded account-root discovery. Choose the "
            "exact Quorrelstone repository folder instead.");
  // put_if_absent on an existing key answers false and leaves the bytes alone.
  auto absent = b.put_if_absent("config.json", test::bytes_of("changed"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "{}");
  EXPECT_TRUE(b.delete_many({}).ok());
  // One file holding the two bytes of "{}" gives a usage of 1 and 2, which also shows that the
  // refused writes left nothing extra behind.
  EXPECT_EQ(*b.storage_usage(""), (PrefixUsage{1, 2}));
}

TEST(LocalBackend, BindsTheCanonicalRootAndItsIdentity) {
  test::ScratchDir dir;
  dir.mkdir("repo/sub");
  // The link points at the scratch directory itself, so alias/repo reaches the same folder through
  // a linked ancestor. Such a link is resolved when binding, unlike a link that is itself the
  // root.
  dir.symlink("alias", dir.path());
  // A relative spelling, an ancestor link and a trailing separator all bind the same folder.
  for (const auto& given : {dir / "repo", dir / "repo/sub/../", dir / "alias/repo"}) {
    auto backend = open_local_backend(given);
    EXPECT_EQ(backend->root(), dir / "repo") << given;
    ASSERT_NE(backend->creation_anchor(), nullptr);
    EXPECT_EQ(backend->creation_anchor()->path, dir / "repo");
    EXPECT_TRUE(backend->root_identity().has_value());
  }
  auto backend = open_local_backend(dir / "repo");
  // Neither snapshots nor a.json exists here: local_path answers for a key whose target is absent,
  // and gives no path for one that climbs out of the root.
  EXPECT_EQ(local_path(*backend, "snapshots/a.json"), dir / "repo/snapshots/a.json");
  EXPECT_EQ(local_path(*backend, ""), dir / "repo");
  EXPECT_EQ(local_path(*backend, "../x"), std::nullopt);
}

TEST(LocalBackend, ARootNotCreatedYetIsAnchoredAtItsNearestAncestor) {
  test::ScratchDir dir;
  auto backend = open_local_backend(dir / "not/yet");
  EXPECT_EQ(backend->root(), dir / "not/yet");
  ASSERT_NE(backend->creation_anchor(), nullptr);
  // The folder "not" is missing too, so the nearest existing ancestor is the scratch directory
  // itself.
  EXPECT_EQ(backend->creation_anchor()->path, dir.path());
  EXPECT_FALSE(backend->root_identity().has_value());
  // A root that does not exist yet reads as an empty repository, not as an error.
  EXPECT_FALSE(*backend->exists("config.json"));
  EXPECT_TRUE(backend->list_keys("")->empty());

  // Once the root exists, the first threads to use it record one identity between them.
  dir.write("not/yet/config.json", "{}");
  // The identity is still unset when the threads start, so their calls may compete to record it.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = backend->exists("config.json");
      if (!r.ok() || !*r) ++failures;
    });
  }
  // The threads use the backend and the counter by reference, so they must all be joined before
  // the results are checked and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(backend->root_identity().has_value());
}

TEST(LocalBackend, ARootThatIsALinkIsRefused) {
  test::ScratchDir dir;
  dir.write("real/config.json", "{}");
  dir.symlink("repo", dir / "real");
  auto backend = open_local_backend(dir / "repo");
  // The root keeps the path of the link and is not replaced by its target, and opening still
  // succeeds; the refusal comes with the first operation.
  EXPECT_EQ(backend->root(), dir / "repo");
  for (std::string_view key : {"config.json", ""}) {
    auto r = backend->read(key.empty() ? "x" : key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), root_is_link(dir / "repo"));
    auto listed = backend->list_keys(key);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().text(), root_is_link(dir / "repo"));
  }
}

// Each case binds a root, changes what lies at its path and expects both read and exists to fail
// with the message for that change. A missing root is an error here, unlike one that had not been
// created when the backend was opened.
TEST(LocalBackend, ARootChangedAfterBindingIsRefused) {
  enum class Change { replaced, removed, linked };
  struct Case {
    Change change;
    std::string (*message)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {Change::replaced, root_replaced},
      {Change::removed, root_disappeared},
      {Change::linked, root_is_link},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("repo/config.json", "original");
    auto backend = open_local_backend(dir / "repo");
    // A successful read before the change shows that the later refusal is caused by the change and
    // not by the setup.
    ASSERT_TRUE(backend->read("config.json").ok());
    // Renaming keeps the original folder alive, so a new folder at the old path cannot be given
    // the same inode number and pass for it.
    std::filesystem::rename(dir / "repo", dir / "moved");
    switch (c.change) {
      case Change::replaced: dir.write("repo/config.json", "impostor"); break;
      case Change::removed: break;
      // The link leads to the very folder that was bound, and it is still refused: being a link is
      // enough, whatever it points to.
      case Change::linked: dir.symlink("repo", dir / "moved"); break;
    }
    auto r = backend->read("config.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message(dir / "repo"));
    auto e = backend->exists("config.json");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.message(dir / "repo"));
  }
}

TEST(LocalBackend, ARootReachedThroughAChangedLinkIsRefused) {
  test::ScratchDir dir;
  dir.write("a/repo/config.json", "a");
  dir.write("b/repo/config.json", "b");
  dir.symlink("via", dir / "a");
  auto backend = open_local_backend(dir / "via/repo");
  // The link was resolved on opening, so the checks below follow a/repo and no longer depend on
  // "via".
  EXPECT_EQ(backend->root(), dir / "a/repo");
  // Moving the bound folder away and putting another one at its path is a replacement.
  std::filesystem::rename(dir / "a", dir / "a-old");
  std::filesystem::rename(dir / "b", dir / "a");
  auto r = backend->read("config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), root_replaced(dir / "a/repo"));

  // A link put in place of a folder above the root makes the root resolve elsewhere.
  std::filesystem::rename(dir / "a", dir / "b");
  // Now a/repo is reached through the link "a" and resolves to b/repo. The last component is still
  // a real folder, so the message reports a changed resolution and not a root that is a link.
  dir.symlink("a", dir / "b");
  auto moved = backend->read("config.json");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(), "Repository root " + (dir / "a/repo").native() +
                                      " now resolves to " + (dir / "b/repo").native() +
                                      ". Refusing access through a changed link or mount path.");
}

TEST(LocalBackend, KeysResolveOnlyBeneathTheRoot) {
  test::ScratchDir dir;
  dir.write("repo/snapshots/a.json", "a");
  dir.write("outside/secret.json", "s");
  dir.symlink("repo/linked", dir / "outside");
  dir.symlink("repo/snapshots/link.json", dir / "outside/secret.json");
  auto backend = open_local_backend(dir / "repo");
  const auto root = dir / "repo";

  // An empty error text marks a key that must resolve; otherwise path is unused and the whole
  // message has to match.
  struct Case {
    std::string key;
    std::string error;  // empty: resolves to `path`
    std::filesystem::path path;
  };
  // The accepted keys show that repeated, trailing and backslash separators are normalised and
  // that the target need not exist. The refused ones cover dot components in either separator
  // style, absolute paths and a drive prefix. For links, the message names the component that is
  // the link, so linked/secret.json reports "linked" and not the full key.
  const Case cases[] = {
      {"snapshots/a.json", "", root / "snapshots/a.json"},
      {"snapshots//a.json", "", root / "snapshots/a.json"},
      {"snapshots\\a.json", "", root / "snapshots/a.json"},
      {"snapshots/", "", root / "snapshots"},
      {"missing/deeper/x", "", root / "missing/deeper/x"},
      {"..", not_relative(".."), {}},
      {"a/../b", not_relative("a/../b"), {}},
      {"a\\..\\b", not_relative("a\\..\\b"), {}},
      {"./a", not_relative("./a"), {}},
      {"a/.", not_relative("a/."), {}},
      {"/etc/passwd", not_relative("/etc/passwd"), {}},
      {"\\a", not_relative("\\a"), {}},
      {"C:x", not_relative("C:x"), {}},
      {"linked/secret.json", path_is_link(root / "linked"), {}},
      {"linked", path_is_link(root / "linked"), {}},
      {"snapshots/link.json", path_is_link(root / "snapshots/link.json"), {}},
  };
  for (const auto& c : cases) {
    auto r = resolve_repository_key(*backend, c.key);
    if (c.error.empty()) {
      // This has to be an assertion that stops the test, because the next line takes the value out
      // of the result.
      ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.path) << c.key;
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().text(), c.error) << c.key;
    }
  }
  // Reads through a link are refused before anything behind it is opened.
  auto secret = backend->read("linked/secret.json");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().text(), path_is_link(root / "linked"));

  // A missing folder resolves, but its parent cannot be opened without creating it.
  auto parent = resolve_key_parent(*backend, "missing/deeper/x");
  ASSERT_FALSE(parent.ok());
  EXPECT_TRUE(parent.error().is_io_not_found());
}

}  // namespace
}  // namespace qs::backend::local
