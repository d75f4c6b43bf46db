/*
 * Exercises the lock files of a repository in a scratch folder: the tests plant records, claims,
 * links or dead processes under `locks`, ask for a lock in one of three modes, and compare the
 * refusal text and the names left behind. A refused attempt must take back whatever it created,
 * which is why so many tests end by listing the folder. Clock steps, disk errors and races come
 * from scoped objects declared before the call they affect, so their position in a test matters.
 */
#include "repo_lock/local_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "repo_lock/lock_test_support.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::repo_lock {
namespace {

namespace fs = std::filesystem;
using test::owner_record;
using test::this_host;

// Busy refusals are compared as whole sentences, so this ending is appended to each expected text.
const std::string k_tail =
    " Try again when it finishes. Quorrelstone only clears this automatically when this computer "
    "proves the owning process has exited; a lock from another computer requires explicit "
    "recovery after confirming that task has stopped.";

// A missing folder gives an empty list, so an empty result does not prove that the folder exists.
// The names are sorted because directory order is unspecified and the tests compare complete
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The expected refusal for a record that cannot be read. It takes the path of the claim or file at
// fault, because no owner is known to name.
std::string unreadable_refusal(const fs::path& record, const std::string& reason) {
  return "The repository lock record " + record.native() + " is unreadable (" + reason +
         "), so the task holding this backup location cannot be named. Quorrelstone clears it "
         "automatically when this computer proves its owner has exited, or once it has stayed "
         "unreadable for 6 minutes; otherwise remove it after confirming that no Quorrelstone task "
         "is using this backup location.";
}

// The members are initialised in the order they are declared: `root` needs `dir`, and `locks`
// needs `root`.
struct LockFixture : ::testing::Test {
  test::ScratchDir dir;
  test::WarningLog warnings;
  fs::path root = dir.mkdir("repo");
  fs::path locks = root / "locks";

  // The interval of one hour keeps the heartbeat from renewing files, and so changing their age,
  // while a test runs.
  engine_error::Result<LocalRepositoryLock> acquire(LockMode mode,
                                                    std::string_view operation = "restore") {
    return acquire_local_lock(root, mode, operation, warnings.settings(std::chrono::hours(1)));
  }
  // Makes a real attempt, which may clear stale entries before it is refused. A lock granted
  // against expectation fails the test, is dropped on return and yields an empty text.
  std::string refusal(LockMode mode) {
    auto lock = acquire(mode);
    EXPECT_FALSE(lock.ok());
    return lock.ok() ? std::string() : lock.error().to_string();
  }
};

TEST(LockMessages, BusyMessageShowsOwnerNameAndAge) {
  // The process number 7 is in the record but does not appear in the message, which names only the
  // operation and the computer.
  records::repo_records::LockInfo owner{7, "pc-1", "backup", "shared", ""};
  struct Case {
    std::optional<records::repo_records::LockInfo> owner;
    std::optional<BusyEntry> entry;
    std::string head;
  };
  const std::string with_owner = "Another Quorrelstone task (backup on pc-1) is using this backup location right now.";
  const std::string without = "Another Quorrelstone task is using this backup location right now.";
  // Ages are given in seconds below 90 and from there in whole minutes rounded down: 90 / 60 gives
  // 1, and 179 / 60 gives 2. Without an age the "held" part is left out, and without an owner the
  // operation and computer are.
  const Case cases[] = {
      {owner, std::nullopt, with_owner},
      {std::nullopt, BusyEntry{"exclusive.claim", std::nullopt}, without + " (lock file: exclusive.claim)"},
      {owner, BusyEntry{"a.lock", 0}, with_owner + " (lock file: a.lock, held 0s)"},
      {owner, BusyEntry{"a.lock", 89}, with_owner + " (lock file: a.lock, held 89s)"},
      {owner, BusyEntry{"a.lock", 90}, with_owner + " (lock file: a.lock, held ~1m)"},
      {owner, BusyEntry{"a.lock", 179}, with_owner + " (lock file: a.lock, held ~2m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(busy_message(c.owner, c.entry), c.head + k_tail);
}

TEST(LockMessages, TokensCarryTheCleanedHostPidTimeAndCounter) {
  EXPECT_EQ(token_host_part("pc-1.lan_x"), "pc-1.lan_x");
  // The é takes two bytes but becomes one underscore, so characters are replaced and not bytes:
  // the slash and the é give the two at the end.
  EXPECT_EQ(token_host_part("pc 1/\xc3\xa9"), "pc_1__");
  // The host part is cut to 64 characters, which bounds the length of the file names built from
  // it.
  EXPECT_EQ(token_host_part(std::string(70, 'a')), std::string(64, 'a'));
  // The token carries the value from before the increment, so it ends in 5 while the counter moves
  // to 6. Two tokens made by one process at the same moment therefore still differ.
  std::atomic<uint64_t> counter{5};
  LockIdentity self{"h st", 12};
  std::string token = make_holder_token(self, counter);
  EXPECT_TRUE(token.starts_with("h_st-12-")) << token;
  EXPECT_TRUE(token.ends_with("-5")) << token;
  EXPECT_EQ(counter.load(), 6u);
}

TEST(LockMessages, ProcessExitIsProvenOnlyForAProcessThatIsGone) {
  struct Case {
    uint64_t pid;
    ProcessExit expected;
  };
  // The first three numbers name no single process: 0 and -1 address groups in kill(), 0xFFFFFFFF
  // turns into -1 as a 32-bit pid_t, and INT_MAX + 1 does not fit into one. They have to stay
  // undecided, because a wrong "exited" would let a live lock be cleared.
  const Case cases[] = {
      {0, ProcessExit::undecided},
      {static_cast<uint64_t>(INT_MAX) + 1, ProcessExit::undecided},
      {0xFFFFFFFFu, ProcessExit::undecided},
      {static_cast<uint64_t>(getpid()), ProcessExit::running},
      {test::exited_process_id(), ProcessExit::exited},
  };
  for (const auto& c : cases) EXPECT_EQ(process_has_exited(c.pid), c.expected) << c.pid;
}

TEST_F(LockFixture, SharedHoldersAndOneWriterCoexistAndExcludeTheRest) {
  auto first = acquire(LockMode::shared);
  auto second = acquire(LockMode::shared);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Each shared holder has a file of its own, so one can leave without touching the other's.
  EXPECT_NE(first->lock_file(), second->lock_file());
  EXPECT_TRUE(first->lock_file()->filename().string().starts_with("shared-"));
  EXPECT_TRUE(first->has_heartbeat());

  // The writer is admitted while both shared locks are held.
  auto writer = acquire(LockMode::writer, "backup");
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  ASSERT_TRUE(writer->claim_folder());
  EXPECT_EQ(*writer->claim_folder(), locks / "writer.claim");
  std::string owner_file = writer->lock_file()->filename().string();
  EXPECT_TRUE(owner_file.starts_with("owner-")) << owner_file;
  const std::string host = this_host();

  // The refusal points to the owner file inside the claim, not to the claim folder.
  EXPECT_EQ(refusal(LockMode::writer), "Another Quorrelstone task (backup on " + host +
                                           ") is using this backup location right now. (lock file: " +
                                           owner_file + ", held 0s)" + k_tail);
  // Two shared holders also stand in the way of an exclusive lock, but the text is the same as for
  // a second writer, so the writer's claim is what gets reported.
  EXPECT_EQ(refusal(LockMode::exclusive), refusal(LockMode::writer));

  writer->release();
  // With only shared holders left, the exclusive claim is taken and given back again.
  EXPECT_EQ(refusal(LockMode::exclusive),
            "Another Quorrelstone task (restore on " + host + ") is using this backup location right now." + k_tail);
  EXPECT_EQ(names_in(locks).size(), 2u);
  first->release();
  second->release();
  EXPECT_TRUE(names_in(locks).empty());

  auto exclusive = acquire(LockMode::exclusive);
  ASSERT_TRUE(exclusive.ok()) << exclusive.error().to_string();
  // The holder is this very process and is refused all the same: the lock cannot be taken again by
  // its owner.
  for (LockMode mode : {LockMode::shared, LockMode::writer, LockMode::exclusive}) {
    EXPECT_NE(refusal(mode).find("(restore on " + host + ")"), std::string::npos);
  }
}

TEST_F(LockFixture, RefusalsNameTheOwnersOfForeignEntries) {
  // The record names another computer, where the process number cannot be looked up from here, so
  // it has to be respected.
  const std::string other = owner_record(4242, "other-computer", "prune", "shared");
  struct Case {
    // Kept as a function because the entry may only be written after the loop has emptied the lock
    // folder.
    std::function<void()> arrange;
    LockMode mode;
    std::string head;  // before " (lock file" or the tail
    std::string piece;
  };
  // A refusal over shared holders names no lock file, while one over a claim or an exclusive file
  // does. The file holding "garbage" still blocks: its owner is left out, but its name and age are
  // shown.
  const Case cases[] = {
      {[&] { dir.write("repo/locks/shared-x.lock", other); }, LockMode::exclusive,
       "Another Quorrelstone task (prune on other-computer) is using this backup location right now.", ""},
      {[&] { dir.write("repo/locks/exclusive.claim/owner-o.lock", other); }, LockMode::shared,
       "Another Quorrelstone task (prune on other-computer) is using this backup location right now.",
       " (lock file: owner-o.lock, held 0s)"},
      {[&] { dir.write("repo/locks/exclusive.lock", "garbage"); }, LockMode::writer,
       "Another Quorrelstone task is using this backup location right now.", " (lock file: exclusive.lock, held 0s)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(locks);
    c.arrange();
    auto before = names_in(locks);
    EXPECT_EQ(refusal(c.mode), c.head + c.piece + k_tail);
    // The refused acquisition left nothing of its own behind.
    EXPECT_EQ(names_in(locks), before);
  }
}

TEST_F(LockFixture, AFutureWriteTimeDropsTheAgeButKeepsTheName) {
  auto file = dir.write("repo/locks/exclusive.lock", owner_record(1, "far", "backup"));
  // A write time one hour ahead would give a negative age, which the message must leave out and
  // not print.
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(refusal(LockMode::shared),
            "Another Quorrelstone task (backup on far) is using this backup location right now. (lock file: "
            "exclusive.lock)" + k_tail);
}

TEST_F(LockFixture, StaleOwnersOfThisComputerAreClearedOthersNever) {
  const std::string host = this_host();
  const uint32_t gone = test::exited_process_id();
  // The same host in capitals tests that hosts are compared exactly. A name without lowercase
  // letters would come out unchanged, so an X is added to make it differ.
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == host) upper += "X";
  struct Case {
    std::string entry;
    std::string record;
    bool cleared;
  };
  // An entry is cleared only if its host is exactly this one and its process is proven gone. The
  // rows that stay each miss one condition: a running process, another host, another spelling,
  // process number 0, and a record that does not parse.
  const Case cases[] = {
      {"shared-old.lock", owner_record(gone, host), true},
      {"exclusive.lock", owner_record(gone, host, "backup", "exclusive"), true},
      {"exclusive.claim/owner-old.lock", owner_record(gone, host, "backup", "exclusive"), true},
      {"writer.claim/owner-old.lock", owner_record(gone, host, "backup", "writer"), true},
      {"shared-self.lock", owner_record(static_cast<uint32_t>(getpid()), host), false},
      {"shared-far.lock", owner_record(gone, "other-computer"), false},
      {"shared-case.lock", owner_record(gone, upper), false},
      {"shared-undecided.lock", owner_record(0, host), false},
      {"shared-unreadable.lock", "{", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(locks);
    dir.write("repo/locks/" + c.entry, c.record);
    // Exclusive mode conflicts with each kind of entry in the table, so the lock is granted only
    // if the entry was cleared.
    auto lock = acquire(LockMode::exclusive);
    EXPECT_EQ(lock.ok(), c.cleared) << c.entry;
    std::vector<std::string> left = names_in(locks);
    if (c.cleared) {
      // Only the new claim remains; the stale entry and its moved-aside copy are gone.
      EXPECT_EQ(left, std::vector<std::string>{"exclusive.claim"}) << c.entry;
    } else {
      // The refused attempt may have made its own claim before it met the entry, and that claim
      // must be gone again.
      EXPECT_FALSE(fs::exists(locks / "exclusive.claim")) << c.entry;
      EXPECT_TRUE(fs::exists(locks / c.entry)) << c.entry;
    }
  }
}

// A claim is prepared under a staging name with its owner file and then moved into place: what a
// task killed during that preparation leaves never blocks, and another task's preparation is
// never touched.
TEST_F(LockFixture, AClaimLeftHalfPreparedBlocksNothingAndIsClearedWhenItsMakerIsGone) {
  // Staging names carry the cleaned form of the host, so a comparison with the raw host name could
  // miss them.
  const std::string token_host = token_host_part(this_host());
  const uint32_t gone = test::exited_process_id();
  struct Case {
    std::string entry;
    bool cleared;
  };
  // The maker is known from the folder name, since a task may die before it writes the owner file.
  // The first two rows name a dead process of this computer; the third names this process and the
  // last another computer, so both of those must stay.
  const Case cases[] = {
      {util::fmt(".claiming-{}-{}-1-0", token_host, gone), true},
      {util::fmt(".claiming-{}-{}-1-0/owner-{}-{}-1-1.lock", token_host, gone, token_host, gone), true},
      {util::fmt(".claiming-{}-{}-1-0", token_host, getpid()), false},
      {util::fmt(".claiming-other-computer-{}-1-0", gone), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(locks);
    if (c.entry.ends_with(".lock")) {
      dir.write("repo/locks/" + c.entry, owner_record(gone, this_host(), "backup", "exclusive"));
    } else {
      dir.mkdir("repo/locks/" + c.entry);
    }
    // Cuts off the owner file if there is one. Without a slash find returns npos, and substr then
    // keeps the whole name.
    const std::string top = c.entry.substr(0, c.entry.find('/'));
    auto lock = acquire(LockMode::exclusive);
    ASSERT_TRUE(lock.ok()) << c.entry << ": " << lock.error().to_string();
    // The held claim holds its owner file, and nothing of the new lock is left staged.
    std::vector<std::string> owners = names_in(locks / "exclusive.claim");
    ASSERT_EQ(owners.size(), 1u) << c.entry;
    EXPECT_TRUE(owners[0].starts_with("owner-")) << c.entry;
    std::vector<std::string> expected{"exclusive.claim"};
    // The dot sorts before letters, so the staged folder has to come first to match the sorted
    // list from names_in.
    if (!c.cleared) expected.insert(expected.begin(), top);
    EXPECT_EQ(names_in(locks), expected) << c.entry;
    lock->release();
  }
}

TEST_F(LockFixture, AHolderThatDiedWithoutReleasingIsClearedByTheNextTask) {
  // Two pipes give the order of events: the child reports when it has tried for the lock, and the
  // parent tells it when to die.
  int ready[2];  // child to parent
  int done[2];   // parent to child
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child uses no test assertions and reports by one byte; a failure recorded in its copy of
    // the process would not reach the parent.
    auto lock = acquire_local_lock(root, LockMode::exclusive, "backup");
    char ok = lock.ok() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // The child blocks here with the claim in its hands until the parent has seen the refusal.
    char wait_for_parent;
    (void)!read(done[0], &wait_for_parent, 1);
    _exit(0);  // dies holding the claim: no destructor runs
  }
  char ok = 0;
  // Waits until the child has made its attempt; asking for the lock earlier would be a race.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // While the holder lives, another process is refused with its owner.
  EXPECT_NE(refusal(LockMode::shared).find("(backup on " + this_host() + ")"), std::string::npos);
  char go = 'g';
  ASSERT_EQ(write(done[1], &go, 1), 1);
  int status = 0;
  // The child must be reaped before the next attempt, since a zombie still occupies its process
  // number and could pass for a running owner.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // The claim outlived its owner, so the attempt below has something stale to clear.
  EXPECT_TRUE(fs::exists(locks / "exclusive.claim"));
  auto lock = acquire(LockMode::shared);
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_FALSE(fs::exists(locks / "exclusive.claim"));
}

TEST_F(LockFixture, HeartbeatRenewsTheHoldersFileAndWarnsOncePerRunOfFailures) {
  // Uses the default settings of the warning log in place of the one-hour interval, since this
  // test needs renewals to happen.
  auto lock = acquire_local_lock(root, LockMode::shared, "restore", warnings.settings());
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  const fs::path file = *lock->lock_file();
  std::vector<std::string> thread_names;
  // Linux lists each thread of the process here, and its `comm` file ends in a newline. Thread
  // names are limited to 15 characters, which "qs-repo-lock-hb" uses up exactly.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    thread_names.push_back(test::read_text(task.path() / "comm"));
  }
  EXPECT_NE(std::find(thread_names.begin(), thread_names.end(), "qs-repo-lock-hb\n"), thread_names.end());
  // The file is dated back one hour and the wait asks for a time more than 30 minutes later, which
  // only a renewal to the present can bring about.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);
  EXPECT_TRUE(test::eventually([&] { return fs::last_write_time(file) > old + std::chrono::minutes(30); }));

  // A renewal does not create the missing file again but fails, and the first failure is what
  // writes the warning.
  fs::remove(file);
  EXPECT_TRUE(test::eventually([&] { return !warnings.lines().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several more failing renewals
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0], "Quorrelstone repository-lock heartbeat could not refresh " + file.native() +
                                     ": No such file or directory (os error 2). The live owner pid still "
                                     "prevents automatic reclaim.");
  // A successful renewal arms the warning again.
  test::ScratchDir scratch;
  fs::copy_file(scratch.write("f", "x"), file);
  // Dating the new file back makes the next renewal visible in the same way as the first.
  fs::last_write_time(file, old);
  EXPECT_TRUE(test::eventually([&] { return fs::last_write_time(file) > old + std::chrono::minutes(30); }));
  // The file becomes a folder in one step: a renewal between a removal and a creation would
  // warn of a missing file instead.
  const fs::path folder = file.native() + ".folder";
  fs::create_directory(folder);
  // RENAME_EXCHANGE swaps the two names atomically, so the heartbeat finds either the file or the
  // folder but never a gap.
  ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
  // After the swap this name belongs to the former lock file, so the removal takes the file and
  // leaves the folder in its place.
  fs::remove(folder);
  ASSERT_TRUE(test::eventually([&] { return warnings.lines().size() == 2; }));
  EXPECT_NE(warnings.lines()[1].find("repository lock heartbeat marker is not a regular file"), std::string::npos);
  // By now this is an empty folder. The release that follows has to cope with the lock's own file
  // being gone.
  fs::remove(file);
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(names_in(locks).empty());
}

TEST_F(LockFixture, AFailureToWriteOurOwnFileIsReportedAsOursAndLeavesNothing) {
  for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
    fs::remove_all(locks);
    fs::create_directory(locks);
    // A single injected write error stands for a failing disk; the text must end in that error.
    platform::ScopedFault fault({platform::FaultOp::write, 1, EIO, 1, nullptr});
    std::string text = refusal(mode);
    // The comparison stops after the folder and slash because the file name that follows carries a
    // token made at run time.
    EXPECT_TRUE(text.starts_with("Quorrelstone could not lock this backup location (" + locks.native() + "/"))
        << text;
    EXPECT_TRUE(text.ends_with("): Input/output error (os error 5)")) << text;
    // A failure of our own must not be told as another task's lock, which would send the user
    // waiting for nobody.
    EXPECT_EQ(text.find("Another Quorrelstone task"), std::string::npos) << text;
    EXPECT_TRUE(names_in(locks).empty());
  }
}

// Puts links where the lock code lists, creates and deletes, and checks that the folder they lead
// to keeps its two files.
TEST_F(LockFixture, LinksInTheLockFolderNeverReachOutside) {
  const fs::path outside = dir.mkdir("outside");
  const uint32_t gone = test::exited_process_id();
  // Both records name a dead process of this computer, so they are just what stale clearing would
  // delete if it followed a link to them.
  dir.write("outside/owner-x.lock", owner_record(gone, this_host()));
  dir.write("outside/shared-y.lock", owner_record(gone, this_host()));

  // `locks` itself a link: refused, nothing created or removed beyond it.
  dir.symlink("repo/locks", outside);
  for (LockMode mode : {LockMode::shared, LockMode::writer, LockMode::exclusive}) {
    EXPECT_FALSE(acquire(mode).ok());
  }
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"owner-x.lock", "shared-y.lock"}));

  // A claim that is a link is an unreadable lock record and is never cleared through.
  fs::remove(locks);
  // Removing a link deletes the link and not its target, so a real folder can now take its place.
  fs::create_directory(locks);
  dir.symlink("repo/locks/exclusive.claim", outside);
  dir.symlink("repo/locks/shared-z.lock", outside / "shared-y.lock");
  EXPECT_EQ(refusal(LockMode::shared), unreadable_refusal(locks / "exclusive.claim", "the claim is a symbolic link"));
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"owner-x.lock", "shared-y.lock"}));
  // The links stay as well: a refusal clears neither the claim nor the shared file.
  EXPECT_EQ(names_in(locks), (std::vector<std::string>{"exclusive.claim", "shared-z.lock"}));
}

TEST_F(LockFixture, SwapClaimsBesideTheLockRootRefuseOrAreInspectedSafely) {
  // The folder sits beside the repository in its parent, and an entry in it concerns the
  // repository of the same name.
  const fs::path claims = dir / ".quorrelstone-repo-swap-claims";
  struct Case {
    std::function<void()> arrange;
    std::string expected;  // empty: the lock is taken
  };
  const std::string not_real = "Quorrelstone could not safely inspect repository swap claims because " +
                               claims.native() + " is not a real directory.";
  // An absent folder, an empty one and an entry for `other-repo` do not block. A plain file or a
  // link in place of the folder is refused, since its content cannot be relied on. An entry named
  // `repo` blocks, and if it is a folder with an owner record the owner is named.
  const Case cases[] = {
      {[] {}, ""},
      {[&] { fs::create_directory(claims); }, ""},
      {[&] { dir.write(".quorrelstone-repo-swap-claims/other-repo", "x"); }, ""},
      {[&] { dir.write(".quorrelstone-repo-swap-claims", "x"); }, not_real},
      {[&] { dir.symlink(".quorrelstone-repo-swap-claims", dir.mkdir("real")); }, not_real},
      {[&] { dir.write(".quorrelstone-repo-swap-claims/repo", "x"); },
       "Another Quorrelstone task is using this backup location right now. (lock file: repo, held 0s)" + k_tail},
      {[&] { dir.write(".quorrelstone-repo-swap-claims/repo/owner-a.lock", owner_record(9, "pc-9", "migrate")); },
       "Another Quorrelstone task (migrate on pc-9) is using this backup location right now. (lock file: "
       "owner-a.lock, held 0s)" + k_tail},
  };
  for (const auto& c : cases) {
    fs::remove_all(claims);
    // If the claims were a link, the line above removed only the link, so its target needs a
    // removal of its own before mkdir can make it again.
    fs::remove_all(dir / "real");
    c.arrange();
    // Declared inside the loop, so a lock that was granted is released before the next row is
    // arranged.
    auto lock = acquire(LockMode::shared);
    if (c.expected.empty()) {
      EXPECT_TRUE(lock.ok()) << lock.error().to_string();
    } else {
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error().to_string(), c.expected);
    }
  }
  auto at_top = check_swap_claims("/");
  ASSERT_FALSE(at_top.ok());
  EXPECT_EQ(at_top.error().to_string(), "repository root has no parent for swap coordination: /");
  // A parent that does not exist can hold no swap claims, so this counts as clear and not as an
  // error.
  EXPECT_TRUE(check_swap_claims(dir / "missing-parent" / "repo").ok());
}

TEST_F(LockFixture, ASwapClaimMadeDuringTheRoadFailsTheLockAndLeavesNothing) {
  // The lock folder must exist beforehand, or its creation would be the first one and would
  // trigger the hook too early.
  fs::create_directory(locks);
  // The writer road's first folder creation is its claim; the swap claim appears just before.
  platform::ScopedFault fault({platform::FaultOp::mkdir, 1, 0, 1,
                               [&] { dir.write(".quorrelstone-repo-swap-claims/repo", ""); }});
  // The swap claim was absent when the attempt began, so the refusal shows that the claims are
  // looked at after the lock's own claim is made.
  EXPECT_EQ(refusal(LockMode::writer),
            "Another Quorrelstone task is using this backup location right now. (lock file: repo, held 0s)" + k_tail);
  // Confirms that the hook ran, so the swap claim really appeared in the middle of the attempt.
  EXPECT_EQ(fault.hits(), 1u);
  EXPECT_TRUE(names_in(locks).empty());
}

// A claim is prepared under another name and moved to its own. Where the move cannot be made (a
// file system without no-replace renames), the claim is made in place instead; where the claim
// appeared meanwhile, the lock is refused. Either way no prepared folder is left behind.
TEST_F(LockFixture, AClaimThatCannotBeMovedIsMadeInPlaceOrRefused) {
  struct Case {
    // EINVAL is what renameat2 reports when the file system does not support the requested flag,
    // and EEXIST when the target is already there.
    int error;
    bool taken;
  } cases[] = {{EINVAL, true}, {EEXIST, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(locks);
    fs::create_directory(locks);
    // For EEXIST the hook creates the rival claim, so that the disk agrees with the error being
    // reported.
    platform::ScopedFault fault({platform::FaultOp::rename, 1, c.error, 1,
                                 [&] { if (!c.taken) fs::create_directory(locks / "writer.claim"); }});
    auto lock = acquire(LockMode::writer);
    EXPECT_EQ(fault.hits(), 1u);
    if (!c.taken) {
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error().to_string(), unreadable_refusal(locks / "writer.claim", "the claim holds no owner record"));
      EXPECT_EQ(names_in(locks), std::vector<std::string>{"writer.claim"});
      // The rival's folder must stay empty: an owner file put there would make another task's
      // claim look like ours.
      EXPECT_TRUE(names_in(locks / "writer.claim").empty());
      continue;
    }
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(names_in(locks), std::vector<std::string>{"writer.claim"});
    EXPECT_TRUE(fs::is_directory(locks / "writer.claim"));
    ASSERT_EQ(names_in(locks / "writer.claim").size(), 1u);
    EXPECT_TRUE(names_in(locks / "writer.claim").front().starts_with("owner-"));
    lock->release();
    EXPECT_TRUE(names_in(locks).empty());
  }
}

TEST_F(LockFixture, MissingLockRootAndParentsAreCreated) {
  // None of these three folders exists yet, so the attempt has to create the whole chain before it
  // can place its claim.
  const fs::path deep = dir / "a" / "b" / "repo";
  auto lock = acquire_local_lock(deep, LockMode::writer, "restore", warnings.settings(std::chrono::hours(1)));
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_TRUE(fs::is_directory(deep / "locks" / "writer.claim"));
  lock->release();
  EXPECT_TRUE(names_in(deep / "locks").empty());
}

TEST_F(LockFixture, OwnerRecordsAreCreatedNewAndNeverReplaced) {
  fs::create_directory(locks);
  // Owner files are created relative to an open folder, so the test needs a descriptor and not a
  // path.
  auto fd = platform::open_path(locks, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  // The record keeps the host as it is, é included, whereas tokens replace such characters. Hosts
  // in records can therefore be compared exactly.
  LockIdentity self{"host-\xc3\xa9", 77};
  ASSERT_TRUE(serialize_lock_owner(*fd, "a.lock", LockMode::writer, "restore", self).ok());
  auto info = records::repo_records::parse_lock_info_json(test::read_text(locks / "a.lock"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->pid, 77u);
  EXPECT_EQ(info->host, "host-\xc3\xa9");
  EXPECT_EQ(info->mode, "writer");
  EXPECT_TRUE(info->created.ends_with("+00:00")) << info->created;
  // The second record uses another mode and operation under the same name, and must be refused
  // because the file exists.
  auto again = serialize_lock_owner(*fd, "a.lock", LockMode::shared, "other", self);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().io_error()->kind(), engine_error::IoErrorKind::already_exists);
  // The first operation is still there, so the refused call neither truncated nor rewrote the
  // file.
  EXPECT_EQ(
      records::repo_records::parse_lock_info_json(test::read_text(locks / "a.lock"))->operation,
      "restore");
}



// Covers claims whose owner cannot be read from a record. They can be cleared in two ways: the
// owner file's name proves its process dead, or the record has stayed unreadable for long enough.
TEST_F(LockFixture, ClaimsWithoutAReadableOwnerRecordNameTheRecordAndAreClearedWhenProvenDead) {
  const uint32_t gone = test::exited_process_id();
  const std::string host_part = token_host_part(this_host());
  // Seven and five minutes lie on either side of the six-minute limit named in the refusal.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(7);
  const auto lately = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // With an empty or broken record the name is the only evidence left: it holds the host and the
  // process number. The second name has a foreign host and the third a running process, so neither
  // proves a death.
  const std::string dead_name = "owner-" + host_part + "-" + std::to_string(gone) + "-17-0.lock";
  const std::string far_name = "owner-far-computer-" + std::to_string(gone) + "-17-0.lock";
  const std::string self_name = "owner-" + host_part + "-" + std::to_string(getpid()) + "-17-0.lock";
  struct Case {
    std::string claim;  // in locks
    std::optional<std::string> owner_file;
    std::string record;
    std::optional<fs::file_time_type> written;
    LockMode mode;
    bool cleared;
    std::string reason;  // of the refusal when not cleared; empty: the owner file's read error
  };
  // An empty `dead_name` file is cleared at once, while the same file under `far_name` or
  // `self_name` stays. "owner-x.lock" names no process, so it stays while it is new and goes when
  // it was written seven minutes ago. The claim without an owner file behaves alike: five minutes
  // keep it, seven clear it.
  const Case cases[] = {
      {"exclusive.claim", std::nullopt, "", std::nullopt, LockMode::shared, false, "the claim holds no owner record"},
      {"exclusive.claim", std::nullopt, "", lately, LockMode::shared, false, "the claim holds no owner record"},
      {"writer.claim", std::nullopt, "", std::nullopt, LockMode::exclusive, false, "the claim holds no owner record"},
      {"exclusive.claim", std::nullopt, "", long_ago, LockMode::shared, true, ""},
      {"exclusive.claim", "owner-x.lock", "", std::nullopt, LockMode::shared, false, ""},
      {"writer.claim", "owner-x.lock", "{", std::nullopt, LockMode::writer, false, ""},
      {"exclusive.claim", far_name, "", std::nullopt, LockMode::shared, false, ""},
      {"exclusive.claim", self_name, "", std::nullopt, LockMode::shared, false, ""},
      {"exclusive.claim", dead_name, "", std::nullopt, LockMode::shared, true, ""},
      {"exclusive.claim", "owner-x.lock", "{", long_ago, LockMode::exclusive, true, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.claim + "/" + c.owner_file.value_or("") + " " + c.record;
    fs::remove_all(locks);
    fs::path entry = dir.mkdir("repo/locks/" + c.claim);
    if (c.owner_file) entry = dir.write("repo/locks/" + c.claim + "/" + *c.owner_file, c.record);
    // The time goes on the owner file if there is one, otherwise on the claim folder. In the last
    // row the folder is new and the file old, and the claim is still cleared, so the file's time
    // decides.
    if (c.written) fs::last_write_time(entry, *c.written);
    auto lock = acquire(c.mode);
    EXPECT_EQ(lock.ok(), c.cleared) << label;
    // Also skips a lock granted against expectation, since there would be no error to read below.
    if (c.cleared || lock.ok()) continue;
    EXPECT_TRUE(fs::exists(entry)) << label;
    const std::string text = lock.error().to_string();
    if (!c.reason.empty()) {
      EXPECT_EQ(text, unreadable_refusal(locks / c.claim, c.reason)) << label;
    } else {
      // The reason in brackets is the read error itself, so only the text before it is compared.
      const std::string head = "The repository lock record " + (locks / c.claim / *c.owner_file).native() + " is unreadable (";
      EXPECT_TRUE(text.starts_with(head)) << text;
      EXPECT_EQ(text.find("Another Quorrelstone task"), std::string::npos) << text;
    }
  }
}

TEST_F(LockFixture, UnreadableSharedFilesAndClaimsThatAreNoFoldersAreNamedAndClearedLikeOwnerlessClaims) {
  const uint32_t gone = test::exited_process_id();
  const std::string host_part = token_host_part(this_host());
  const std::string dead = "shared-" + host_part + "-" + std::to_string(gone) + "-17-0.lock";
  const std::string live = "shared-" + host_part + "-1-17-0.lock";  // a process that runs
  const std::string far = "shared-far-computer-" + std::to_string(gone) + "-17-0.lock";
  const std::string far_owner = "exclusive.claim/owner-far-computer-" + std::to_string(gone) + "-17-0.lock";
  const std::string by_age =
      "Quorrelstone clears it automatically when this computer proves its owner has exited, or once it has "
      "stayed unreadable for 6 minutes;";
  const std::string never =
      "It was written by another computer, so Quorrelstone never clears it automatically; remove it after "
      "confirming that no Quorrelstone task is using this backup location.";
  fs::path outside = dir.mkdir("outside");
  // At once needs a name that proves a dead process here; with age applies where nothing is
  // proven; never is for names that carry another computer.
  enum class Clears { at_once, with_age, never };
  struct Case {
    std::string entry;  // in locks
    std::optional<std::string> content;  // a file with this content; nothing: a link to a folder
    LockMode mode;
    Clears clears;
    std::string reason;  // of the refusal; empty: the record's read error
  };
  // The claim that is a plain file holds a readable record of the computer "far", yet it is
  // cleared with age: something that is no folder is judged by its kind and its record is not
  // used. `far_owner` is the opposite, as the host in its name protects it for good.
  const Case cases[] = {
      {dead, "", LockMode::exclusive, Clears::at_once, ""},
      {live, "{", LockMode::exclusive, Clears::with_age, ""},
      {"shared-x.lock", "{not json", LockMode::exclusive, Clears::with_age, ""},
      {far, "", LockMode::exclusive, Clears::never, ""},
      {far_owner, "", LockMode::shared, Clears::never, ""},
      {"exclusive.claim", owner_record(1, "far", "backup", "exclusive"), LockMode::shared, Clears::with_age,
       "the claim is not a folder"},
      {"writer.claim", "", LockMode::exclusive, Clears::with_age, "the claim is not a folder"},
      {"exclusive.claim", std::nullopt, LockMode::writer, Clears::with_age, "the claim is a symbolic link"},
  };
  for (const auto& c : cases) {
    fs::remove_all(locks);
    if (c.content) {
      dir.write("repo/locks/" + c.entry, *c.content);
    } else {
      dir.mkdir("repo/locks");
      dir.symlink("repo/locks/" + c.entry, outside);
    }
    const fs::path entry = locks / c.entry;
    // The planted entries keep their real write times, so moving this clock forward makes them
    // older without any waiting.
    platform::ScopedFakeClock clock;
    auto first = acquire(c.mode);
    if (c.clears == Clears::at_once) {
      EXPECT_TRUE(first.ok()) << c.entry;
      // symlink_status looks at the entry itself; exists on the path would follow a link and
      // report on its target.
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << c.entry;
      continue;
    }
    ASSERT_FALSE(first.ok()) << c.entry;
    const std::string text = first.error().to_string();
    if (!c.reason.empty()) {
      EXPECT_EQ(text, unreadable_refusal(entry, c.reason)) << c.entry;
    } else {
      EXPECT_TRUE(text.starts_with("The repository lock record " + entry.native() + " is unreadable (")) << text;
      // A foreign record must not promise automatic clearing, so its refusal closes with a
      // different sentence.
      const std::string& closing = c.clears == Clears::never ? never : by_age;
      EXPECT_NE(text.find(closing), std::string::npos) << text;
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << c.entry;
    // Two heartbeat intervals without a write.
    clock.advance(k_unreadable_claim_stale_age);
    // The same request as before, with nothing changed but the clock.
    auto later = acquire(c.mode);
    EXPECT_EQ(later.ok(), c.clears == Clears::with_age) << c.entry;
    EXPECT_EQ(fs::exists(fs::symlink_status(entry)), c.clears == Clears::never) << c.entry;
  }
  // A link at a claim's name was removed as a link: what it pointed at is untouched.
  EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(LockFixture, LockAgesAreReadFromTheClock) {
  // A claim without an owner record is respected while it is younger than the stale age and
  // cleared once the clock has moved past it; the refusal of a live lock shows its age.
  fs::path claim = dir.mkdir("repo/locks/exclusive.claim");
  platform::ScopedFakeClock clock;
  const std::string refused = unreadable_refusal(locks / "exclusive.claim", "the claim holds no owner record");
  EXPECT_EQ(refusal(LockMode::shared), refused);
  clock.advance(k_unreadable_claim_stale_age - std::chrono::seconds(1));
  // The refusal of an unreadable record shows no age, so the text stays the same as time passes.
  EXPECT_EQ(refusal(LockMode::shared), refused);
  EXPECT_TRUE(fs::exists(claim));
  // The two steps add up to exactly the stale age, which is already enough to clear the claim.
  clock.advance(std::chrono::seconds(1));
  {
    // The inner block releases this lock before the folder is emptied for the second half.
    auto lock = acquire(LockMode::shared);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_FALSE(fs::exists(claim));
  }

  fs::remove_all(locks);
  dir.write("repo/locks/exclusive.lock", owner_record(1, "far", "backup"));
  // The clock is still ahead by the stale age, and a file written now would look minutes old;
  // setting it back makes the age start at 0.
  clock.set(std::chrono::system_clock::now());
  const std::string head =
      "Another Quorrelstone task (backup on far) is using this backup location right now. (lock file: exclusive.lock, ";
  EXPECT_EQ(refusal(LockMode::shared), head + "held 0s)" + k_tail);
  clock.advance(std::chrono::seconds(89));
  EXPECT_EQ(refusal(LockMode::shared), head + "held 89s)" + k_tail);
  // 89 seconds and 10 minutes make 689 seconds, which is 11 whole minutes.
  clock.advance(std::chrono::minutes(10));
  EXPECT_EQ(refusal(LockMode::shared), head + "held ~11m)" + k_tail);
  // Another computer's lock is never cleared by its age.
  EXPECT_TRUE(fs::exists(locks / "exclusive.lock"));
}

TEST(LockKeepAlive, ARenewalWaitPassesOnAFakeClockPairedWithTheSleeper) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
  // A sleep moves this clock forward and takes no real time, so a wait of three minutes can be
  // tested at once.
  platform::ScopedFakeClock clock(start, platform::ScopedFakeClock::Sleep::advances_clock);
  KeepAliveSettings settings;
  settings.renew_interval = std::chrono::minutes(3);
  // Waiting in steps of one second lets a stop be noticed long before the three minutes are over.
  settings.stop_poll = std::chrono::seconds(1);
  std::atomic<bool> stop{false};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_next_renewal(settings, stop));
  // Measured on the steady clock, which the fake one does not move: a real sleep of three minutes
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The steps must add up to the interval exactly, with no extra poll at the end.
  EXPECT_EQ(platform::now(), start + std::chrono::minutes(3));
  stop = true;
  EXPECT_FALSE(wait_for_next_renewal(settings, stop));
  EXPECT_EQ(platform::now(), start + std::chrono::minutes(3));  // a stopped wait does not sleep
}

// A record that was written but not synced could be lost in a power cut while its lock counts as
// held, so a failing fsync has to fail the lock.
TEST_F(LockFixture, OwnerRecordsReachTheDiskBeforeTheLockIsHeld) {
  for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
    fs::remove_all(locks);
    fs::create_directory(locks);
    platform::ScopedFault fault({platform::FaultOp::fsync, 1, EIO, 1, nullptr});
    std::string text = refusal(mode);
    // One hit proves that the sync was really attempted; without it the test could pass on some
    // other error.
    EXPECT_EQ(fault.hits(), 1u);
    EXPECT_TRUE(text.ends_with("): Input/output error (os error 5)")) << text;
    EXPECT_TRUE(names_in(locks).empty());
  }
}

TEST_F(LockFixture, AnInterruptedReleaseOrReclaimLeavesNothingThatBlocks) {
  {
    auto lock = acquire(LockMode::exclusive);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    // The release cannot delete the owner file; the claim is out of view all the same.
    platform::ScopedFault fault({platform::FaultOp::unlink, 1, EIO, 1, nullptr});
    lock->release();
    // At least one, since the release may try further deletions after the failed one.
    EXPECT_GE(fault.hits(), 1u);
  }
  std::vector<std::string> left = names_in(locks);
  ASSERT_EQ(left.size(), 1u);
  // The claim was renamed before its content was deleted, so even a deletion that fails cannot
  // leave the blocking name behind.
  EXPECT_TRUE(left[0].starts_with(".reclaimed-")) << left[0];
  // Two more leftovers, a folder with an unusable owner record and a plain file, check that the
  // prefix alone marks an entry as discarded.
  dir.write("repo/locks/.reclaimed-older/owner-a.lock", "{}");
  dir.write("repo/locks/.reclaimed-file", "{}");

  auto again = acquire(LockMode::exclusive);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  // The next attempt swept away all three leftovers while taking its own claim.
  EXPECT_EQ(names_in(locks), std::vector<std::string>{"exclusive.claim"});
  again->release();
  EXPECT_TRUE(names_in(locks).empty());
}

}  // namespace
}  // namespace qs::repo_lock
