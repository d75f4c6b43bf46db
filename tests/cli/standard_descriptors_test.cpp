// The program started with one of its standard descriptors closed: nothing meant for that
// descriptor may land in a file the program opens (a repository file, an extracted file), and a
// result that cannot be delivered is a failure, as on any standard output that refuses writes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/program_io.h"
#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace qs {
namespace {

struct ClosedRun {
  int status = -1;
  std::string out;  // empty when standard output was the closed one
  std::string err;  // empty when standard error was the closed one
};

// Runs the program with descriptor `closed` (0, 1 or 2) closed and the others on files.
ClosedRun run_with_closed(int closed, const std::vector<std::string>& args) {
  test::ScratchDir io;
  const std::string out_path = (io / "out").string();
  const std::string err_path = (io / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closed != 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (closed != 1) posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (closed != 2) posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, closed);
  std::vector<std::string> argv_strings{QS_PROGRAM_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, QS_PROGRAM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ClosedRun run;
  if (rc != 0) {
    run.err = std::strerror(rc);
    return run;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (closed != 1) run.out = test::read_text(out_path);
  if (closed != 2) run.err = test::read_text(err_path);
  return run;
}

// Every regular file under `root` with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = test::read_text(entry.path());
  }
  return files;
}

const std::vector<test::FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}, 1600000000},
    {"top.txt", {"top"}, 1600000200},
};

TEST(StandardDescriptors, AClosedOutputReceivesNothingAndItsResultIsAFailure) {
  const std::string cannot_write =
      "quorrelstone-restore: could not write the result to the standard output: Bad file descriptor\n";
  test::ScratchDir dir;
  test::RestoreFixture fixture(dir / "repo", test::RepoFlavour::plain, k_files, {"docs"});
  const auto repository = files_under(dir / "repo");
  const std::string repo = (dir / "repo").string();
  const std::string id(test::k_restore_snapshot_id);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"info", repo}, {"list", repo}, {"verify", repo}, {"search", repo, "a"}}) {
    ClosedRun r = run_with_closed(1, args);
    EXPECT_EQ(r.err, cannot_write) << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
  }
  const std::filesystem::path target = dir / "restored";
  ClosedRun extracted = run_with_closed(1, {"extract", repo, "--snapshot", id, "--path", "", "--to", target.string()});
  EXPECT_EQ(extracted.err, cannot_write);
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(files_under(target), (std::map<std::string, std::string>{{"docs/a.txt", "alpha\n"}, {"top.txt", "top"}}));

  // A failure with the error stream closed says nothing, and writes nothing anywhere else.
  ClosedRun refused = run_with_closed(2, {"extract", repo, "--snapshot", id, "--path", "", "--to", target.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");

  // Without standard input the commands run as usual.
  ClosedRun listed = run_with_closed(0, {"info", repo});
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("{\n")) << listed.out;

  EXPECT_EQ(files_under(dir / "repo"), repository);
  EXPECT_EQ(files_under(target), (std::map<std::string, std::string>{{"docs/a.txt", "alpha\n"}, {"top.txt", "top"}}));
}

// In process, on the standard input (the one descriptor a test may take away for a moment): a
// closed descriptor is filled with /dev/null opened against its direction, an open one is kept.
TEST(StandardDescriptors, AClosedOneIsFilledWithNullOpenedTheOtherWay) {
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  bool filled = platform::fill_closed_standard_descriptors();
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  struct stat in {}, null {};
  bool same_as_null = ::fstat(STDIN_FILENO, &in) == 0 && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev &&
                      S_ISCHR(in.st_mode);
  struct stat out_before {}, out_after {};
  ::fstat(STDOUT_FILENO, &out_before);
  bool again = platform::fill_closed_standard_descriptors();
  ::fstat(STDOUT_FILENO, &out_after);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_TRUE(filled);
  EXPECT_TRUE(same_as_null);
  EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(again);
  EXPECT_EQ(out_before.st_ino, out_after.st_ino);
  EXPECT_EQ(out_before.st_dev, out_after.st_dev);
}

}  // namespace
}  // namespace qs
