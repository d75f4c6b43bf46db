/*
 * Checks that writes to the local backend replace an object as a whole or leave the old one alone.
 * A put writes a temporary file, flushes it, renames it over the target and then flushes the
 * folder; fault plans break this chain at a chosen call. Before the rename a failure must leave
 * the old content and no temporary file, whereas after it the new object is in place and the error
 * has to say so. Other tests cover exclusive creation under contention, keys that lead out of the
 * repository, and deletes. The fault positions count calls, so they depend on that order of steps.
 */
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "backend/local/local_backend.h"
#include "support/scratch_dir.h"

namespace qs::backend::local {
namespace {

using platform::FaultOp;
using platform::FaultPlan;
using platform::ScopedFault;

// Swaps the platform layer's sleep function for one that returns at once, and puts the former one
// back when the scope ends. Retry loops then run at full speed without affecting later tests.
class NoSleep {
 public:
  NoSleep() { previous_ = platform::set_sleeper([](std::chrono::milliseconds) {}); }
  ~NoSleep() { platform::set_sleeper(previous_); }

 private:
  platform::Sleeper previous_;
};

// Names beginning ".tmp-" anywhere below `root`.
std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // The iterator does not descend into linked folders by default, so the search stays below the
  // given root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // The prefix also covers names beginning ".tmp-create-", so leftovers of both kinds of write
    // are found.
    if (e.path().filename().native().starts_with(".tmp-")) out.push_back(e.path().native());
  }
  return out;
}

// Hands out `content` in chunks of `chunk` bytes, then fails with EIO when `fail` is set.
class TextSource : public ByteSource {
 public:
  TextSource(std::string content, size_t chunk, bool fail)
      : content_(std::move(content)), chunk_(chunk), fail_(fail) {}
  // A result of 0 marks the end. "streamed" in chunks of 3 is delivered as 3, 3, 2 and then 0, or
  // as EIO in place of the 0 when the source is set to fail.
  engine_error::Result<size_t> read(std::span<uint8_t> buffer) override {
    if (pos_ == content_.size()) {
      if (fail_) return engine_error::EngineError::io_os(EIO);
      return size_t{0};
    }
    // Takes the smallest of chunk, buffer and remaining bytes. An empty buffer would also give 0
    // and look like the end, so callers must pass room for at least one byte.
    size_t n = std::min({chunk_, buffer.size(), content_.size() - pos_});
    std::copy_n(content_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string content_;
  size_t chunk_;
  bool fail_;
  size_t pos_ = 0;
};

// Each test starts from a repository whose config.json says "old"; finding that text again is how
// the tests prove that a failed or refused write changed nothing.
class LocalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("repo/config.json", "old");
    backend = open_local_backend(dir / "repo");
  }
  // Gives the path in the form in which the error messages print it.
  std::string path_of(std::string_view key) const { return (dir / "repo" / key).native(); }
  test::ScratchDir dir;
  std::shared_ptr<LocalBackend> backend;
};

TEST_F(LocalWrites, PutCreatesFoldersAndReplacesWholeObjects) {
  ASSERT_TRUE(backend->put("snapshots/deep/a.json", test::bytes_of("first")).ok());
  EXPECT_EQ(test::read_text(dir / "repo/snapshots/deep/a.json"), "first");
  ASSERT_TRUE(backend->put("snapshots/deep/a.json", test::bytes_of("second")).ok());
  EXPECT_EQ(test::read_text(dir / "repo/snapshots/deep/a.json"), "second");
  // An empty payload is a real write: the object stays and has zero bytes.
  ASSERT_TRUE(backend->put_owned("config.json", test::bytes_of("")).ok());
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(LocalWrites, TemporaryNamesAlreadyTakenArePassedOver) {
  // Leftovers of an earlier process with our id, under the next counter values of this one.
  const std::string pid = std::to_string(platform::process_id());
  // Takes 300 numbers in both naming schemes, so wherever below 300 the counter stands, the next
  // names are occupied. The writers have to move on to a free name without opening or replacing an
  // existing file.
  for (int i = 0; i < 300; ++i) {
    dir.write("repo/.tmp-" + pid + "-" + std::to_string(i), "leftover");
    dir.write("repo/.tmp-create-" + pid + "-" + std::to_string(i), "leftover");
  }
  ASSERT_TRUE(backend->put("config.json", test::bytes_of("new")).ok());
  ASSERT_TRUE(backend->create_exclusive("lock", test::bytes_of("mine")).ok());
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "new");
  EXPECT_EQ(test::read_text(dir / "repo/lock"), "mine");
  // 2 x 300 planted files and nothing more: none was removed, and the two writes cleaned up their
  // own.
  EXPECT_EQ(leftovers(dir.path()).size(), 600u);
  EXPECT_EQ(test::read_text(dir / ("repo/.tmp-" + pid + "-0")), "leftover");
}

TEST_F(LocalWrites, AFirstPutCreatesTheRootAndBindsIt) {
  auto fresh = open_local_backend(dir / "new/repo");
  // The root folder does not exist yet, so there is nothing to identify; the first write creates
  // it.
  EXPECT_FALSE(fresh->root_identity().has_value());
  ASSERT_TRUE(fresh->put("snapshots/a.json", test::bytes_of("a")).ok());
  EXPECT_EQ(test::read_text(dir / "new/repo/snapshots/a.json"), "a");
  ASSERT_TRUE(fresh->root_identity().has_value());
  // The recorded identity must be the inode of the folder now on disk, which ties the backend to
  // that folder and not just to its path.
  EXPECT_EQ(fresh->root_identity()->file_index, platform::stat_path_nofollow(dir / "new/repo")->ino);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(LocalWrites, WritesRefuseKeysThatEscapeAndWriteNothing) {
  dir.mkdir("outside");
  dir.symlink("repo/linked", dir / "outside");
  for (std::string_view key : {"../outside/x", "linked/x", "/abs"}) {
    EXPECT_FALSE(backend->put(key, test::bytes_of("x")).ok()) << key;
    EXPECT_FALSE(backend->create_exclusive(key, test::bytes_of("x")).ok()) << key;
    // Deleting a missing object normally succeeds, so an error here shows that the key itself was
    // refused.
    EXPECT_FALSE(backend->delete_object(key).ok()) << key;
  }
  // A failed result alone would not rule out that something had been written through the link
  // first.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

TEST_F(LocalWrites, AFolderSwappedForALinkDuringAPutIsNotWrittenThrough) {
  dir.write("repo/snapshots/a.json", "inside");
  dir.mkdir("outside");
  // Three opens inspect the root; the fourth is the descent into "snapshots".
  ScopedFault fault(FaultPlan{FaultOp::open, 4, 0, 1, [&] {
                                std::filesystem::rename(dir / "repo/snapshots", dir / "aside");
                                dir.symlink("repo/snapshots", dir / "outside");
                              }});
  // The path was already checked when the swap happens, so the refusal has to come from opening
  // the folder without following links. Otherwise b.json would land in "outside".
  auto r = backend->put("snapshots/b.json", test::bytes_of("x"));
  ASSERT_EQ(fault.hits(), 1u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "io error: directory component is a reparse point or non-directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

TEST_F(LocalWrites, AFailedWriteLeavesTheOldObjectAndNoTemporaryFile) {
  struct Case {
    const char* name;
    FaultOp op;
    uint64_t nth;
    int error;
  };
  // The rows follow the order of the steps inside a put, all before the new object becomes
  // visible. The first fsync is the one of the temporary file.
  const Case cases[] = {
      {"write", FaultOp::write, 1, ENOSPC},
      {"file flush", FaultOp::fsync, 1, EIO},
      {"rename", FaultOp::rename, 1, EXDEV},
  };
  for (const auto& c : cases) {
    // Declared outside the block so the fault is gone before the checks touch the disk; the
    // starting value is overwritten by the put.
    engine_error::Result<void> r = engine_error::success();
    {
      ScopedFault fault(FaultPlan{c.op, c.nth, c.error, 1, nullptr});
      r = backend->put("config.json", test::bytes_of("new"));
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(platform::os_error(r.error()), c.error) << c.name;
    // The old bytes must survive in full, since the target is not touched before the rename.
    EXPECT_EQ(test::read_text(dir / "repo/config.json"), "old") << c.name;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
  }
}

TEST_F(LocalWrites, ABusyTemporaryFileIsRenamedByNameInstead) {
  // Waits between attempts that go through the sleeper now cost no time.
  NoSleep no_sleep;
  // Rename calls 1 to 48 all report the file as busy. The put must outlast them and still succeed,
  // and the hit count shows that the whole series was used up.
  ScopedFault fault(FaultPlan{FaultOp::rename, 1, EBUSY, 48, nullptr});
  ASSERT_TRUE(backend->put("config.json", test::bytes_of("new")).ok());
  EXPECT_EQ(fault.hits(), 48u);
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "new");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(LocalWrites, AnUncertainFolderFlushIsReportedWithWhatIsInPlace) {
  // fsync 1 is the temporary file's, 2 the folder's, 3 the folder's retry.
  const std::string uncertain =
      "artifact was committed at " + path_of("config.json") +
      ", but parent-directory durability is uncertain after sync failed (Input/output error (os "
      "error 5)) and its reconciliation retry failed (Input/output error (os error 5))";
  {
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EINVAL, 1, nullptr});  // excused
    EXPECT_TRUE(backend->put("config.json", test::bytes_of("a")).ok());
  }
  {
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 1, nullptr});  // the retry clears it
    EXPECT_TRUE(backend->put("config.json", test::bytes_of("b")).ok());
  }
  {
    // Two failures cover the folder flush and its retry. The object is already renamed into place,
    // so the put reads it back, finds "c", and still reports an error because the rename might not
    // survive a crash.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 2, nullptr});
    auto r = backend->put("config.json", test::bytes_of("c"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "repository object was committed at " + path_of("config.json") +
                                    " and the exact requested bytes are present, but "
                                    "parent-directory durability remains uncertain: " +
                                    uncertain);
  }
  {
    // The hook replaces the object after the rename. "tampered" has 8 bytes where the put wrote 1,
    // so the readback stops at the size.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 2,
                                [&] { dir.write("repo/config.json", "tampered"); }});
    auto r = backend->put("config.json", test::bytes_of("d"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "repository object authoritative readback at " +
                                    path_of("config.json") +
                                    " is not one regular non-reparse file of the expected size");
  }
  {
    // "X" is as long as "e", so the size agrees and just the comparison of the bytes can tell them
    // apart.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 2,
                                [&] { dir.write("repo/config.json", "X"); }});
    auto r = backend->put("config.json", test::bytes_of("e"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "repository object commit at " + path_of("config.json") +
                                    " could not be reconciled and its authoritative bytes no "
                                    "longer match");
  }
  {
    // The streamed variant reads back too, but its message speaks of a fingerprint instead of the
    // exact bytes.
    TextSource source("streamed", 3, false);
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 2, nullptr});
    auto r = backend->put_stream("config.json", source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "streamed repository object was committed at " +
                                    path_of("config.json") +
                                    " and its exact fingerprint is present, but parent-directory "
                                    "durability remains uncertain: " +
                                    uncertain);
  }
  {
    // "streamex" has the same 8 bytes of length as "streamed", which leaves the fingerprint to
    // notice the last letter.
    TextSource source("streamed", 3, false);
    ScopedFault fault(FaultPlan{FaultOp::fsync, 2, EIO, 2,
                                [&] { dir.write("repo/config.json", "streamex"); }});
    auto r = backend->put_stream("config.json", source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "streamed repository object commit at " + path_of("config.json") +
                                    " could not be reconciled and its authoritative fingerprint "
                                    "no longer matches");
  }
}

TEST_F(LocalWrites, StreamedPutsWriteEverythingOrNothing) {
  // 3 MiB plus 17 bytes is a multiple neither of the chunk size nor of a power-of-two buffer, so
  // the last piece is a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 256 bytes, so pieces that are lost or shifted by other distances
  // change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  TextSource source(big, 700000, false);
  ASSERT_TRUE(backend->put_stream("packs/ab/big.pack", source).ok());
  EXPECT_EQ(test::read_text(dir / "repo/packs/ab/big.pack"), big);

  // The source delivers all of "partial" before it fails, so bytes have already been taken when
  // the put has to give up. The source's own EIO must reach the caller.
  TextSource failing("partial", 2, true);
  auto r = backend->put_stream("config.json", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(platform::os_error(r.error()), EIO);
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(LocalWrites, CreateExclusiveLetsExactlyOneCreatorWin) {
  // Losing to an existing object is a normal outcome, not an error, and the old content stays.
  auto existing = backend->create_exclusive("config.json", test::bytes_of("new"));
  ASSERT_TRUE(existing.ok());
  EXPECT_EQ(*existing, ConditionalWriteOutcome::NotApplied);
  EXPECT_EQ(test::read_text(dir / "repo/config.json"), "old");

  std::atomic<int> applied{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The folder "locks" does not exist yet, so the eight threads also race to create it. Which
      // of them wins is open.
      auto r = backend->create_exclusive("locks/exclusive.lock", test::bytes_of(std::to_string(i)));
      if (!r.ok()) ++failed;
      else if (*r == ConditionalWriteOutcome::Applied) ++applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(applied.load(), 1);
  // Each payload is a single digit, so one byte means that the winner's content is complete and
  // not mixed with another's.
  EXPECT_EQ(test::read_text(dir / "repo/locks/exclusive.lock").size(), 1u);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // The same operation with a plain yes or no as its result.
  auto absent = backend->put_if_absent("locks/new", test::bytes_of("n"));
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(*absent);
}

TEST_F(LocalWrites, DeletesSucceedForMissingObjectsAndKeepFolders) {
  dir.write("repo/snapshots/a.json", "a");
  dir.write("repo/full/inner", "x");
  dir.write("repo/c", "c");
  EXPECT_TRUE(backend->delete_object("snapshots/a.json").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "repo/snapshots/a.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "repo/snapshots"));
  // Deleting again succeeds, so a caller may repeat a delete without checking first. A missing
  // parent folder is treated the same way.
  EXPECT_TRUE(backend->delete_object("snapshots/a.json").ok());
  EXPECT_TRUE(backend->delete_object("missing/folder/x").ok());

  // The second key cannot be deleted: the first is gone, the third untouched.
  std::vector<std::string> keys = {"config.json", "full", "c"};
  // Keys are handled in order up to the first failure, and earlier deletes are not undone.
  auto r = backend->delete_many(keys);
  ASSERT_FALSE(r.ok());
  // "full" is a folder with a file in it, and the system's refusal to remove it is passed on
  // unchanged.
  EXPECT_EQ(platform::os_error(r.error()), ENOTEMPTY);
  EXPECT_FALSE(std::filesystem::exists(dir / "repo/config.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "repo/c"));
}

}  // namespace
}  // namespace qs::backend::local
