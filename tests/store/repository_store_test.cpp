/*
 * Tests the repository store functions, which check and join a prefix and key, then hand the work
 * to a backend. Most tests run on a scratch folder through LocalStore; those that need a backend
 * without local files, or a look at its raw contents, use an in-memory one. Optional parts of the
 * store change what a call does: keys make artifacts sealed, a read-only store refuses writes, and
 * an operation control can hold a write back. Expected error texts are mostly compared whole, so
 * their wording is part of what is tested.
 */
#include "store/repo_store/repository_store.h"

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/local/local_backend.h"
#include "crypto/key_set.h"
#include "crypto/sealed_file.h"
#include "platform/platform.h"
#include "support/memory_backend.h"
#include "support/scratch_dir.h"
#include "support/test_keys.h"

namespace qs {
namespace {

using test::bytes_of;

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::shared_ptr<const crypto::UnlockedKeySet> test_keys() { return test::fixed_key_set(7); }

// A store over a fresh folder, with no prefix, keys or control until a test sets them. Members are
// destroyed in reverse order, so the store lets go of its backend before the folder object goes;
// keep dir first.
struct LocalStore {
  test::ScratchDir dir;
  store::RepositoryStore store;
  LocalStore() { store.backend = backend::local::open_local_backend(dir.path()); }
};

TEST(RepositoryStore, JoinsPrefixAndKey) {
  struct Case { std::string prefix, key, joined; };
  // Trailing slashes of the prefix collapse into a single separator, so "a//" and "x/y" give
  // "a/x/y". An empty prefix adds no separator, which would otherwise make the key start with a
  // slash. An empty key keeps the slash, giving "a/".
  const Case cases[] = {{"a", "x", "a/x"}, {"a/", "x", "a/x"}, {"", "x", "x"}, {"a", "", "a/"}, {"a//", "x/y", "a/x/y"}};
  for (const auto& c : cases) {
    store::RepositoryStore store;
    store.prefix = c.prefix;
    EXPECT_EQ(store::repo_store::join_prefix_and_key(store, c.key), c.joined)
        << c.prefix << " + " << c.key;
  }
}

TEST(RepositoryStore, ValidatesThePrefixBeforeTheKey) {
  LocalStore s;
  s.dir.write("x", "1");
  // The key is valid and its object exists, so only the prefix can cause this refusal.
  s.store.prefix = "../up";
  auto r = store::repo_store::read_object(s.store, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid repository backend prefix \"../up\": keys must contain only normal forward-slash components "
            "beneath the configured repository root.");
  s.store.prefix = "";
  auto bad_key = store::repo_store::read_object(s.store, "/x");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_NE(bad_key.error().to_string().find("repository-relative key"), std::string::npos);
  // This call returns an optional, so a refused key shows up as no value and carries no message.
  EXPECT_FALSE(store::repo_store::local_path_for_key(s.store, "a//b").has_value());
  EXPECT_EQ(store::repo_store::local_path_for_key(s.store, "x"), s.store.backend->local_path("x"));
}

TEST(RepositoryStore, ArtifactKindFollowsTheKey) {
  struct Case { std::string key; crypto::ArtifactKind kind; };
  // A folder counts only with its slash: "snapshot" and "metadata/snapshots" both fall through to
  // report, the kind given to whatever matches no known folder.
  const Case cases[] = {
      {"snapshots/x.json", crypto::ArtifactKind::snapshot},
      {"metadata/snapshots/x.json", crypto::ArtifactKind::snapshot},
      {"metadata/image-manifests/x.json", crypto::ArtifactKind::image_manifest},
      {"snapshot", crypto::ArtifactKind::report},
      {"metadata/snapshots", crypto::ArtifactKind::report},
      {"index/x.json", crypto::ArtifactKind::report},
      {"", crypto::ArtifactKind::report},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::repo_store::artifact_kind_for_key(c.key), c.kind) << c.key;
}

TEST(RepositoryStore, ObjectSizeOnLocalAndListingBackends) {
  LocalStore s;
  s.dir.write("snapshots/a.json", "12345");
  EXPECT_EQ(store::repo_store::object_size(s.store, "snapshots/a.json").value(), 5u);
  auto missing = store::repo_store::object_size(s.store, "snapshots/b.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());

  auto memory = std::make_shared<test::MemoryBackend>();
  // This key starts with the one asked for at the end of the test, so a listing by that prefix can
  // turn it up. The size must come from an exact match; otherwise the absent object would be
  // reported as 3 bytes long.
  memory->set("snapshots/a.json.longer", "123");
  memory->set("snapshots/c.json", "1234567");
  store::RepositoryStore remote;
  remote.backend = memory;
  EXPECT_EQ(store::repo_store::object_size(remote, "snapshots/c.json").value(), 7u);
  auto absent = store::repo_store::object_size(remote, "snapshots/a.json");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().to_string(), "object not found: snapshots/a.json");
}

TEST(RepositoryStore, ArtifactLimitsCountTheSealedOverhead) {
  // The limit is on the content, not on the stored bytes. Without keys the two are equal; with
  // keys a stored artifact is 45 bytes longer, so 100 bytes of content take 145 and must still
  // pass a limit of 100.
  const uint64_t limit = 100;
  {
    LocalStore s;
    s.dir.write("snapshots/at.meta.json", std::string(limit, 'a'));
    s.dir.write("snapshots/over.meta.json", std::string(limit + 1, 'a'));
    EXPECT_EQ(
        store::repo_store::read_artifact_within_limit(s.store, "snapshots/at.meta.json", limit)
            .value()
            .size(),
        limit);
    auto over =
        store::repo_store::read_artifact_within_limit(s.store, "snapshots/over.meta.json", limit);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "repository artifact snapshots/over.meta.json exceeds its 100-byte limit");
  }
  {
    LocalStore s;
    s.store.keys = test_keys();
    ASSERT_TRUE(store::repo_store::put_artifact(s.store, "snapshots/at.meta.json",
                                                crypto::ArtifactKind::snapshot,
                                                bytes_of(std::string(limit, 'a')))
                    .ok());
    // Writing applies no limit, so the oversized artifact is stored without complaint and only the
    // limited read refuses it.
    ASSERT_TRUE(store::repo_store::put_artifact(s.store, "snapshots/over.meta.json",
                                                crypto::ArtifactKind::snapshot,
                                                bytes_of(std::string(limit + 1, 'a')))
                    .ok());
    EXPECT_EQ(store::repo_store::object_size(s.store, "snapshots/at.meta.json").value(),
              limit + 45);
    EXPECT_EQ(
        store::repo_store::read_artifact_within_limit(s.store, "snapshots/at.meta.json", limit)
            .value()
            .size(),
        limit);
    EXPECT_FALSE(
        store::repo_store::read_artifact_within_limit(s.store, "snapshots/over.meta.json", limit)
            .ok());
    // With keys set, the 45 bytes of overhead are added to the limit. UINT64_MAX + 45 would wrap
    // round to 44, so the sum has to be refused rather than used.
    auto overflow = store::repo_store::read_artifact_within_limit(s.store, "snapshots/at.meta.json",
                                                                  UINT64_MAX);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().to_string(), "artifact size limit overflowed for snapshots/at.meta.json");
  }
}

TEST(RepositoryStore, ArtifactsAreSealedWithTheLabelOfTheirKind) {
  LocalStore s;
  auto keys = test_keys();
  s.store.keys = keys;
  ASSERT_TRUE(store::repo_store::put_artifact(s.store, "restore-reports/r.json",
                                              crypto::ArtifactKind::report, bytes_of("hello"))
                  .ok());
  // read_object does no unsealing, so it shows the bytes as stored: 5 of content plus 45 of
  // overhead.
  auto stored = store::repo_store::read_object(s.store, "restore-reports/r.json").value();
  EXPECT_EQ(stored.size(), 5u + 45u);
  EXPECT_EQ(text_of(store::repo_store::read_artifact(s.store, "restore-reports/r.json",
                                                     crypto::ArtifactKind::report)
                        .value()),
            "hello");
  // Same key set and same stored bytes; only the kind differs. The kind is bound into the seal, so
  // an artifact cannot be read back as another kind.
  auto wrong = store::repo_store::read_artifact(s.store, "restore-reports/r.json",
                                                crypto::ArtifactKind::snapshot);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "aead decrypt failed (wrong key, tampered, or wrong aad)");

  // Shares the backend but has no keys, so artifacts are read as they are stored and the 5-byte
  // limit is met exactly, with no overhead allowed for.
  store::RepositoryStore plain;
  plain.backend = s.store.backend;
  ASSERT_TRUE(
      store::repo_store::put_object(plain, "snapshots/g.meta.json", bytes_of("small")).ok());
  EXPECT_EQ(
      text_of(
          store::repo_store::read_artifact_within_limit(plain, "snapshots/g.meta.json", 5).value()),
      "small");
}

TEST(RepositoryStore, AnArtifactThatGrowsAfterItsSizeCheckIsRefused) {
  LocalStore s;
  auto path = s.dir.write("snapshots/g.meta.json", "small");
  // The file grows just before the first read of its content, after its size was checked.
  platform::ScopedFault grow({.op = platform::FaultOp::read, .nth = 1, .error = 0, .times = 1, .action = [&] {
    std::ofstream(path, std::ios::app) << "er";
  }});
  // The size check sees 5 bytes and passes. The append then makes it 7, so the read has to enforce
  // the limit again by itself.
  auto r = store::repo_store::read_artifact_within_limit(s.store, "snapshots/g.meta.json", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "repository artifact snapshots/g.meta.json grew beyond its 5-byte limit while reading");
  // Shows that the append really ran, so the refusal above was not caused by something else.
  EXPECT_EQ(grow.hits(), 1u);
}

TEST(RepositoryStore, ReadsListingsAndWritesGoThroughThePrefix) {
  LocalStore s;
  s.store.prefix = "repo";
  // Lies in the backend's root, beside the "repo" prefix, and must stay invisible and unchanged
  // through the store.
  s.dir.write("outside", "not reached");
  ASSERT_TRUE(store::repo_store::put_object(s.store, "packs/p", bytes_of("0123456789")).ok());
  EXPECT_EQ(test::read_text(s.dir / "repo/packs/p"), "0123456789");

  EXPECT_EQ(text_of(store::repo_store::read_object(s.store, "packs/p").value()), "0123456789");
  // The arguments are an offset and a length: 3 bytes from offset 2 give "234".
  EXPECT_EQ(text_of(store::repo_store::read_object_range(s.store, "packs/p", 2, 3).value()), "234");
  EXPECT_EQ(text_of(store::repo_store::read_object_bounded(s.store, "packs/p", 10).value()),
            "0123456789");
  EXPECT_TRUE(store::repo_store::object_exists(s.store, "packs/p").value());
  EXPECT_FALSE(store::repo_store::object_exists(s.store, "outside").value());
  // Listed keys come back with the prefix still on, unlike the keys the store takes. Passing one
  // straight back to this store would join the prefix twice, as repo/repo/packs/p.
  EXPECT_EQ(store::repo_store::list_keys(s.store, "packs/").value(),
            std::vector<std::string>{"repo/packs/p"});

  // The backend's refusals reach the caller unchanged.
  auto over = store::repo_store::read_object_bounded(s.store, "packs/p", 9);
  // Offset 8 plus 3 bytes ends at 11, past the 10 stored. The range is refused, not cut short to
  // "89".
  auto past_end = store::repo_store::read_object_range(s.store, "packs/p", 8, 3);
  ASSERT_FALSE(over.ok() || past_end.ok());
  EXPECT_EQ(over.error().to_string(), s.store.backend->read_bounded("repo/packs/p", 9).error().to_string());
  EXPECT_EQ(past_end.error().to_string(), s.store.backend->read_range("repo/packs/p", 8, 3).error().to_string());

  ASSERT_TRUE(store::repo_store::delete_object(s.store, "packs/p").ok());
  EXPECT_FALSE(store::repo_store::object_exists(s.store, "packs/p").value());
  EXPECT_TRUE(store::repo_store::delete_object(s.store, "packs/p").ok());  // already gone: no error
  EXPECT_EQ(test::read_text(s.dir / "outside"), "not reached");
}

TEST(RepositoryStore, ReadOnlyStoresRefuseEveryWriteButStillRead) {
  LocalStore s;
  s.dir.write("config.json", "{}");
  // The text given here is what every refused write below returns, word for word.
  store::RepositoryStore ro = store::repo_store::make_read_only(s.store, "read only now");
  const std::string reason = "read only now";
  auto expect_reason = [&](const engine_error::EngineError& e) {
    EXPECT_EQ(e.to_string(), reason);
  };
  expect_reason(store::repo_store::put_object(ro, "a", bytes_of("x")).error());
  expect_reason(store::repo_store::delete_object(ro, "config.json").error());
  expect_reason(
      store::repo_store::put_artifact(ro, "a", crypto::ArtifactKind::report, bytes_of("x"))
          .error());
  expect_reason(store::repo_store::create_object_exclusive(ro, "a", bytes_of("x")).error());
  // "a" does not exist, yet the answer is the read-only reason and not a NotApplied outcome: the
  // refusal comes before any comparison.
  expect_reason(
      store::repo_store::compare_and_swap_object(ro, "a", bytes_of("x"), bytes_of("y")).error());
  EXPECT_EQ(text_of(store::repo_store::read_object(ro, "config.json").value()), "{}");
  EXPECT_TRUE(store::repo_store::object_exists(ro, "config.json").value());
  EXPECT_EQ(store::repo_store::list_keys(ro, "").value(), std::vector<std::string>{"config.json"});
  // None of the refused writes left an object behind.
  EXPECT_FALSE(store::repo_store::object_exists(ro, "a").value());
}

TEST(RepositoryStore, ConditionalWritesPassOutcomesThrough) {
  auto memory = std::make_shared<test::MemoryBackend>();
  store::RepositoryStore store;
  store.backend = memory;
  store.prefix = "repo";
  // The object holds "1" after this call. Creating it again, or swapping while expecting "2",
  // gives NotApplied, which is a successful result and not an error; only the swap that expects
  // "1" changes the content to "3".
  EXPECT_EQ(store::repo_store::create_object_exclusive(store, "locks/x", bytes_of("1")).value(),
            backend::ConditionalWriteOutcome::Applied);
  EXPECT_EQ(store::repo_store::create_object_exclusive(store, "locks/x", bytes_of("2")).value(),
            backend::ConditionalWriteOutcome::NotApplied);
  EXPECT_EQ(
      store::repo_store::compare_and_swap_object(store, "locks/x", bytes_of("2"), bytes_of("3"))
          .value(),
      backend::ConditionalWriteOutcome::NotApplied);
  EXPECT_EQ(
      store::repo_store::compare_and_swap_object(store, "locks/x", bytes_of("1"), bytes_of("3"))
          .value(),
      backend::ConditionalWriteOutcome::Applied);
  EXPECT_EQ(memory->get("repo/locks/x"), "3");
  // The predicate looks only at the end of the key, so it holds whether or not the key it is given
  // carries the prefix.
  EXPECT_EQ(store::repo_store::count_objects_matching(
                store, "locks/", [](std::string_view k) { return k.ends_with("x"); })
                .value(),
            1u);
}

// A state source that reports a pause for a number of polls, then a chosen end.
class ScriptedState : public operation_control::OperationControlStateSource {
 public:
  ScriptedState(int paused_polls, bool then_cancel) : paused_polls_(paused_polls), then_cancel_(then_cancel) {}
  operation_control::OperationControlState current_state() const override {
    // Polls are numbered from 0, so with paused_polls at 3, polls 0, 1 and 2 report a pause and
    // poll 3 is the first to report the chosen end.
    int poll = polls_++;
    operation_control::OperationControlState s;
    if (poll < paused_polls_) {
      s.paused = true;
    } else if (then_cancel_) {
      s.cancelled = true;
    }
    return s;
  }
  // Mutable because current_state() is const, and public so that a test can check whether the
  // state was asked for at all.
  mutable std::atomic<int> polls_{0};

 private:
  int paused_polls_;
  bool then_cancel_;
};

TEST(RepositoryStore, GuardedWritesWaitOnAPausedControlButConditionalWritesDoNot) {
  LocalStore s;
  auto shared = std::make_shared<operation_control::SharedOperationControl>();
  auto state = std::make_shared<ScriptedState>(3, false);
  shared->control.state_source = state;
  int sleeps = 0;
  // Counts the waits instead of sleeping, so the test takes no real time.
  shared->control.sleeper = [&](std::chrono::milliseconds) { ++sleeps; };
  s.store.operation_control = shared;

  // Runs before the put, while no poll has been used: the zero counts below prove that a
  // conditional write never asks the control, even though it would report a pause.
  ASSERT_TRUE(store::repo_store::create_object_exclusive(s.store, "x", bytes_of("1")).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(state->polls_.load(), 0);
  // Each of the three paused polls is followed by one sleep, and the fourth poll lets the write go
  // on. The whole run of paused polls counts as a single pause.
  ASSERT_TRUE(store::repo_store::put_object(s.store, "y", bytes_of("1")).ok());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(shared->control.pause_count, 1u);
}

}  // namespace
}  // namespace qs
