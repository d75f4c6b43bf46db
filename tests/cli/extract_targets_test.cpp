// extract end to end on the target folders' edges: many folders under a low open-files limit,
// names that differ only in case, each restored into a new and an existing target, and a file
// thousands of folders deep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::files_below;
using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::string k_id(test::k_restore_snapshot_id);

test::ProgramRun extract(const std::filesystem::path& repo, const std::filesystem::path& target,
                         const test::ProgramLimits& limits = {}) {
  return test::run_program(QS_PROGRAM_PATH,
                           {"extract", repo.string(), "--snapshot", k_id, "--path", "", "--to", target.string()},
                           {}, limits);
}

bool is_private_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
}

TEST(ExtractTargets, ThousandsOfFoldersRestoreUnderALowOpenFilesLimitAndArePrivate) {
  test::ScratchDir dir;
  // 40 top folders of 50 folders each, every fifth with a folder inside it; one or two files in
  // each folder.
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (int i = 0; i < 2000; ++i) {
    std::string folder = util::fmt("g{}/d{}", i / 50, i);
    if (i % 50 == 0) folders.push_back(util::fmt("g{}", i / 50));
    folders.push_back(folder);
    if (i % 5 == 0) {
      folder += "/inner";
      folders.push_back(folder);
    }
    files.push_back({folder + "/a.txt", {util::fmt("a of {}", i)}});
    if (i % 10 == 1) files.push_back({folder + "/b.txt", {util::fmt("b of {}", i)}});
  }
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, folders);
  test::ProgramRun r = extract(dir / "repo", dir / "new/target", test::ProgramLimits{.open_files = 64});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& f : files) ASSERT_EQ(test::read_text(dir / "new/target" / f.path), RestoreFixture::content_of(f)) << f.path;
  for (const auto& folder : folders) ASSERT_TRUE(is_private_folder(dir / "new/target" / folder)) << folder;
  EXPECT_TRUE(is_private_folder(dir / "new"));
  EXPECT_TRUE(is_private_folder(dir / "new/target"));
}

// Under any open-files limit an extract either restores every file or, when the limit is too low
// for it, refuses in one line before it writes anything: never some files published and then a
// failed open, leaving a target that a rerun refuses. Each file lies in folders of its own and in
// a pack of its own, so that the run fills its folder cache and its pack cache. The default
// worker counts depend on nothing of the machine; one row pins many workers of both passes.
TEST(ExtractTargets, UnderAnyOpenFilesLimitAnExtractIsWholeOrRefusedBeforeWriting) {
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (int i = 0; i < 40; ++i) {
    folders.push_back(util::fmt("d{}", i));
    folders.push_back(util::fmt("d{}/s", i));
    files.push_back({util::fmt("d{}/s/f.txt", i), {util::fmt("content of {}", i)}});
  }
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, folders, test::FixturePacks::per_file);
  const std::string file_workers = "QUORRELSTONE_RESTORE_CONCURRENCY";
  const std::string folder_workers = "QUORRELSTONE_RESTORE_DIR_CONCURRENCY";
  struct Row {
    const char* what;
    uint64_t first, last, step;  // limits
    std::map<std::string, std::optional<std::string>> env;
  } rows[] = {
      {"default workers", 16, 44, 2, {{file_workers, std::nullopt}, {folder_workers, std::nullopt}}},
      {"64 workers of each pass", 16, 112, 12, {{file_workers, "64"}, {folder_workers, "64"}}},
  };
  const std::string refusal = "quorrelstone-restore: the open-files limit is {}, and this restore needs at least ";
  const std::string refusal_end = "; nothing was restored: raise the limit (ulimit -n) and run it again\n";
  for (const Row& row : rows) {
    size_t restored = 0, refused = 0;
    for (uint64_t limit = row.first; limit <= row.last; limit += row.step) {
      SCOPED_TRACE(util::fmt("{}, open-files limit {}", row.what, limit));
      const std::filesystem::path target = dir / util::fmt("t-{}-{}", row.env.at(file_workers).value_or("d"), limit);
      test::ProgramRun r = test::run_program(
          QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", target.string()},
          row.env, test::ProgramLimits{.open_files = limit});
      if (r.status == 0) {
        ++restored;
        EXPECT_EQ(r.err, "");
        for (const auto& f : files) ASSERT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
        continue;
      }
      ++refused;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_FALSE(std::filesystem::exists(target))
          << "the refused restore left its target behind, with " << files_below(target) << " files";
      // The one line names the limit and a need above it (the need counts what the program holds
      // open already, which this test does not fix).
      const std::string start = util::fmt(refusal, limit);
      if (!r.err.starts_with(start) || !r.err.ends_with(refusal_end)) {
        ADD_FAILURE() << "not the refusal: " << r.err;
        continue;
      }
      const std::string need = r.err.substr(start.size(), r.err.size() - start.size() - refusal_end.size());
      ASSERT_TRUE(!need.empty() && std::all_of(need.begin(), need.end(), ::isdigit)) << r.err;
      EXPECT_GT(std::stoull(need), limit);
    }
    // The sweep crosses from refusals to whole restores.
    EXPECT_GT(refused, 0u) << row.what;
    EXPECT_GT(restored, 0u) << row.what;
  }
}

// The need is counted from the restore: two files in one folder from one pack restore whole under
// a limit of 20, and a restore of many folders falls back to one worker without caches before it
// is refused. Under every limit, down to one that leaves the program almost nothing, the run is
// whole or refused with the one line that names the limit, with nothing written: never another
// line from the repository's opening or its lock. The need it names is enough: the same extract
// under that limit restores whole. One suite per shape and few limits, so that they run side by
// side.
enum class Shape { plain, folders };
struct SmallLimit {
  Shape shape;
  uint64_t limit;
};

class UnderSmallOpenFilesLimits : public ::testing::TestWithParam<SmallLimit> {
 protected:
  static void SetUpTestSuite() { dir_ = new test::ScratchDir(); }
  static void TearDownTestSuite() {
    plain_.reset();
    folders_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  // The files of `shape`, written into a repository on first use.
  static const std::vector<FixtureFile>& files(Shape shape) {
    if (shape == Shape::plain) {
      static const std::vector<FixtureFile> two = {{"docs/a.txt", {"alpha\n"}}, {"top.txt", {"top"}}};
      if (!plain_) plain_.emplace(*dir_ / "plain", RepoFlavour::plain, two, std::vector<std::string>{"docs"});
      return two;
    }
    static const auto [many, many_folders] = [] {
      std::vector<FixtureFile> f;
      std::vector<std::string> d;
      for (int i = 0; i < 1500; ++i) {
        d.push_back(util::fmt("a{}", i));
        d.push_back(util::fmt("a{}/b", i));
        f.push_back({util::fmt("a{}/b/f.txt", i), {util::fmt("content of {}", i)}});
      }
      return std::pair(f, d);
    }();
    if (!folders_) folders_.emplace(*dir_ / "folders", RepoFlavour::plain, many, many_folders);
    return many;
  }
  static std::filesystem::path repo(Shape shape) { return *dir_ / (shape == Shape::plain ? "plain" : "folders"); }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline std::optional<RestoreFixture> plain_, folders_;
};

TEST_P(UnderSmallOpenFilesLimits, AnExtractIsWholeOrRefusedWithTheOneLineThatNamesEnough) {
  const SmallLimit c = GetParam();
  const std::vector<FixtureFile>& files = this->files(c.shape);
  auto expect_whole = [&](const test::ProgramRun& r, const std::filesystem::path& target) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files_below(target), files.size());
    for (const auto& f : files) ASSERT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
  };
  const std::filesystem::path target = *dir_ / util::fmt("t-{}", c.limit);
  test::ProgramRun r = extract(repo(c.shape), target, test::ProgramLimits{.open_files = c.limit});
  if (r.status == 0 || c.limit >= 64) {
    expect_whole(r, target);
    return;
  }
  const std::string refusal_end = "; nothing was restored: raise the limit (ulimit -n) and run it again\n";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(target)) << files_below(target) << " files were published";
  const std::string start =
      util::fmt("quorrelstone-restore: the open-files limit is {}, and this restore needs at least ", c.limit);
  ASSERT_TRUE(r.err.starts_with(start) && r.err.ends_with(refusal_end)) << r.err;
  const std::string need = r.err.substr(start.size(), r.err.size() - start.size() - refusal_end.size());
  ASSERT_TRUE(!need.empty() && std::all_of(need.begin(), need.end(), ::isdigit)) << r.err;
  ASSERT_GT(std::stoull(need), c.limit);

  // Raised to what the line names, the same extract restores whole.
  SCOPED_TRACE("under the limit named, " + need);
  const std::filesystem::path again = *dir_ / util::fmt("t-{}-raised", c.limit);
  expect_whole(extract(repo(c.shape), again, test::ProgramLimits{.open_files = std::stoull(need)}), again);
}

std::vector<SmallLimit> small_limits(Shape shape, std::initializer_list<uint64_t> limits) {
  std::vector<SmallLimit> out;
  for (uint64_t limit : limits) out.push_back({shape, limit});
  return out;
}

std::string small_limit_name(const ::testing::TestParamInfo<SmallLimit>& info) {
  return util::fmt("limit_{}", info.param.limit);
}

INSTANTIATE_TEST_SUITE_P(PlainLowest, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::plain, {4, 6, 8, 10, 12, 14, 16})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(PlainLow, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::plain, {18, 20, 22, 24, 26, 28, 32, 64})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(FoldersLowest, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::folders, {4, 6, 8, 10})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(FoldersLower, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::folders, {12, 14, 16})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(FoldersLow, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::folders, {18, 20, 22})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(FoldersHigher, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::folders, {24, 26, 28})),
                         small_limit_name);
INSTANTIATE_TEST_SUITE_P(FoldersHigh, UnderSmallOpenFilesLimits, ::testing::ValuesIn(small_limits(Shape::folders, {32, 64})),
                         small_limit_name);

// A limit so low that it leaves the restore one worker without caches costs about what one worker
// costs under a high limit: the files are made durable in batches, not each by a sync of the whole
// file system. Each file lies in the next folder of 400, so that no two files in a row share one.
// Wall time, because a sync waits for the device and costs the process no processor time; the
// bound is wide, the fault cost a sync per file (the unit test of the file jobs counts them).
TEST(ExtractUnderAVeryLowOpenFilesLimit, CostsAboutWhatOneWorkerCosts) {
  test::ScratchDir dir;
  constexpr int k_folders = 400, k_files = 2000;
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (int d = 0; d < k_folders; ++d) folders.push_back(util::fmt("d{}", d));
  for (int n = 0; n < k_files; ++n)
    files.push_back({util::fmt("d{}/f{}", n % k_folders, n / k_folders), {util::fmt("bytes of {}", n)}});
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, folders);
  auto seconds_to_extract = [&](const std::string& name, std::optional<uint64_t> limit) {
    const std::filesystem::path target = dir / name;
    const auto start = std::chrono::steady_clock::now();
    test::ProgramRun r = test::run_program(
        QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", target.string()},
        {{"QUORRELSTONE_RESTORE_CONCURRENCY", "1"}}, test::ProgramLimits{.open_files = limit});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(files_below(target), files.size()) << name;
    return took.count();
  };
  const double one_worker = seconds_to_extract("one-worker", std::nullopt);
  const double low_limit = seconds_to_extract("limit-24", 24);
  EXPECT_LT(low_limit, 3 * one_worker + 1) << "one worker: " << one_worker << " s, under a limit of 24: " << low_limit
                                           << " s";
}

// The plain fixture of two files restores whole under a limit of 20 (the least counted is below
// it), with the default workers as with one.
TEST(ExtractTargets, TwoFilesRestoreWholeUnderAnOpenFilesLimitOfTwenty) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> two = {{"docs/a.txt", {"alpha\n"}}, {"top.txt", {"top"}}};
  RestoreFixture plain(dir / "repo", RepoFlavour::plain, two, {"docs"});
  for (std::optional<std::string> workers : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    SCOPED_TRACE(workers.value_or("default workers"));
    const std::filesystem::path target = dir / util::fmt("t-{}", workers.value_or("d"));
    test::ProgramRun r = test::run_program(
        QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", target.string()},
        {{"QUORRELSTONE_RESTORE_CONCURRENCY", workers}}, test::ProgramLimits{.open_files = 20});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const auto& f : two) EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
  }
}

TEST(ExtractTargets, NamesDifferingOnlyInCaseRestoreSideBySide) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = {
      {"docs/Samios.xml", {"upper"}},
      {"docs/samios.xml", {"lower"}},
      {"docs/deeper/SAMIOS.XML", {"all upper"}},
  };
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files);
  dir.mkdir("existing");
  dir.mkdir("work");
  struct Case {
    const char* what;
    std::filesystem::path target;  // relative ones from `work`
  } cases[] = {
      {"existing target", dir / "existing"},
      {"new target several levels deep", dir / "new/one/two"},
      {"new relative target", "fresh/target"},
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "work");
  for (const auto& c : cases) {
    test::ProgramRun r = extract(dir / "repo", c.target);
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    std::filesystem::path root = c.target.is_absolute() ? c.target : dir / "work" / c.target;
    for (const auto& f : files) EXPECT_EQ(test::read_text(root / f.path), RestoreFixture::content_of(f)) << c.what;
    EXPECT_TRUE(is_private_folder(root / "docs/deeper")) << c.what;
  }
  std::filesystem::current_path(cwd);
}

// Walks the chain of `depth` folders named `name` below `top` one handle at a time (its text is
// longer than a path may be), expects (when `check`) each to be private and `file` at the bottom
// to hold `content`, and removes the chain on the way back up, which a removal by path text
// could not.
void walk_and_remove_deep_chain(const std::filesystem::path& top, const std::string& name, int depth,
                                const std::string& file, const std::string& content, bool check) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int reached = 0;
  for (; reached < depth; ++reached) {
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) break;
    struct stat st {};
    EXPECT_EQ(::fstat(child, &st), 0);
    if (check) { EXPECT_EQ(st.st_mode & 07777, 0700u) << "level " << reached + 1; }
    ::close(fd);
    fd = child;
  }
  if (check) { EXPECT_EQ(reached, depth); }
  if (check && reached == depth) {
    int in = ::openat(fd, file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in, 0);
    std::string got(content.size() + 1, '\0');
    ssize_t n = in < 0 ? -1 : ::read(in, got.data(), got.size());
    EXPECT_EQ(n >= 0 ? got.substr(0, static_cast<size_t>(n)) : std::string("(unreadable)"), content);
    if (in >= 0) ::close(in);
  }
  // Back up: empty each level, then remove it from its parent.
  for (; reached > 0; --reached) {
    (void)::unlinkat(fd, file.c_str(), 0);
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(parent, 0);
    fd = parent;
    EXPECT_EQ(::unlinkat(fd, name.c_str(), AT_REMOVEDIR), 0) << "level " << reached;
  }
  ::close(fd);
}

TEST(ExtractTargets, AFileThousandsOfFoldersDeepRestoresWithoutASignal) {
  // Deeper than a path's text may be long. A folder entry per level still costs work that grows
  // with the square of the depth (each entry's parsed path), so that case goes half as deep.
  const std::string name = "dd";
  for (bool folder_entries : {true, false}) {
    SCOPED_TRACE(folder_entries ? "with folder entries" : "without folder entries");
    const int k_depth = folder_entries ? 1000 : 2000;
    test::ScratchDir dir;
    std::string path;
    std::vector<std::string> folders;
    for (int i = 0; i < k_depth; ++i) {
      path += (i == 0 ? "" : "/") + name;
      if (folder_entries) folders.push_back(path);
    }
    const FixtureFile file{path + "/deep.txt", {"at the bottom"}};
    RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {file}, folders);
    dir.mkdir("target");
    test::ProgramRun r = extract(dir / "repo", dir / "target");
    EXPECT_EQ(r.signal, 0);
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      walk_and_remove_deep_chain(dir / "target", name, k_depth, "deep.txt", RestoreFixture::content_of(file), true);
    } else {
      // The file system may refuse the depth: then one line, naming the entry.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("deep.txt"), std::string::npos) << r.err;
      walk_and_remove_deep_chain(dir / "target", name, k_depth, "deep.txt", "", false);
    }
  }
}

// A tmpfs of its own at `at`, unmounted when the test ends; not mounted where this process may not
// mount (a container without the right to).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const std::string& options) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = errno;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  std::string why_not() const { return std::strerror(error_); }
  uint64_t available_bytes() const {
    struct statvfs sv {};
    ::statvfs(at_.c_str(), &sv);
    return uint64_t{sv.f_bavail} * sv.f_frsize;
  }
  uint64_t available_inodes() const {
    struct statvfs sv {};
    ::statvfs(at_.c_str(), &sv);
    return sv.f_favail;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// A target on a small file system that cannot hold the restore is refused before anything is
// written, whether its blocks or its inodes are short; one that can is restored whole. Small
// files take a block each however few their bytes, folders what the file system gives them (none
// on a tmpfs), and every file and folder an inode.
TEST(ExtractTargets, ASmallFileSystemShortOfBlocksOrInodesIsRefusedBeforeWriting) {
  test::ScratchDir dir;
  auto small_files = [](int count) {
    std::vector<FixtureFile> files;
    for (int i = 0; i < count; ++i) files.push_back({util::fmt("docs/f{}.txt", i), {std::string(100, 'a' + i % 26)}});
    return files;
  };
  struct Case {
    const char* what;
    std::string options;  // of the tmpfs: 1 MiB is 256 blocks of 4 KiB
    int files;            // of 100 bytes each, in one folder
    const char* short_of;  // "space", "inodes" or nothing: restored
  } cases[] = {
      // 30,000 bytes fit 1 MiB; 300 blocks do not.
      {"blocks short", "size=1m,nr_inodes=1000", 300, "space"},
      {"inodes short", "size=4m,nr_inodes=50", 60, "inodes"},
      {"both fit", "size=1m,nr_inodes=100", 60, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path case_dir = dir / util::fmt("case-{}", c.files);
    const std::vector<FixtureFile> files = small_files(c.files);
    RestoreFixture fixture(case_dir / "repo", RepoFlavour::plain, files, {"docs"});
    SmallFileSystem small(case_dir / "small", c.options);
    if (!small.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs: " << small.why_not();
    const std::filesystem::path target = case_dir / "small/target";
    const uint64_t bytes = small.available_bytes(), inodes = small.available_inodes();
    test::ProgramRun r = extract(case_dir / "repo", target);
    if (c.short_of == nullptr) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      for (const auto& f : files) ASSERT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f)) << f.path;
      continue;
    }
    // The target and the folder in it take an inode each, and no block: a tmpfs gives a folder
    // none.
    const std::string refusal =
        std::string(c.short_of) == "space"
            ? util::fmt("restore preflight: insufficient free space for {} (requires {} bytes, {} bytes available)",
                        target.string(), c.files * 4096, bytes)
            : util::fmt("restore preflight: insufficient free inodes for {} (requires {} inodes, {} inodes available)",
                        target.string(), c.files + 2, inodes);
    EXPECT_EQ(r.err, "quorrelstone-restore: " + refusal + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(target)) << files_below(target) << " files were published";
  }
}

// Folders on a file system that gives them no block take none of its space: 1,000 empty files,
// each two folders deep, restore onto a tmpfs of 4 MiB (their 2,000 folders would be 8 MiB at a
// block each).
TEST(ExtractTargets, FoldersOnAFileSystemThatGivesThemNoBlockTakeNoSpace) {
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (int i = 0; i < 1000; ++i) {
    folders.push_back(util::fmt("a{}", i));
    folders.push_back(util::fmt("a{}/b", i));
    files.push_back({util::fmt("a{}/b/empty", i), {}});
  }
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, folders);
  SmallFileSystem small(dir / "small", "size=4m,nr_inodes=4000");
  if (!small.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs: " << small.why_not();
  test::ProgramRun r = extract(dir / "repo", dir / "small/target");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(files_below(dir / "small/target"), files.size());
}

// Folders that deeper entries imply, with no entry of their own, are made all the same, and are
// counted before writing, each once however many entries imply it: ten chains of ten folders take
// the inodes of the same tree listed whole, on a file system one inode short of them the restore is
// refused before anything is written, and on one with exactly enough it is restored.
TEST(ExtractTargets, FoldersImpliedByDeeperEntriesAreCountedBeforeWriting) {
  constexpr int k_chains = 10, k_levels = 10;
  struct Shape {
    const char* what;
    bool every_folder_listed;
    bool files_implying_folders;
  } shapes[] = {
      {"folder entries whose folders above are not listed", false, false},
      {"every folder listed", true, false},
      {"files whose folders are not listed", false, true},
  };
  test::ScratchDir dir;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<std::string> folders;
    std::vector<FixtureFile> files;
    for (int chain = 0; chain < k_chains; ++chain) {
      std::string path = util::fmt("c{}", chain);
      for (int level = 1; level < k_levels; ++level) {
        if (shape.every_folder_listed) folders.push_back(path);
        // A folder halfway down is implied by a file of its own too.
        if (shape.files_implying_folders && level == k_levels / 2) files.push_back({path + "/half.txt", {path}});
        path += util::fmt("/l{}", level);
      }
      if (shape.files_implying_folders) {
        files.push_back({path + "/f.txt", {path}});
        files.push_back({path + "/g.txt", {path}});
      } else {
        folders.push_back(path);
      }
    }
    const std::filesystem::path case_dir = dir / shape.what;
    RestoreFixture fixture(case_dir / "repo", RepoFlavour::plain, files, folders);
    // Each folder, each file and the target take an inode.
    const uint64_t required = k_chains * k_levels + files.size() + 1;
    for (const bool fits : {false, true}) {
      SCOPED_TRACE(fits ? "exactly enough inodes" : "one inode short");
      // The tmpfs's own folder takes one of its inodes.
      SmallFileSystem small(case_dir / (fits ? "fits" : "short"),
                            util::fmt("size=1m,nr_inodes={}", required + (fits ? 1 : 0)));
      if (!small.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs: " << small.why_not();
      const uint64_t inodes = small.available_inodes();
      ASSERT_EQ(inodes, fits ? required : required - 1);
      const std::filesystem::path target = case_dir / (fits ? "fits" : "short") / "target";
      test::ProgramRun r = extract(case_dir / "repo", target);
      if (fits) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const auto& folder : folders) EXPECT_TRUE(is_private_folder(target / folder)) << folder;
        for (const auto& f : files) EXPECT_EQ(test::read_text(target / f.path), RestoreFixture::content_of(f));
        continue;
      }
      EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: restore preflight: insufficient free inodes for {} (requires {} "
                                 "inodes, {} inodes available)\n",
                                 target.string(), required, inodes));
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// A target named from the working directory, or untidily, is the folder the system finds there,
// checked as its plain absolute path is: on a file system too small for the restore it is refused
// before anything is written, with the line that names that folder. A ".." after a link goes to
// the parent of where the link leads, and beneath a folder still to be made it undoes that folder.
TEST(ExtractTargets, ARelativeTargetIsRefusedBeforeWritingLikeItsAbsolutePath) {
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  for (int i = 0; i < 300; ++i) files.push_back({util::fmt("docs/f{}.txt", i), {std::string(100, 'a' + i % 26)}});
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, {"docs"});
  // 30,000 bytes fit 1 MiB; 300 blocks of 4 KiB do not.
  SmallFileSystem small(dir / "small", "size=1m,nr_inodes=1000");
  if (!small.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs: " << small.why_not();
  const std::filesystem::path base = std::filesystem::canonical(dir / "small");
  std::filesystem::create_directories(base / "X/x");
  std::filesystem::create_directories(base / "deep/er");
  std::filesystem::create_directory_symlink(base / "deep/er", base / "link");
  const uint64_t bytes = small.available_bytes();
  struct Case {
    std::string to;
    std::string lands;  // beneath the tmpfs, the working directory
  } cases[] = {
      {(base / "T").string(), "T"}, {"T", "T"}, {"./T/", "T"}, {"new/T", "new/T"}, {"X/./x/../T", "X/T"},
      {"X/missing/../T", "X/T"}, {"link/../T", "deep/T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::filesystem::path lands = base / c.lands;
    test::ProgramRun r = test::run_program(
        QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", c.to}, {},
        {.working_directory = base});
    EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: restore preflight: insufficient free space for {} (requires {} "
                               "bytes, {} bytes available)\n",
                               lands.string(), files.size() * 4096, bytes));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(lands)) << files_below(lands) << " files were published";
    EXPECT_FALSE(std::filesystem::exists(base / "X/missing"));
    std::filesystem::remove_all(lands);
  }
}

// A ".." after a link is taken where the system takes it: the restore writes into the folder
// `ls` shows at that name, and the document names the target as it was given.
TEST(ExtractTargets, ADotDotAfterALinkRestoresWhereTheSystemFindsTheFolder) {
  test::ScratchDir dir;
  const std::vector<FixtureFile> files = {{"docs/a.txt", {"alpha"}}, {"docs/b/c.txt", {"gamma"}}};
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files, {"docs"});
  dir.mkdir("deep/er");
  dir.mkdir("work");
  dir.symlink("work/link", dir / "deep/er");
  test::ProgramRun r = test::run_program(
      QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", "link/../T"},
      {}, {.working_directory = dir / "work"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"target_root\": \"link/../T\""), std::string::npos) << r.out;
  for (const auto& f : files) EXPECT_EQ(test::read_text(dir / "deep/T" / f.path), RestoreFixture::content_of(f));
  EXPECT_FALSE(std::filesystem::exists(dir / "work/T"));
}

// A relative or untidy target costs what its plain absolute path costs: a chain of folders, each
// an entry, restored into each form takes processor time in line with the absolute one. When the
// target was kept as written, each folder's path was parsed again at every step beneath it: at
// this depth the relative target took 9 times as long, and "X/./x/../T" 16 times.
TEST(ExtractTargets, ARelativeOrUntidyTargetCostsWhatItsAbsolutePathCosts) {
  constexpr int k_depth = 600;
  constexpr double k_most = 3;
  const std::string name = "dd";
  test::ScratchDir dir;
  std::string path;
  std::vector<std::string> folders;
  for (int i = 0; i < k_depth; ++i) {
    path += (i == 0 ? "" : "/") + name;
    folders.push_back(path);
  }
  const FixtureFile file{path + "/deep.txt", {"at the bottom"}};
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {file}, folders);
  dir.mkdir("work/X/x");
  auto seconds = [&](const std::string& to, const std::string& lands) {
    test::ProgramRun r = test::run_program(
        QS_PROGRAM_PATH, {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "", "--to", to}, {},
        {.working_directory = dir / "work"});
    EXPECT_EQ(r.err, "") << to;
    EXPECT_EQ(r.status, 0) << to;
    walk_and_remove_deep_chain(dir / "work" / lands, name, k_depth, "deep.txt", RestoreFixture::content_of(file),
                               true);
    return r.cpu_seconds;
  };
  const double absolute = seconds((dir / "work/A").string(), "A");
  const double relative = seconds("B", "B");
  const double untidy = seconds("X/./x/../C", "X/C");
  EXPECT_LT(relative / absolute, k_most) << relative << " s against " << absolute << " s";
  EXPECT_LT(untidy / absolute, k_most) << untidy << " s against " << absolute << " s";
}

}  // namespace
}  // namespace qs
