/*
 * Runs the platform layer against the real file system, mostly inside scratch directories, and
 * compares what comes back with exact errno values, contents and names. Most file tests open the
 * scratch directory once and pass that descriptor to the calls that take names relative to it.
 * Fault plans, the replaced sleeper and the fake clock act on calls that are not handed them, so
 * they stay in force until their scope ends or the previous one is put back. A test therefore has
 * to finish its own setup before arming a fault, or that setup would use up the plan's count.
 */
#include "platform/platform.h"
#include "platform/open_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace qs::platform {
namespace {

// ASSERT_TRUE returns without a value and so cannot be used in a function that returns an Fd; a
// failed open is recorded by EXPECT_TRUE instead.
Fd open_dir(const std::filesystem::path& p) {
  auto fd = open_path(p, O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(fd.ok()) << p;
  return std::move(fd).value();
}

TEST(Platform, OpenBeneathRefusesLinksAndEscapesOnTheWholeWay) {
  test::ScratchDir dir;
  dir.write("a/b/c.txt", "x");
  dir.symlink("link", dir / "a");
  dir.symlink("a/inner", "b");
  Fd root = open_dir(dir.path());

  struct Case {
    std::string relative;
    // The errno the open must fail with.
    int error;  // 0: opens
  };
  // A link is refused wherever it stands, even a/inner, which points to its sibling b and would
  // stay beneath the root. Likewise a/../a/b is refused for its `..`, although it comes back to a
  // folder under the root.
  const Case cases[] = {
      {"a/b/c.txt", 0},
      {"a/./b", 0},
      {"link/b/c.txt", ELOOP},
      {"a/inner/c.txt", ELOOP},
      {"a/../a/b", EXDEV},
      {"../x", EXDEV},
      {"a/missing/c", ENOENT},
      {"a/b/c.txt/d", ENOTDIR},
  };
  // The same answers from openat2 and from the component-by-component fallback that kernels
  // without openat2 take.
  for (bool fallback : {false, true}) {
    for (const auto& c : cases) {
      // Made anew for each case, so that every fallback round starts with an unused plan; in the
      // first round it stays empty and nothing is armed.
      std::optional<ScopedFault> no_openat2;
      // Only the first open call fails, with ENOSYS as from a kernel that lacks openat2. The opens
      // the fallback then makes for the components go through.
      if (fallback) no_openat2.emplace(FaultPlan{FaultOp::open, 1, ENOSYS, 1, nullptr});
      auto fd = open_beneath(root, c.relative, O_RDONLY);
      if (c.error == 0) {
        EXPECT_TRUE(fd.ok()) << c.relative << " fallback " << fallback;
      } else {
        ASSERT_FALSE(fd.ok()) << c.relative << " fallback " << fallback;
        EXPECT_EQ(os_error(fd.error()), c.error) << c.relative << " fallback " << fallback;
      }
      // One hit proves that the first attempt was really turned away and the fallback gave the
      // answer. Paths with `..` are left out, as they can be refused from their text before any
      // open is tried.
      if (fallback && c.error != EXDEV) {
        EXPECT_EQ(no_openat2->hits(), 1u) << c.relative;
      }
    }
  }
}

TEST(Platform, OpenAtNeverFollowsALinkAndStatReportsKinds) {
  test::ScratchDir dir;
  dir.write("f", "12345");
  dir.mkdir("d");
  dir.symlink("l", "f");
  dir.fifo("p");
  Fd root = open_dir(dir.path());

  // The link leads to a regular file in the same directory, so ELOOP can only come from the
  // refusal to follow it.
  auto via_link = open_at(root, "l", O_RDONLY);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(os_error(via_link.error()), ELOOP);

  struct Case {
    const char* name;
    FileKind kind;
  };
  // A pipe stands for whatever is neither file, directory nor link.
  for (const auto& c : {Case{"f", FileKind::regular}, Case{"d", FileKind::directory},
                        Case{"l", FileKind::symlink}, Case{"p", FileKind::other}}) {
    auto st = stat_at_nofollow(root, c.name);
    ASSERT_TRUE(st.ok()) << c.name;
    EXPECT_EQ(st->kind, c.kind) << c.name;
  }
  auto f = open_at(root, "f", O_RDONLY);
  ASSERT_TRUE(f.ok());
  auto st = stat_fd(*f);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 5u);
  auto named = stat_path_nofollow(dir / "f");
  ASSERT_TRUE(named.ok());
  // Inode and device together identify a file, so the descriptor and the path are shown to lead to
  // the same one.
  EXPECT_EQ(st->ino, named->ino);
  EXPECT_EQ(st->dev, named->dev);
}

TEST(Platform, RenameWithoutReplaceRefusesAnExistingName) {
  test::ScratchDir dir;
  dir.write("a", "A");
  dir.write("b", "B");
  Fd root = open_dir(dir.path());

  // Both names must keep their contents after the refusal, which rules out a rename that removes
  // the target first.
  auto refused = rename_at(root, "a", root, "b", Replace::no);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(os_error(refused.error()), EEXIST);
  EXPECT_EQ(test::read_text(dir / "a"), "A");
  EXPECT_EQ(test::read_text(dir / "b"), "B");

  // The same mode succeeds when the new name is free. The next step then moves that file over b,
  // so b ends up with the text that began in a.
  ASSERT_TRUE(rename_at(root, "a", root, "c", Replace::no).ok());
  ASSERT_TRUE(rename_at(root, "c", root, "b", Replace::yes).ok());
  EXPECT_EQ(test::read_text(dir / "b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

TEST(Platform, DirReaderListsEveryNameOnceAndReadersAreIndependent) {
  test::ScratchDir dir;
  dir.write("f", "");
  dir.mkdir("d");
  // The link's target does not exist, so the entry can be listed only if the reader does not need
  // to resolve it.
  dir.symlink("l", "nowhere");
  Fd root = open_dir(dir.path());

  auto first = DirReader::open(root);
  ASSERT_TRUE(first.ok());
  // Moves the first reader one entry on. Were the position shared between the readers, the second
  // would start after that entry and miss a name.
  auto one = first->next();
  ASSERT_TRUE(one.ok() && one->has_value());

  // A second reader of the same descriptor starts at the top, whatever the first has read.
  auto second = DirReader::open(root);
  ASSERT_TRUE(second.ok());
  std::set<std::string> names;
  // An error, an end and an entry are three separate answers: an ok result without a value is the
  // end of the directory.
  for (;;) {
    auto e = second->next();
    ASSERT_TRUE(e.ok());
    if (!e->has_value()) break;
    names.insert((*e)->name);
    // Some file systems do not give an entry's type with its name, so the kind is checked only
    // where the reader says it knows it.
    if ((*e)->name == "l" && (*e)->kind_known) {
      EXPECT_EQ((*e)->kind, FileKind::symlink);
    }
  }
  // Directory order is not fixed, hence the comparison as sets. It also shows that `.` and `..`
  // are left out.
  EXPECT_EQ(names, (std::set<std::string>{"d", "f", "l"}));
}

TEST(Platform, FaultPlanFailsTheNthCallOnlyWhileArmed) {
  test::ScratchDir dir;
  dir.write("f", "x");
  Fd root = open_dir(dir.path());
  {
    // The plan starts failing at the second open and fails two of them: call 1 passes, calls 2 and
    // 3 give EIO, call 4 passes. The hits count the failures, 2, and not the four calls.
    ScopedFault fault(FaultPlan{FaultOp::open, 2, EIO, 2, nullptr});
    EXPECT_TRUE(open_at(root, "f", O_RDONLY).ok());
    for (int i = 0; i < 2; ++i) {
      auto failed = open_at(root, "f", O_RDONLY);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(os_error(failed.error()), EIO);
    }
    EXPECT_TRUE(open_at(root, "f", O_RDONLY).ok());
    EXPECT_EQ(fault.hits(), 2u);
  }
  EXPECT_TRUE(open_at(root, "f", O_RDONLY).ok());
}

// A plan for one path counts only the calls that name it: a call on another path, or on the
// same name relative to a descriptor, neither counts nor fails.
TEST(Platform, AFaultPlanForAPathCountsOnlyTheCallsNamingIt) {
  test::ScratchDir dir;
  dir.write("f", "x");
  dir.write("g", "y");
  Fd root = open_dir(dir.path());
  // The last member limits the plan to one path. Of the stats below, the first on f counts as call
  // 1 and passes, those on g and on the relative name do not count, and the next on f is call 2
  // and fails.
  ScopedFault fault(FaultPlan{FaultOp::stat, 2, EIO, 1, nullptr, dir.path() / "f"});
  EXPECT_TRUE(stat_path(dir.path() / "f").ok());
  EXPECT_TRUE(stat_path(dir.path() / "g").ok());
  EXPECT_TRUE(stat_at_nofollow(root, "f").ok());
  auto failed = stat_path(dir.path() / "f");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(os_error(failed.error()), EIO);
  EXPECT_TRUE(stat_path(dir.path() / "f").ok());
  EXPECT_EQ(fault.hits(), 1u);
}

TEST(Platform, FaultActionRunsBeforeTheCallProceeds) {
  test::ScratchDir dir;
  dir.write("f", "abc");
  Fd root = open_dir(dir.path());
  Fd f = std::move(open_at(root, "f", O_RDONLY)).value();
  // With error 0 the plan runs its action and lets the read go on. The file grows from 3 to 6
  // bytes in between, so a count of 6 shows the action came first. As f is already open, this
  // needs the write to change the same file and not put a new one under its name.
  ScopedFault fault(FaultPlan{FaultOp::read, 1, 0, 1, [&] { dir.write("f", "abcdef"); }});
  std::vector<uint8_t> buf(16);
  auto n = read(f, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
}

// Only the descriptors below the limit are counted: one above it takes no number a new open could
// have had.
TEST(Platform, OpenDescriptorsAreCountedBelowALimit) {
  test::ScratchDir dir;
  constexpr uint64_t k_limit = 3000;
  // Descriptors that were open before the test are in this number, so the checks compare with it
  // and not with fixed counts.
  const uint64_t before = open_descriptors_below(k_limit);
  Fd a = open_dir(dir.path());
  Fd b = open_dir(dir.path());
  EXPECT_EQ(open_descriptors_below(k_limit), before + 2);
  // Gives the lowest free number that is at least 3000, which lies just outside the limit. The
  // process must be allowed descriptor numbers that high, or the call returns -1 and the next
  // assertion stops the test.
  const int high = ::fcntl(a.get(), F_DUPFD_CLOEXEC, static_cast<int>(k_limit));
  ASSERT_GE(high, static_cast<int>(k_limit));
  EXPECT_EQ(open_descriptors_below(k_limit), before + 2);
  // The limit itself is excluded: the descriptor numbered high is counted below high + 1 but not
  // below high.
  EXPECT_EQ(open_descriptors_below(static_cast<uint64_t>(high) + 1), open_descriptors_below(static_cast<uint64_t>(high)) + 1);
  ::close(high);
}

TEST(Platform, SleeperIsReplaceable) {
  std::vector<std::chrono::milliseconds> slept;
  Sleeper previous = set_sleeper([&](std::chrono::milliseconds d) { slept.push_back(d); });
  sleep_for(std::chrono::milliseconds(5000));
  // The replacement holds a reference to the local slept, so it must be taken out before the test
  // returns.
  set_sleeper(previous);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
}

TEST(Platform, AFakeClockStandsStillUntilMovedAndCanTakeTheSleeperAlong) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // This moment lies in 2001, which lets the later check tell the system's time from the fake one
  // by more than a year.
  const auto start = std::chrono::system_clock::time_point(seconds(1'000'000'000));
  {
    ScopedFakeClock clock(start);
    EXPECT_EQ(now(), start);
    clock.advance(seconds(90));
    EXPECT_EQ(now(), start + seconds(90));
    clock.set(start - seconds(5));
    EXPECT_EQ(now(), clock.time());
    EXPECT_EQ(now(), start - seconds(5));
  }
  // Taken away, the system's time is back: far from the fake one.
  EXPECT_GT(now(), start + std::chrono::hours(24 * 365));

  // A replaced sleeper stays in place under a clock that leaves sleeping real.
  std::vector<milliseconds> slept;
  Sleeper previous = set_sleeper([&](milliseconds d) { slept.push_back(d); });
  {
    ScopedFakeClock clock(start);
    // Goes to the recording sleeper and leaves the fake time where it was.
    sleep_for(milliseconds(7));
    EXPECT_EQ(now(), start);
  }
  {
    // With the sleeper paired to it, a sleep of five minutes passes at once on the fake clock.
    ScopedFakeClock clock(start, ScopedFakeClock::Sleep::advances_clock);
    // The steady clock measures real time here: a sleep that really waited would take five minutes
    // and break the five second bound.
    const auto before = std::chrono::steady_clock::now();
    sleep_for(std::chrono::minutes(5));
    sleep_for(milliseconds(250));
    EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
    EXPECT_EQ(now(), start + std::chrono::minutes(5) + milliseconds(250));
  }
  // The sleeper the test had installed is back.
  sleep_for(milliseconds(3));
  set_sleeper(previous);
  // The sleeps of five minutes and 250 ms are missing from the list because the clock's own
  // sleeper took them.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(7), milliseconds(3)}));
}

TEST(Platform, WriteAllAndRandomAndCanonicalPaths) {
  test::ScratchDir dir;
  dir.mkdir("real");
  dir.symlink("alias", dir / "real");
  Fd root = open_dir(dir.path());
  Fd f = std::move(open_at(root, "out", O_WRONLY | O_CREAT | O_EXCL, 0600)).value();
  std::vector<uint8_t> bytes(100000);
  ASSERT_TRUE(fill_random(bytes).ok());
  // That 100000 random bytes all come out zero is too unlikely to matter, so this fails only if
  // the buffer was left unfilled.
  EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0), 100000);
  ASSERT_TRUE(write_all(f, bytes).ok());
  ASSERT_TRUE(fsync(f).ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), bytes.size());

  auto canonical = canonical_path(dir / "alias");
  ASSERT_TRUE(canonical.ok());
  // Both this and the check on fd_path expect the scratch directory's own path to be free of
  // links, since a resolved path is compared with one built from it.
  EXPECT_EQ(*canonical, dir / "real");
  Fd real = open_dir(dir / "real");
  auto from_fd = fd_path(real);
  ASSERT_TRUE(from_fd.ok());
  EXPECT_EQ(*from_fd, dir / "real");
}

TEST(PlatformProcess, AForkedChildAnswersItsOwnIdNotItsParentsRemembered) {
  // Must come before the fork, so that the child inherits a remembered id that is no longer its
  // own.
  ASSERT_EQ(process_id(), static_cast<uint32_t>(::getpid()));  // asked, then remembered
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, as a failed expectation recorded in its memory
  // would not reach the parent. With _exit it skips the exit handlers and buffered output it
  // copied from the parent.
  if (child == 0) ::_exit(process_id() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qs::platform

namespace qs::platform {
namespace {

TEST(OpenRegularFile, RefusesEverythingButARegularFileWithoutBlocking) {
  test::ScratchDir dir;
  auto file = dir.write("f", "x");
  // Opening a pipe for reading normally waits for a writer. There is none here, so a blocking open
  // would hang the test.
  auto fifo = dir.fifo("pipe");
  auto folder = dir.mkdir("d");
  auto link = dir.symlink("l", file);
  const std::string refusal = "io error: file component is a reparse point or non-file";
  EXPECT_TRUE(open_regular_file(file, FollowLinks::no).ok());
  EXPECT_TRUE(open_regular_file(link, FollowLinks::yes).ok());
  EXPECT_EQ(open_regular_file(link, FollowLinks::no).error().to_string(), refusal);
  EXPECT_EQ(open_regular_file(fifo, FollowLinks::yes).error().to_string(), refusal);
  EXPECT_EQ(open_regular_file(folder, FollowLinks::yes).error().to_string(), refusal);
  // A missing file keeps its own not-found error and is not folded into the refusal above.
  EXPECT_TRUE(open_regular_file(dir / "missing", FollowLinks::yes).error().is_io_not_found());
}

}  // namespace
}  // namespace qs::platform

namespace qs::platform {
namespace {

TEST(PlatformFiles, WritesCreatesAndRemovesWithoutFollowingLinks) {
  test::ScratchDir outside;
  outside.write("keep", "precious");
  test::ScratchDir dir;
  auto deep = dir / "a/b/c";
  ASSERT_TRUE(platform::create_directories(deep).ok());
  ASSERT_TRUE(platform::create_directories(deep).ok());  // existing folders are fine
  ASSERT_TRUE(write_file(deep / "f", std::vector<uint8_t>{'x', 'y'}).ok());
  EXPECT_EQ(read_whole_file(deep / "f").value(), "xy");
  // The new content is shorter than the old, so a write that did not truncate would leave "zy".
  ASSERT_TRUE(write_file(deep / "f", std::vector<uint8_t>{'z'}).ok());
  EXPECT_EQ(read_whole_file(deep / "f").value(), "z");
  dir.symlink("a/link", outside / "keep");
  dir.symlink("a/dirlink", outside.path());
  EXPECT_FALSE(write_file(dir / "a/link", std::vector<uint8_t>{'!'}).ok());
  // The path runs through f, which is a regular file, so no folder can be made below it.
  EXPECT_FALSE(platform::create_directories(dir / "a/b/c/f/g").ok());
  // The tree holds links to a file and to a folder outside it. Removal has to delete the links
  // themselves; following dirlink would take keep with it, which the last check would show.
  remove_tree(dir / "a");
  EXPECT_FALSE(path_exists(dir / "a").value());
  EXPECT_EQ(read_whole_file(outside / "keep").value(), "precious");
}

TEST(PlatformEnvironment, SetsAndRemovesVariables) {
  const std::string name = "QUORRELSTONE_PLATFORM_TEST_VARIABLE";
  ASSERT_TRUE(set_environment_variable(name, std::string("one")).ok());
  EXPECT_EQ(environment_variable(name), "one");
  // No value means removal, which is different from setting an empty string.
  ASSERT_TRUE(set_environment_variable(name, std::nullopt).ok());
  EXPECT_FALSE(environment_variable(name).has_value());
  // An environment entry is stored as name=value, so a name that contains `=` could not be told
  // from its value.
  EXPECT_FALSE(set_environment_variable("A=B", std::string("x")).ok());
}

}  // namespace
}  // namespace qs::platform
