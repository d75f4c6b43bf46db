// Folder entries whose paths are many short names deep cost an extract time in line with their
// length, not its square: every step on the way (the preview's looks and target identities, the
// plan, the name checks, the folder pass) walks a path's folders once, and keeps a bounded amount
// per folder rather than the whole text above it. A folder tree thousands of levels deep can
// exist on the backed-up machine.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

constexpr size_t k_chains = 4;
const std::string k_name(254, 'n');

// `chains` folder entries, each the bottom of a chain of its own (its top folder names it) of
// 254-byte names, its path `length` bytes long at most.
std::vector<std::string> deep_folders(size_t chains, size_t length) {
  std::vector<std::string> folders;
  for (size_t chain = 0; chain < chains; ++chain) {
    std::string path = "chain" + std::to_string(chain);
    while (path.size() + 1 + k_name.size() <= length) path += "/" + k_name;
    folders.push_back(std::move(path));
  }
  return folders;
}

// The first entry of the open folder `fd` other than "." and "..", or "" when it is empty.
std::string first_entry(int fd) {
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return "";
  }
  std::string name;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") {
      name = n;
      break;
    }
  }
  ::closedir(listing);
  return name;
}

// Removes everything below `top` one handle at a time: the folders are deeper than a path's text
// may be long, which a removal by path text could not reach.
void remove_deep_tree(const std::filesystem::path& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t depth = 0;
  while (true) {
    const std::string name = first_entry(fd);
    if (name.empty()) {
      if (depth == 0) break;
      int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(parent, 0);
      fd = parent;
      --depth;
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    if (!S_ISDIR(st.st_mode)) {
      ASSERT_EQ(::unlinkat(fd, name.c_str(), 0), 0);
      continue;
    }
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(child, 0);
    ::close(fd);
    fd = child;
    ++depth;
  }
  ::close(fd);
}

// How deep the chain below `top` named `chain` goes, walked one handle at a time.
size_t chain_depth(const std::filesystem::path& top, const std::string& chain) {
  int fd = ::openat(AT_FDCWD, (top / chain).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t depth = 1;
  while (true) {
    int child = ::openat(fd, k_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) break;
    ::close(fd);
    fd = child;
    ++depth;
  }
  ::close(fd);
  return depth;
}

// The processor time of an extract of the whole snapshot of `k_chains` deep folder entries of
// `length` bytes into an empty target, which it fills.
double extract_seconds(const std::filesystem::path& root, size_t length) {
  const std::vector<std::string> folders = deep_folders(k_chains, length);
  test::RestoreFixture fixture(root / "repo", test::RepoFlavour::plain, {{"top.txt", {"at the top"}}}, folders);
  std::filesystem::create_directories(root / "target");
  const test::ProgramRun run =
      test::run_program(QS_PROGRAM_PATH, {"extract", (root / "repo").string(), "--snapshot",
                                          std::string(test::k_restore_snapshot_id), "--path", "", "--to",
                                          (root / "target").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const size_t levels = (folders.front().size() - std::string("chain0").size()) / (k_name.size() + 1) + 1;
  for (size_t chain = 0; chain < k_chains; ++chain) {
    EXPECT_EQ(chain_depth(root / "target", "chain" + std::to_string(chain)), levels) << chain;
  }
  EXPECT_EQ(test::read_text(root / "target/top.txt"), "at the top");
  remove_deep_tree(root / "target");
  return run.cpu_seconds;
}

TEST(DeepFolderPaths, AnExtractTakesTimeInLineWithTheirLength) {
  // Eight times the length takes at most about eight times the time (less, with what every run
  // costs alike: about five times in the sanitizers' build). When each folder's whole text above it
  // was scanned or hashed again at every level it took 22 times as long.
  constexpr double k_most = 14;
  test::ScratchDir dir;
  const double short_seconds = extract_seconds(dir / "short", 64 * 1024);
  const double long_seconds = extract_seconds(dir / "long", 512 * 1024);
  EXPECT_LT(long_seconds / short_seconds, k_most) << long_seconds << " s against " << short_seconds << " s";
}

}  // namespace
}  // namespace qs::restore
