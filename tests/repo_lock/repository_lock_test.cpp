/*
 * Exercises how a repository lock picks the place it is held and how its guard gives it back. The
 * tests build a target from a backend and a callback that supplies the lineage identity, acquire
 * through it, then look at what appeared on disk or in the backend. A local backend is locked
 * inside its own folder; a backend without one gets markers in storage or a lock in the
 * application data folder named by the lineage. The shared fixture points that data folder into a
 * scratch directory and counts calls of the callback, so a test can also show that a road was not
 * taken.
 */
#include "repo_lock/repository_lock.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/local/local_backend.h"
#include "repo_lock/lock_test_support.h"
#include "support/memory_backend.h"
#include "support/scratch_dir.h"

namespace qs::repo_lock {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

const std::string k_lineage = "0123456789abcdef0123456789abcdef";

// Lists folders as well as files, relative to `dir`. A missing `dir` gives the same empty list as
// an empty one, so tests that must tell them apart also call `fs::exists`. Sorting is needed
// because directory iteration has no specified order.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct DispatchFixture : ::testing::Test {
  test::ScratchDir dir;
  test::WarningLog warnings;
  // Must stay declared after `dir`, whose path it uses while being initialised. The folder itself
  // is not created here, so its later existence shows that a lock was placed in it.
  ScopedEnv app_data{"QUORRELSTONE_APP_DATA_DIR", (dir / "app-data").string()};
  int lineage_asked = 0;

  RepositoryLockTarget target(std::shared_ptr<const backend::RepositoryBackend> backend) {
    store::RepositoryStore store;
    store.backend = std::move(backend);
    // The callback captures `this` to count its calls, so a target must not outlive the fixture
    // that made it.
    return RepositoryLockTarget{store, [this]() -> engine_error::Result<std::string> {
                                  ++lineage_asked;
                                  return k_lineage;
                                }};
  }
  engine_error::Result<RepositoryLockGuard> acquire(const RepositoryLockTarget& t, LockMode mode) {
    return acquire_repository_lock(t, mode, "restore", warnings.settings(std::chrono::hours(1)));
  }
};

TEST_F(DispatchFixture, ALocalRepositoryIsLockedInItsOwnFolderWhateverElseItOffers) {
  const fs::path repo = dir.mkdir("repo");
  auto t = target(backend::local::open_local_backend(repo));
  {
    auto guard = acquire(t, LockMode::exclusive);
    ASSERT_TRUE(guard.ok()) << guard.error().to_string();
    ASSERT_TRUE(guard->local().has_value());
    EXPECT_FALSE(guard->remote().has_value());
    EXPECT_EQ(guard->local()->claim_folder(), repo / "locks" / "exclusive.claim");
    // Even a shared request is refused while the exclusive claim is held, and the error names the
    // holder's operation and host.
    auto second = acquire(t, LockMode::shared);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().to_string().find("(restore on " + test::this_host() + ")"), std::string::npos);
  }
  // Dropping the guard released everything; nothing went to the application data folder.
  EXPECT_EQ(tree(repo), std::vector<std::string>{"locks"});
  // Together with the zero count below, this shows that the lineage road was not even started for
  // a local backend.
  EXPECT_FALSE(fs::exists(dir / "app-data"));
  EXPECT_EQ(lineage_asked, 0);
}

TEST_F(DispatchFixture, ARepositoryFolderThatFailsItsCheckIsNeverLockedElsewhere) {
  const fs::path repo = dir.mkdir("repo");
  auto t = target(backend::local::open_local_backend(repo));
  // The backend was opened while the original folder stood at this path. Swapping the folder
  // between opening and locking leaves the path valid but pointing at a different directory, which
  // the lock must notice.
  fs::rename(repo, dir / "moved");
  fs::create_directory(repo);  // another folder now stands at the path
  auto guard = acquire(t, LockMode::exclusive);
  ASSERT_FALSE(guard.ok());
  EXPECT_TRUE(guard.error().to_string().starts_with("Quorrelstone could not lock the backup location " +
                                                    repo.native() + " because its folder could not be verified: "))
      << guard.error().to_string();
  // Neither the impostor folder nor the moved original may receive a claim, and the refusal must
  // not fall back to the application data folder either.
  EXPECT_TRUE(tree(repo).empty());
  EXPECT_TRUE(tree(dir / "moved").empty());
  EXPECT_FALSE(fs::exists(dir / "app-data"));
  EXPECT_EQ(lineage_asked, 0);
}

TEST_F(DispatchFixture, StorageWithoutLocalFoldersTakesMarkersOrTheLineageLock) {
  struct Case {
    backend::CoordinationCapabilities caps;
    bool remote;
  };
  // Markers in storage need both capabilities. With just one of them, as in {true, false}, the
  // lock falls back to the lineage folder exactly as with none.
  const Case cases[] = {{{true, true}, true}, {{true, false}, false}, {{false, true}, false}, {{false, false}, false}};
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so the count has to restart for each case.
    lineage_asked = 0;
    auto backend = std::make_shared<test::MemoryBackend>(c.caps);
    auto t = target(backend);
    {
      auto guard = acquire(t, LockMode::writer);
      ASSERT_TRUE(guard.ok()) << guard.error().to_string();
      EXPECT_EQ(guard->remote().has_value(), c.remote);
      EXPECT_EQ(guard->local().has_value(), !c.remote);
      EXPECT_EQ(lineage_asked, c.remote ? 0 : 1);
      if (!c.remote) {
        EXPECT_EQ(guard->local()->claim_folder(),
                  dir / "app-data" / "repository-coordination" / k_lineage / "locks" / "writer.claim");
        // With the fallback, coordination stays on this machine and nothing is written to the
        // repository's storage.
        EXPECT_EQ(backend->size(), 0u);
        // A second task on this computer with the same application data folder is excluded.
        EXPECT_FALSE(acquire_lineage_lock(k_lineage, LockMode::exclusive, "backup").ok());
      } else {
        EXPECT_TRUE(backend->get("locks/writer.lock").has_value());
      }
    }
    // The guard's scope has ended, so its claim must be gone. For the three fallback cases the
    // path is the same, and a leftover from one would also disturb the next.
    if (!c.remote) {
      EXPECT_TRUE(tree(dir / "app-data" / "repository-coordination" / k_lineage / "locks").empty());
    }
  }
}

TEST_F(DispatchFixture, LineageIdentitiesMustBeCanonicalBeforeAnythingIsCreated) {
  const std::string refused = "Repository lineage is not a canonical 32-character lowercase hexadecimal identity.";
  // One defect each: uppercase letters, 31 characters, 33 characters, a final letter outside the
  // hexadecimal digits, and no characters at all. Both the lock and the path function must refuse
  // them with the same text.
  for (std::string identity : {std::string("0123456789ABCDEF0123456789abcdef"), k_lineage.substr(1), k_lineage + "0",
                               std::string("0123456789abcdef0123456789abcdeg"), std::string("")}) {
    auto guard = acquire_lineage_lock(identity, LockMode::shared, "restore");
    ASSERT_FALSE(guard.ok()) << identity;
    EXPECT_EQ(guard.error().to_string(), refused);
    auto path = lineage_lock_path(identity);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().to_string(), refused);
  }
  EXPECT_FALSE(fs::exists(dir / "app-data"));
  EXPECT_EQ(lineage_lock_path(k_lineage).value(), dir / "app-data" / "repository-coordination" / k_lineage);
}

TEST_F(DispatchFixture, TheLineageRoadPassesItsSourcesErrorsOnUnchanged) {
  store::RepositoryStore store;
  store.backend =
      std::make_shared<test::MemoryBackend>(backend::CoordinationCapabilities{false, false});
  const std::string missing =
      "This repository predates immutable lineage identities. Refresh its recovery kit before using a remote "
      "provider that requires machine-local coordination.";
  // The callback fails here, and its message must reach the caller with no prefix or rewording.
  RepositoryLockTarget t{store, [&]() -> engine_error::Result<std::string> {
                           return engine_error::EngineError::message(missing);
                         }};
  auto guard = acquire(t, LockMode::shared);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().to_string(), missing);
  {
    // All three variables are overridden, since one that still named a folder could give the lock
    // a place to go. The inner scope puts the fixture's setting back before the final check.
    ScopedEnv no_app_data("QUORRELSTONE_APP_DATA_DIR", std::nullopt);
    ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto no_folder = acquire_lineage_lock(k_lineage, LockMode::shared, "restore");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().to_string(), "no app data dir");
  }
  EXPECT_FALSE(fs::exists(dir / "app-data"));
}

TEST_F(DispatchFixture, AGuardMovedOrReassignedReleasesExactlyOnce) {
  const fs::path repo = dir.mkdir("repo");
  auto t = target(backend::local::open_local_backend(repo));
  auto first = acquire(t, LockMode::exclusive);
  ASSERT_TRUE(first.ok());
  // The guard inside `first` has been moved from, yet the refusal on the next line shows that the
  // lock is still held through `held`.
  RepositoryLockGuard held = std::move(first).value();
  EXPECT_FALSE(acquire(t, LockMode::shared).ok());
  held = RepositoryLockGuard();  // releases the exclusive lock
  auto shared = acquire(t, LockMode::shared);
  ASSERT_TRUE(shared.ok()) << shared.error().to_string();
  // `held` is empty at this point, so the assignment only takes over the shared lock. The single
  // entry found next belongs to that lock, which shows that the exclusive claim is gone and the
  // shared one survived the move.
  held = std::move(shared).value();
  EXPECT_EQ(tree(repo / "locks").size(), 1u);
  held.release_repository_lock();
  EXPECT_TRUE(tree(repo / "locks").empty());
}

}  // namespace
}  // namespace qs::repo_lock
