/*
 * Checks how repository locks kept as marker objects in remote storage are taken, refused, renewed
 * and released, and pins the wording of the refusals. A typical test plants a marker in an
 * in-memory backend, acquires through the store, then reads the marker back from memory. The
 * fixture's backend and the store must therefore reach the same storage, and a test that replaces
 * one has to replace the other. RacingBackend sits between the two when a marker has to change in
 * the middle of an acquisition. The lease thread is exercised separately, with short intervals and
 * collected warnings.
 */
#include "repo_lock/remote_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "repo_lock/lock_test_support.h"
#include "support/memory_backend.h"

namespace qs::repo_lock {
namespace {

using records::repo_records::LeaseInfo;
using test::this_host;

// Begins with a space because named() appends it straight after a full stop.
const std::string k_tail =
    " Try again when it finishes. Quorrelstone only clears this automatically when this computer "
    "proves the owning process has exited; a lock from another computer requires explicit "
    "recovery after confirming that task has stopped.";

// Spells the busy message out by hand instead of calling busy_message, so a change of wording in
// the lock code shows up as a failure here.
std::string named(const std::string& operation, const std::string& host) {
  return "Another Quorrelstone task (" + operation + " on " + host +
         ") is using this backup location right now." + k_tail;
}

// Used both to plant a marker and to check it afterwards, so equality with the stored text means
// that nothing in the marker was rewritten.
std::string lease_text(const LeaseInfo& lease) { return records::encode_lease_info(lease).value(); }

// Uses EXPECT because ASSERT needs a function returning void. After a missing or unreadable marker
// the test carries on with a default lease, so later checks may fail as a consequence of the
// first.
LeaseInfo parse(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  auto lease = records::repo_records::parse_lease_info_json(text.value_or(""));
  EXPECT_TRUE(lease.ok());
  return lease.ok() ? *lease : LeaseInfo{};
}

// Forwards to an in-memory backend and runs a hook once, just before the next compare-and-swap:
// the moment another task could change a marker between our read and our swap.
class RacingBackend final : public backend::RepositoryBackend {
 public:
  explicit RacingBackend(std::shared_ptr<test::MemoryBackend> inner) : inner_(std::move(inner)) {}
  // Replaces a hook that has not run yet. The hook should change the inner backend directly, as
  // the test below does.
  void before_next_swap(std::function<void()> hook) { hook_ = std::move(hook); }

  engine_error::Result<backend::ConditionalWriteOutcome> compare_and_swap(
      std::string_view key, std::span<const uint8_t> expected,
      std::span<const uint8_t> replacement) const override {
    // std::exchange empties hook_ before the old hook is called, so a swap made from inside the
    // hook would not start it again. The hook finishes before the inner swap compares, so that
    // swap already sees the changed marker.
    if (hook_) std::exchange(hook_, nullptr)();
    return inner_->compare_and_swap(key, expected, replacement);
  }
  // The remaining operations forward without touching the hook. A read made before the swap
  // therefore still returns the marker as it was planted.
  engine_error::Result<std::vector<uint8_t>> read(std::string_view key) const override {
    return inner_->read(key);
  }
  engine_error::Result<std::vector<uint8_t>> read_bounded(std::string_view key,
                                                          uint64_t limit) const override {
    return inner_->read_bounded(key, limit);
  }
  engine_error::Result<void> read_verified(
      std::string_view key, const backend::ExpectedObjectIdentity& e) const override {
    return inner_->read_verified(key, e);
  }
  engine_error::Result<std::vector<uint8_t>> read_range(std::string_view key, uint64_t o,
                                                        uint64_t l) const override {
    return inner_->read_range(key, o, l);
  }
  engine_error::Result<void> put(std::string_view key, std::span<const uint8_t> b) const override {
    return inner_->put(key, b);
  }
  engine_error::Result<bool> put_if_absent(std::string_view key,
                                           std::span<const uint8_t> b) const override {
    return inner_->put_if_absent(key, b);
  }
  engine_error::Result<backend::ConditionalWriteOutcome> create_exclusive(
      std::string_view key, std::span<const uint8_t> b) const override {
    return inner_->create_exclusive(key, b);
  }
  backend::CoordinationCapabilities coordination_capabilities() const override {
    return inner_->coordination_capabilities();
  }
  engine_error::Result<void> put_owned(std::string_view key,
                                       std::vector<uint8_t> b) const override {
    return inner_->put_owned(key, std::move(b));
  }
  engine_error::Result<void> put_stream(std::string_view key,
                                        backend::ByteSource& s) const override {
    return inner_->put_stream(key, s);
  }
  engine_error::Result<bool> exists(std::string_view key) const override {
    return inner_->exists(key);
  }
  engine_error::Result<std::vector<backend::ListedObject>> list_with_sizes(
      std::string_view p) const override {
    return inner_->list_with_sizes(p);
  }
  engine_error::Result<std::vector<std::string>> list_keys(std::string_view p) const override {
    return inner_->list_keys(p);
  }
  engine_error::Result<std::string> discover_account_root() const override {
    return inner_->discover_account_root();
  }
  engine_error::Result<bool> any_matching(std::string_view p,
                                          const backend::KeyPredicate& f) const override {
    return inner_->any_matching(p, f);
  }
  engine_error::Result<uint64_t> count_matching(std::string_view p,
                                                const backend::KeyPredicate& f) const override {
    return inner_->count_matching(p, f);
  }
  engine_error::Result<backend::PrefixUsage> prefix_usage(std::string_view p) const override {
    return inner_->prefix_usage(p);
  }
  engine_error::Result<backend::PrefixUsage> storage_usage(std::string_view p) const override {
    return inner_->storage_usage(p);
  }
  engine_error::Result<void> delete_object(std::string_view key) const override {
    return inner_->delete_object(key);
  }
  engine_error::Result<void> delete_many(std::span<const std::string> keys) const override {
    return inner_->delete_many(keys);
  }
  backend::StorageTraits storage_traits() const override { return inner_->storage_traits(); }
  std::optional<std::filesystem::path> local_path(std::string_view key) const override {
    return inner_->local_path(key);
  }

 private:
  std::shared_ptr<test::MemoryBackend> inner_;
  // Mutable because compare_and_swap is const in the interface but has to clear the hook.
  mutable std::function<void()> hook_;
};

// The settings handed to a lock hold a callback that points at `warnings`, so `warnings` must
// outlive any thread still using them. Locks are locals of the test bodies and are destroyed
// before the fixture.
struct RemoteFixture : ::testing::Test {
  std::shared_ptr<test::MemoryBackend> backend = std::make_shared<test::MemoryBackend>();
  store::RepositoryStore store;
  test::WarningLog warnings;
  RemoteFixture() { store.backend = backend; }

  engine_error::Result<RemoteRepositoryLock> acquire(LockMode mode,
                                                     std::string_view operation = "restore") {
    // The hour-long interval keeps renewals out of tests that compare marker contents. The lease
    // thread test calls acquire_remote_lock itself to get the 10 ms default.
    return acquire_remote_lock(store, mode, operation, warnings.settings(std::chrono::hours(1)));
  }
  // If the lock is granted by mistake, this records a failure, returns an empty text and drops the
  // lock on return, so the caller's text comparison fails too.
  std::string refusal(LockMode mode) {
    auto lock = acquire(mode);
    EXPECT_FALSE(lock.ok());
    return lock.ok() ? std::string() : lock.error().to_string();
  }
  // The empty prefix lists the whole store, so comparing the result also catches leftover markers
  // under unexpected names.
  std::vector<std::string> keys() const {
    auto listed = backend->list_keys("");
    return listed.ok() ? *listed : std::vector<std::string>{};
  }
};

TEST_F(RemoteFixture, ModesShareAndExcludeAsTheTableSays) {
  auto first = acquire(LockMode::shared, "restore");
  auto second = acquire(LockMode::shared, "verify");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(first->marker_key()->starts_with("locks/shared-"));
  // Shared holders need a marker each: with a common key, one release would remove the other
  // holder's claim.
  EXPECT_NE(first->marker_key(), second->marker_key());
  EXPECT_TRUE(first->has_lease_thread());

  auto writer = acquire(LockMode::writer, "backup");
  // A writer is admitted beside two live shared holders; only a second writer or an exclusive task
  // is turned away at this point.
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  EXPECT_EQ(refusal(LockMode::writer), named("backup", this_host()));
  // The exclusive refusal names the first live shared holder in the listing's order.
  std::string first_shared = std::min(*first->marker_key(), *second->marker_key());
  // The varying part of the shared keys decides which sorts first, so the expected name is worked
  // out at run time. The answer is "restore" or "verify" but not "backup": shared holders are
  // reported ahead of the writer, although its marker is live as well.
  std::string expected_operation = first_shared == *first->marker_key() ? "restore" : "verify";
  EXPECT_EQ(refusal(LockMode::exclusive), named(expected_operation, this_host()));

  first->release();
  second->release();
  writer->release();
  // Shared markers go; the writer's marker stays, released.
  EXPECT_EQ(keys(), std::vector<std::string>{"locks/writer.lock"});
  LeaseInfo released = parse(backend->get("locks/writer.lock"));
  EXPECT_TRUE(released.released);
  EXPECT_EQ(released.acquired_epoch, 0u);
  EXPECT_EQ(released.operation, "backup");

  // The writer's marker is still stored at this point, but being released it does not stand in the
  // way.
  auto exclusive = acquire(LockMode::exclusive, "prune");
  ASSERT_TRUE(exclusive.ok()) << exclusive.error().to_string();
  for (LockMode mode : {LockMode::shared, LockMode::writer, LockMode::exclusive}) {
    EXPECT_EQ(refusal(mode), named("prune", this_host()));
  }
  // The exact list also shows that the refused shared attempt left no marker of its own.
  EXPECT_EQ(keys(), (std::vector<std::string>{"locks/exclusive.lock", "locks/writer.lock"}));
}

TEST_F(RemoteFixture, MarkersAreTakenOverOnlyWhenReleasedOrProvablyGone) {
  const std::string host = this_host();
  // The cases rely on this id still being unused when they run.
  const uint32_t gone = test::exited_process_id();
  const uint32_t self = static_cast<uint32_t>(getpid());
  struct Case {
    std::string key;
    LeaseInfo lease;
    LockMode mode;
    bool taken;
    std::string refusal;  // when not taken
  };
  // The lease fields run: owner token, host, process id, operation, mode, acquisition time,
  // released flag. The times 1 and 5 are very old, yet the marker of this running process is
  // respected, so age alone proves nothing. An exited id counts only with this host's name: the
  // same id on "far" is refused, since it says nothing about processes there. Process id 0 is no
  // proof of exit either. A released marker is free to take.
  const Case cases[] = {
      {"locks/exclusive.lock", {"t", host, gone, "backup", "exclusive", 5, true}, LockMode::shared, true, ""},
      {"locks/exclusive.lock", {"t", host, gone, "backup", "exclusive", 5, true}, LockMode::exclusive, true, ""},
      {"locks/exclusive.lock", {"t", "far", 1, "prune", "exclusive", 1, false}, LockMode::shared, false,
       named("prune", "far")},
      {"locks/writer.lock", {"t", host, self, "backup", "writer", 5, false}, LockMode::writer, false,
       named("backup", host)},
      {"locks/writer.lock", {"t", host, gone, "backup", "writer", 5, false}, LockMode::writer, true, ""},
      {"locks/writer.lock", {"t", host, 0, "backup", "writer", 5, false}, LockMode::exclusive, false,
       named("backup", host)},
      {"locks/shared-t.lock", {"t", host, gone, "verify", "shared", 5, false}, LockMode::exclusive, true, ""},
      {"locks/shared-t.lock", {"t", "far", gone, "verify", "shared", 5, false}, LockMode::exclusive, false,
       named("verify", "far")},
  };
  for (const auto& c : cases) {
    backend = std::make_shared<test::MemoryBackend>();
    store.backend = backend;
    backend->set(c.key, lease_text(c.lease));
    auto lock = acquire(c.mode);
    // Has to be ASSERT, because the lines below read the error or the lock according to this
    // result.
    ASSERT_EQ(lock.ok(), c.taken) << c.key << (lock.ok() ? "" : lock.error().to_string());
    if (!c.taken) {
      EXPECT_EQ(lock.error().to_string(), c.refusal);
      EXPECT_EQ(backend->get(c.key), lease_text(c.lease)) << "a live marker is left as found";
      continue;
    }
    // What happens to the old marker depends on the lock requested. An exclusive request finding a
    // released exclusive marker reuses that key, so the stored owner becomes the new token. A
    // shared request finding the same marker writes its own key and leaves the old one released.
    if (c.key == *lock->marker_key()) {
      EXPECT_EQ(parse(backend->get(c.key)).owner, *lock->owner_token()) << "taken over in place";
    } else if (is_shared_marker_key(c.key)) {
      EXPECT_FALSE(backend->get(c.key).has_value()) << "a cleared shared marker is deleted";
    } else {
      EXPECT_TRUE(parse(backend->get(c.key)).released) << "a cleared single marker stays, released";
    }
  }
}

TEST_F(RemoteFixture, DamagedMarkersFailEveryAcquisitionThatReadsThem) {
  struct Case {
    std::string key;
    std::vector<LockMode> failing;
    std::vector<LockMode> passing;
  };
  // The table shows which markers each mode reads: exclusive reads all three kinds, writer skips
  // shared markers, and shared looks only at the exclusive one. Damage in a marker that a mode
  // does not read must not block it.
  const Case cases[] = {
      {"locks/exclusive.lock", {LockMode::shared, LockMode::writer, LockMode::exclusive}, {}},
      {"locks/writer.lock", {LockMode::writer, LockMode::exclusive}, {LockMode::shared}},
      {"locks/shared-x.lock", {LockMode::exclusive}, {LockMode::shared, LockMode::writer}},
  };
  for (const auto& c : cases) {
    backend = std::make_shared<test::MemoryBackend>();
    store.backend = backend;
    // Well-formed JSON with a number where the owner text belongs, so the failure is one of type
    // and not of syntax.
    backend->set(c.key, "{\"owner\": 1}");
    for (LockMode mode : c.failing) {
      std::string text = refusal(mode);
      EXPECT_TRUE(text.starts_with("Quorrelstone could not validate remote lock marker " + c.key + ": invalid type"))
          << text;
      EXPECT_TRUE(text.ends_with(". Refusing to access the repository concurrently.")) << text;
    }
    for (LockMode mode : c.passing) EXPECT_TRUE(acquire(mode).ok()) << c.key;
    EXPECT_EQ(backend->get(c.key), "{\"owner\": 1}");
    // Each lock granted above was a temporary, dropped at the end of its statement. Whatever is
    // still stored besides the damaged marker must therefore be released.
    for (const auto& key : keys()) {
      if (key != c.key) { EXPECT_TRUE(parse(backend->get(key)).released) << key << " was left live"; }
    }
  }
}

TEST_F(RemoteFixture, StorageWithoutAtomicWritesIsRefused) {
  // Each entry switches off one of the two capabilities, showing that lacking either is enough for
  // a refusal.
  for (backend::CoordinationCapabilities caps : {backend::CoordinationCapabilities{false, true},
                                                 backend::CoordinationCapabilities{true, false}}) {
    backend = std::make_shared<test::MemoryBackend>(caps);
    store.backend = backend;
    for (LockMode mode : {LockMode::shared, LockMode::writer, LockMode::exclusive}) {
      EXPECT_EQ(refusal(mode),
                "This remote backup provider cannot safely coordinate concurrent Quorrelstone tasks because it "
                "does not provide atomic conditional create and compare-and-swap. Quorrelstone refused to use "
                "an unsafe read-then-write lock.");
    }
  }
  // The three pieces of the sentence above are 94, 93 and 31 characters long, 218 together.
  EXPECT_EQ(std::string(unsafe_provider_error().text()).size(), 218u);
}

TEST_F(RemoteFixture, StoreErrorsAreReturnedUnchangedAndLeaveNoLiveMarker) {
  for (LockMode mode : {LockMode::shared, LockMode::writer, LockMode::exclusive}) {
    backend = std::make_shared<test::MemoryBackend>();
    store.backend = backend;
    // The confirmation's swap fails after the marker was created, and so does its release.
    backend->fail("compare_and_swap", engine_error::EngineError::message("backend offline"));
    EXPECT_EQ(refusal(mode), "backend offline");
    // Unlike after an ordinary release, even the writer and exclusive markers must be gone, since
    // the failing swap cannot mark them released. The streamed front() is evaluated only when the
    // check fails, so it is not called on an empty list.
    EXPECT_TRUE(keys().empty()) << keys().front();
    backend->fail("compare_and_swap", std::nullopt);
    // Uses the same storage once the fault is lifted, so anything left behind that blocked this
    // mode would show.
    EXPECT_TRUE(acquire(mode).ok());
  }
}

TEST_F(RemoteFixture, LeaseThreadRenewsAndReportsLossAndFailuresOnce) {
  auto lock = acquire_remote_lock(store, LockMode::writer, "restore", warnings.settings());
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  const std::string key = *lock->marker_key();

  LeaseInfo aged = parse(backend->get(key));
  // Only the time is changed and the owner token stays, so the thread still recognises the marker
  // as its own. Any renewal with the current time then shows as a value above 1.
  aged.acquired_epoch = 1;
  backend->set(key, lease_text(aged));
  EXPECT_TRUE(test::eventually([&] { return parse(backend->get(key)).acquired_epoch > 1; }));

  // Failing renewals: one line per unbroken run.
  backend->fail("read", engine_error::EngineError::message("storage unreachable"));
  EXPECT_TRUE(test::eventually([&] { return warnings.lines().size() == 1; }));
  // Forty milliseconds span about four renewal intervals, time for further failures that must not
  // add a line. The later count of exactly two would expose one.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  backend->fail("read", std::nullopt);
  aged = parse(backend->get(key));
  aged.acquired_epoch = 1;
  backend->set(key, lease_text(aged));
  // A successful renewal has to be seen before reads fail again. Otherwise both failures would
  // belong to one unbroken run and the second warning would never come.
  EXPECT_TRUE(test::eventually([&] { return parse(backend->get(key)).acquired_epoch > 1; }));
  backend->fail("read", engine_error::EngineError::message("storage unreachable"));
  EXPECT_TRUE(test::eventually([&] { return warnings.lines().size() == 2; }));
  backend->fail("read", std::nullopt);
  auto lines = warnings.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Quorrelstone remote repository lease heartbeat for locks/writer.lock failed: storage "
                      "unreachable. Lease age is not takeover authority.");
  EXPECT_EQ(lines[1], lines[0]);

  // Another owner's marker: the loss is reported once and the thread stops, leaving it as found.
  LeaseInfo other{"someone-else", "far", 3, "backup", "writer", 9, false};
  backend->set(key, lease_text(other));
  EXPECT_TRUE(test::eventually([&] { return warnings.lines().size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_EQ(warnings.lines().size(), 3u);
  EXPECT_EQ(warnings.lines()[2], "Quorrelstone remote repository lease lost exact ownership of locks/writer.lock; "
                                 "its stale heartbeat stopped.");
  // Releasing after the loss must not touch the marker, which now belongs to someone else.
  lock->release();
  EXPECT_EQ(backend->get(key), lease_text(other));
}

TEST_F(RemoteFixture, AMarkerThatChangesDuringItsClearingIsNeverClearedTwice) {
  const std::string host = this_host();
  const uint32_t gone = test::exited_process_id();
  const LeaseInfo stale{"t1", host, gone, "backup", "exclusive", 5, false};
  const LeaseInfo stale_again{"t2", host, gone, "backup", "exclusive", 6, false};
  const LeaseInfo live{"t3", "far", 1, "prune", "exclusive", 6, false};
  struct Case {
    std::string key;
    LockMode mode;
    std::optional<LeaseInfo> meanwhile;  // nothing: the marker vanished
    std::string refusal;                 // empty: the acquisition goes on and succeeds
  };
  // In the stale_again cases the replacement's owner has exited too, but the acquisition gives up
  // instead of clearing a second marker, and names the unknown holder. That "backup" comes from
  // the placeholder lease, not from the marker. A live replacement is named by its own operation
  // and host, and a vanished marker no longer blocks.
  const Case cases[] = {
      {"locks/exclusive.lock", LockMode::shared, stale_again, named("backup", "unknown")},
      {"locks/exclusive.lock", LockMode::shared, live, named("prune", "far")},
      {"locks/exclusive.lock", LockMode::shared, std::nullopt, ""},
      {"locks/shared-a.lock", LockMode::exclusive, stale_again, named("backup", "unknown")},
      {"locks/shared-a.lock", LockMode::exclusive, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    backend = std::make_shared<test::MemoryBackend>();
    auto racing = std::make_shared<RacingBackend>(backend);
    store.backend = racing;
    backend->set(c.key, lease_text(stale));
    // The hook fires on the first swap, so the cases depend on that swap being the one that clears
    // the planted marker. It writes to the memory backend directly, behind the acquisition's back.
    racing->before_next_swap([&] {
      if (c.meanwhile) {
        backend->set(c.key, lease_text(*c.meanwhile));
      } else {
        (void)backend->delete_object(c.key);
      }
    });
    auto lock = acquire(c.mode);
    if (c.refusal.empty()) {
      EXPECT_TRUE(lock.ok()) << c.key << ": " << lock.error().to_string();
    } else {
      ASSERT_FALSE(lock.ok()) << c.key;
      EXPECT_EQ(lock.error().to_string(), c.refusal);
      EXPECT_EQ(backend->get(c.key), lease_text(*c.meanwhile)) << "left as the other task wrote it";
    }
  }
}

TEST(RemoteLockPieces, SharedMarkerKeysAndTheUnknownHolder) {
  struct Case {
    std::string key;
    bool shared;
  };
  // What counts is the last path segment: it must start with "shared-" and end in ".lock". The
  // directory is optional and the part between may be empty, while "sharedx.lock" fails for want
  // of the dash.
  const Case cases[] = {{"locks/shared-a.lock", true}, {"locks/shared-.lock", true}, {"shared-a.lock", true},
                        {"locks/writer.lock", false}, {"locks/shared-a.json", false}, {"locks/x/shared", false},
                        {"locks/sharedx.lock", false}};
  for (const auto& c : cases) EXPECT_EQ(is_shared_marker_key(c.key), c.shared) << c.key;
  // The argument becomes the acquisition time. Process id 0 keeps the placeholder from ever being
  // judged an exited owner, in line with the id 0 case above.
  LeaseInfo unknown = unknown_holder_lease(77);
  EXPECT_EQ(unknown, (LeaseInfo{"unknown", "unknown", 0, "backup", "shared", 77, false}));
  EXPECT_EQ(busy_message(lock_info_from_lease(unknown), std::nullopt), named("backup", "unknown"));
}

}  // namespace
}  // namespace qs::repo_lock
