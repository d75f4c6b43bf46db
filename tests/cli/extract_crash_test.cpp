// `extract` killed (SIGKILL) at seeded random moments of a restore of a few hundred files: every
// file at a final name holds exactly the bytes of its manifest digest, nothing outside the
// target changes apart from the repository's lock entries, and the next `extract` into a new
// target succeeds and leaves no lock entry behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <random>
#include <thread>

#include "hashing/blake3.h"
#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

extern char** environ;

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;
namespace fs = std::filesystem;

constexpr int k_trials = 10;
constexpr uint32_t k_seed = 20261216;

std::vector<FixtureFile> crash_files() {
  std::vector<FixtureFile> files;
  for (int i = 0; i < 300; ++i) {
    std::string body = util::fmt("content of file {} ", i);
    body += std::string(static_cast<size_t>(97 * (i % 41)), static_cast<char>('a' + i % 26));
    files.push_back({util::fmt("d{}/e{}/f{}.bin", i % 7, i % 3, i), {body}, 1700000000 + i});
  }
  return files;
}

std::vector<std::string> crash_folders() {
  std::vector<std::string> folders;
  for (int d = 0; d < 7; ++d) {
    folders.push_back(util::fmt("d{}", d));
    for (int e = 0; e < 3; ++e) folders.push_back(util::fmt("d{}/e{}", d, e));
  }
  return folders;
}

// Every path beneath `root` with its content (folders and links as markers), except `skip`.
std::map<std::string, std::string> tree(const fs::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    if (!skip.empty() && (relative == skip || relative.starts_with(skip + "/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "folder";
    } else {
      out[relative] = test::read_text(it->path());
    }
  }
  return out;
}

pid_t start_extract(const fs::path& repo, const fs::path& target, const std::string& path = "") {
  std::vector<std::string> args = {QS_PROGRAM_PATH, "extract", repo.string(), "--snapshot",
                                   std::string(test::k_restore_snapshot_id), "--path", path, "--to", target.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// The transient names of a restore: staging files and case-probe files, never a final name.
bool is_transient_name(const std::string& name) {
  if (name.starts_with(".quorrelstone-case-probe-")) return true;
  return name.starts_with(".") && name.ends_with(".tmp") && name.find(".quorrelstone-") != std::string::npos;
}

TEST(ExtractCrash, KilledAtRandomMomentsLeavesOnlyProvedFilesAndTheNextExtractSucceeds) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = crash_files();
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, crash_folders());
  std::map<std::string, std::string> digest_of;
  for (const auto& entry : fixture.snapshot().entries) {
    if (entry.hash) digest_of[entry.path] = *entry.hash;
  }
  ASSERT_EQ(digest_of.size(), files.size());
  dir.write("bystander/keep.txt", "untouched");
  const auto repo_before = tree(dir / "repo", "locks");
  const auto bystander_before = tree(dir / "bystander");

  // One undisturbed run measures how long a whole extract takes here.
  const auto started = std::chrono::steady_clock::now();
  test::ProgramRun whole = test::run_program(QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot",
                                                             std::string(test::k_restore_snapshot_id), "--path", "",
                                                             "--to", (dir / "whole").string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 random(k_seed);
  std::uniform_int_distribution<int64_t> moment(0, span.count());
  for (int trial = 0; trial < k_trials; ++trial) {
    const fs::path target = dir / util::fmt("killed-{}", trial);
    const int64_t delay = moment(random);
    pid_t pid = start_extract(dir / "repo", target);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    wait_for(pid);

    // Whatever stands at a final name is complete and proved.
    for (const auto& [relative, content] : tree(target)) {
      if (content == "folder") continue;
      const std::string name = fs::path(relative).filename().string();
      if (is_transient_name(name)) continue;
      auto digest = digest_of.find(relative);
      ASSERT_NE(digest, digest_of.end()) << "trial " << trial << ": unexpected " << relative;
      EXPECT_EQ(hashing::blake3_hex(std::string_view(content)), digest->second) << "trial " << trial << ": " << relative;
    }
    EXPECT_EQ(tree(dir / "repo", "locks"), repo_before) << "trial " << trial;
    EXPECT_EQ(tree(dir / "bystander"), bystander_before) << "trial " << trial;

    // One folder of the snapshot is enough to prove that the next extract is let in and works.
    const fs::path next = dir / util::fmt("next-{}", trial);
    pid_t again = start_extract(dir / "repo", next, "d0");
    ASSERT_GT(again, 0);
    int status = wait_for(again);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial << " after " << delay << "us";
    size_t restored = 0;
    for (const auto& [relative, content] : tree(next)) {
      if (content == "folder") continue;
      EXPECT_EQ(hashing::blake3_hex(std::string_view(content)), digest_of[relative]) << relative;
      ++restored;
    }
    EXPECT_EQ(restored, files.size() / 7 + 1) << "trial " << trial;
    EXPECT_TRUE(tree(dir / "repo/locks").empty()) << "trial " << trial;
    fs::remove_all(next);
  }
}

}  // namespace
}  // namespace qs
