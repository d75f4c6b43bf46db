/*
 * Exercises the two halves of safe settings writes: a transaction that holds lock files in the
 * application data folder, and a durable write that replaces a file through a staging file. The
 * lock tests probe from a second open file description while the transaction object is in scope
 * and again after it is gone. The write tests look at the content and at the folder listing, since
 * a leftover staging file counts as a failure. Injected system call errors drive the failure
 * paths.
 */
#include "settings/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "repo_lock/lock_test_support.h"
#include "support/scratch_dir.h"

namespace qs::settings_io {
namespace {

using test::ScopedEnv;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The span does not own the bytes, so the text must outlive it.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether another open file description could lock the file now (as another process would).
bool lockable_elsewhere(const std::filesystem::path& path) {
  // Open file description locks conflict between two opens even within one process, so a fresh
  // open stands in for another process. A missing file gives false, so a true result also proves
  // that the file exists.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed start and length cover the whole file, and this kind of lock requires a zero pid.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // This command fails at once instead of waiting when the lock is taken. Closing the descriptor
  // gives up a lock won here.
  bool ok = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  ::close(fd);
  return ok;
}

// Declaration order matters: `folder` is built from `scratch`, and `env` from `folder`. Neither
// level of the folder exists at the start.
struct AppDataFixture {
  test::ScratchDir scratch;
  std::filesystem::path folder = scratch / "app data/nested";
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", folder.string()};
};

TEST(AppDataTransaction, RefusesBadNamesBeforeCreatingAnything) {
  AppDataFixture app;
  // The first case has no names at all, while the second has one empty name, and their errors
  // differ. In the two-name case a good first name does not save the list.
  const std::vector<std::string> cases[] = {
      {}, {""}, {"."}, {".."}, {"a/b"}, {"a\\b"}, {"C:"}, {"ok.lock", "../x"}, {"/abs"},
  };
  for (const auto& names : cases) {
    auto held = settings::begin_app_data_transaction(names);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().to_string(),
              names.empty() ? settings::msg::no_lock_names : settings::msg::unsafe_lock_name);
  }
  EXPECT_FALSE(std::filesystem::exists(app.folder));
}

TEST(AppDataTransaction, LocksEachDistinctNameInOrderAndLeavesEmptyFiles) {
  AppDataFixture app;
  {
    // The names b, a, b come back as a, b: sorted, with the duplicate dropped.
    auto held = settings::begin_app_data_transaction({"b.lock", "a.lock", "b.lock"});
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(held->lock_names(), (std::vector<std::string>{"a.lock", "b.lock"}));
    EXPECT_FALSE(lockable_elsewhere(app.folder / "a.lock"));
    EXPECT_FALSE(lockable_elsewhere(app.folder / "b.lock"));
  }
  EXPECT_EQ(names_in(app.folder), (std::set<std::string>{"a.lock", "b.lock"}));
  // The folders the transaction created are the user's alone, whatever the umask allows.
  for (const auto& created : {app.folder, app.folder.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << created;
  }
  EXPECT_EQ(read_text(app.folder / "a.lock"), "");
  EXPECT_TRUE(lockable_elsewhere(app.folder / "a.lock"));
  EXPECT_TRUE(lockable_elsewhere(app.folder / "b.lock"));
}

TEST(AppDataTransaction, AnotherThreadWaitsForTheRelease) {
  AppDataFixture app;
  std::atomic<bool> second_held{false};
  // Declared outside the block because the join must come after the release; joining while `held`
  // lives would never return.
  std::thread second;
  {
    auto held = settings::begin_app_data_transaction({"latest-status-beacon.lock"});
    ASSERT_TRUE(held.ok());
    // Disjoint names still wait: the process-wide mutex serialises every transaction.
    second = std::thread([&] {
      auto other = settings::begin_app_data_transaction({"beacon-signing-key.json.lock"});
      second_held = other.ok();
    });
    // A thread that starts late also leaves the flag false, so a slow machine cannot make this
    // check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_held.load());
  }
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST(AppDataTransaction, FailedLockGivesEverythingBack) {
  AppDataFixture app;
  {
    // The third open fails, by which time a.lock exists, as the later probe of it needs.
    platform::ScopedFault fault({.op = platform::FaultOp::open, .nth = 3, .error = EACCES});
    auto held = settings::begin_app_data_transaction({"a.lock", "b.lock"});
    ASSERT_FALSE(held.ok());
  }
  EXPECT_TRUE(lockable_elsewhere(app.folder / "a.lock"));
  // Runs on the same thread, so it would block if the failed attempt had kept the process-wide
  // mutex.
  auto again = settings::begin_app_data_transaction({"a.lock", "b.lock"});
  EXPECT_TRUE(again.ok());
}

TEST(DurableWrite, ReplacesWholeAndLeavesNoStagingFile) {
  test::ScratchDir scratch;
  auto destination = scratch / "new/folder/latest-status-beacon.json";
  ASSERT_TRUE(settings::write_file_durably(destination, bytes_of("first")).ok());
  ASSERT_TRUE(settings::write_file_durably(destination, bytes_of("second, longer")).ok());
  EXPECT_EQ(read_text(destination), "second, longer");
  EXPECT_EQ(names_in(destination.parent_path()),
            (std::set<std::string>{"latest-status-beacon.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(destination.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DurableWrite, SkipsStagingNamesThatExist) {
  test::ScratchDir scratch;
  std::set<std::string> planted;
  // Takes the staging names 0 to 299 for this process, so a writer using this pattern must step
  // past the taken ones without overwriting them.
  for (int sequence = 0; sequence < 300; ++sequence) {
    std::string name = "doc.json.tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(sequence);
    scratch.write(name, "planted");
    planted.insert(name);
  }
  ASSERT_TRUE(settings::write_file_durably(scratch / "doc.json", bytes_of("{}")).ok());
  EXPECT_EQ(read_text(scratch / "doc.json"), "{}");
  auto names = names_in(scratch.path());
  names.erase("doc.json");
  EXPECT_EQ(names, planted);
  EXPECT_EQ(read_text(scratch / *planted.begin()), "planted");
}

TEST(DurableWrite, FailureKeepsTheOldContentAndRemovesTheStagingFile) {
  struct Case {
    platform::FaultOp op;
    int error;
  };
  const Case cases[] = {
      {platform::FaultOp::write, EIO},
      {platform::FaultOp::fsync, EIO},
      {platform::FaultOp::rename, EXDEV},
      {platform::FaultOp::rename, EBUSY},  // busy past every retry
  };
  // Waits between retries become instant, so the case that stays busy takes no real time.
  platform::Sleeper previous = platform::set_sleeper([](std::chrono::milliseconds) {});
  for (const auto& c : cases) {
    test::ScratchDir scratch;
    scratch.write("settings.json", "old");
    {
      // Failing up to 100 calls in a row outlasts the retries; a single failure could be hidden by
      // a successful second try.
      platform::ScopedFault fault({.op = c.op, .nth = 1, .error = c.error, .times = 100});
      auto written = settings::write_file_durably(scratch / "settings.json", bytes_of("new"));
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(platform::os_error(written.error()), c.error);
    }
    EXPECT_EQ(read_text(scratch / "settings.json"), "old");
    EXPECT_EQ(names_in(scratch.path()), (std::set<std::string>{"settings.json"}));
  }
  platform::set_sleeper(previous);
}

}  // namespace
}  // namespace qs::settings_io
