// End-to-end: a manifest whose one entry has a path of 256 MiB. Reading it copied the path whole,
// several times over: in a Release build `list` took 530 MiB, `search` 1 GiB and `extract` 2 GiB
// and 22 seconds (at 1 GiB, 9 GB). Now each command refuses the manifest where the path passes
// the longest string the reader takes, and ends as it ends for any other unreadable manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/measured_run.h"
#include "hashing/blake3.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::MeasuredRun;
using test::run_measured;

constexpr uint64_t k_path_bytes = uint64_t{256} << 20;
constexpr std::string_view k_snapshot_id = "20260101-000000";
constexpr std::string_view k_entry_head =
    R"({"id":"20260101-000000","timestamp":"2026-01-01T00:00:00Z","source_path":"/home/ada",)"
    R"("backup_kind":"full","entries":[{"path":")";

// Below the size of the path itself, so that any whole copy of it fails the bound; each command
// takes about 45 MiB here under the sanitizers.
constexpr uint64_t k_peak_bound_kib = 128 * 1024;

// The manifest is streamed to its file: the path is never held whole by the test either.
void write_manifest_with_long_path(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << k_entry_head;
  const std::string block(size_t{1} << 20, 'a');
  for (uint64_t left = k_path_bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << R"(","file_type":"file","size":0,"mtime":1780000000,"mode":420,"hash":")"
      << hashing::blake3_hex(std::string_view()) << R"(","chunks":[]}]})";
  ASSERT_TRUE(out.good());
}

class LongTokenMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    test::RepoWriter writer(repo_path());
    write_manifest_with_long_path(repo_path() / "snapshots" / (std::string(k_snapshot_id) + ".json"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path repo_path() { return dir_->path() / "repo"; }
  static std::string repo() { return repo_path().string(); }

  static inline test::ScratchDir* dir_ = nullptr;
};

// The path's first byte beyond the longest string the reader takes: the manifest's head, then
// 1 MiB of the path, then that byte.
constexpr std::string_view k_fault =
    "string longer than 1048576 bytes at line 1 column 1048703";

TEST_F(LongTokenMemory, ListSearchVerifyAndExtractRefuseTheManifestInBoundedMemory) {
  static_assert(k_entry_head.size() + 1048576 + 1 == 1048703);
  const std::string corrupt =
      util::fmt("corrupt snapshot manifest {}: could not parse JSON: {}", k_snapshot_id, k_fault);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the one line printed, or empty when the command prints its document
  };
  const Case cases[] = {
      {{"list", repo()}, 1, util::fmt("quorrelstone-restore: json error: {}\n", k_fault)},
      {{"search", repo(), "a"}, 1, util::fmt("quorrelstone-restore: {}\n", corrupt)},
      {{"verify", repo()}, 0, ""},
      {{"extract", repo(), "--snapshot", std::string(k_snapshot_id), "--path", "", "--to",
        (dir_->path() / "restored").string()},
       1, util::fmt("quorrelstone-restore: {}\n", corrupt)},
  };
  // A failure shows the start of what was printed: a regression may print the whole path.
  auto head = [](const std::string& text) { return text.substr(0, 2000); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    MeasuredRun m = run_measured(*dir_, c.args);
    EXPECT_EQ(m.run.status, c.status);
    EXPECT_TRUE(m.run.err == c.err) << head(m.run.err);
    if (c.err.empty()) {
      // verify reports the manifest among the unreadable snapshots of its document.
      EXPECT_TRUE(m.run.out.starts_with("{\n  \"status\": \"failed\",")) << head(m.run.out);
      EXPECT_NE(m.run.out.find(util::fmt("\"error\": \"{}\"", corrupt)), std::string::npos) << head(m.run.out);
      EXPECT_TRUE(m.run.out.ends_with("}\n"));
    } else {
      EXPECT_TRUE(m.run.out.empty()) << head(m.run.out);
    }
    EXPECT_GT(m.peak_kib, 0u);
    EXPECT_LT(m.peak_kib, k_peak_bound_kib);
  }
}

}  // namespace
}  // namespace qs
