// End-to-end: a manifest whose one entry has a path of 256 MiB. Reading it copied the path whole,
// several times over: in a Release build `list` took 530 MiB, `search` 1 GiB and `extract` 2 GiB
// and 22 seconds (at 1 GiB, 9 GB). Now each command refuses the manifest where the path passes
// the longest string the reader takes, and ends as it ends for any other unreadable manifest.
//
// Then many texts just under that longest string: 256 entries of distinct paths of 1 MiB - 64
// bytes, and 256 of distinct source-root paths of that size. Each command kept them to the end,
// some twice over (in a Release build `list` took 527 MiB for the roots, `verify` 275 MiB for
// either, `extract` 531 MiB for the roots, and for the paths 86 seconds before a refusal of a
// megabyte's line). Now each keeps a bounded part of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Many long texts, each under the reader's longest string.
constexpr size_t k_long_text = (size_t{1} << 20) - 64;
constexpr size_t k_long_count = 256;
// Below either manifest's 256 MiB of long texts, so that a command keeping them all fails. Each
// command takes at most about 120 MiB here under the sanitizers: search the most, with its 50
// hits (the default limit) and each hit's whole path.
constexpr uint64_t k_many_bound_kib = 192 * 1024;
const std::string k_empty_digest = hashing::blake3_hex(std::string_view());

// A 3-digit tag that starts each long text, so that no two are alike.
std::string tag_of(size_t i) { return std::to_string(1000 + i).substr(1); }

// Writes `n` bytes of `fill` after `head`, streamed.
void write_long_text(std::ofstream& out, const std::string& head, char fill, size_t n) {
  out << head;
  const std::string block(size_t{1} << 20, fill);
  for (size_t left = n - head.size(); left > 0;) {
    size_t piece = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
}

// A manifest of empty files, streamed to its file: `entry` writes each entry's fields up to its
// path's closing quote; `count` entries, then `tail` (more entries, or nothing).
void write_empty_files_manifest(const std::filesystem::path& file, size_t count,
                                const std::function<void(std::ofstream&, size_t)>& entry, std::string_view tail) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << R"({"id":"20260101-000000","timestamp":"2026-01-01T00:00:00Z","source_path":"/home/ada",)"
      << R"("backup_kind":"full","entries":[)";
  for (size_t i = 0; i < count; ++i) {
    out << (i == 0 ? "{" : ",{");
    entry(out, i);
    out << R"(","file_type":"file","size":0,"mtime":1780000000,"mode":420,"hash":")" << k_empty_digest
        << R"(","chunks":[]})";
  }
  out << tail << "]}";
  ASSERT_TRUE(out.good());
}

class ManyLongTokensMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    // Distinct paths of one long name each, and one ordinary file in a folder of its own.
    test::RepoWriter paths_writer(dir_->path() / "paths");
    write_empty_files_manifest(
        dir_->path() / "paths/snapshots/20260101-000000.json", k_long_count,
        [](std::ofstream& out, size_t i) {
          out << R"("path":")";
          write_long_text(out, tag_of(i), 'a', k_long_text);
        },
        R"(,{"path":"keep/a.txt","file_type":"file","size":0,"mtime":1780000000,"mode":420,"hash":")" +
            k_empty_digest + R"(","chunks":[]})");
    // Short paths, each under a source root of its own with a long, distinct root path.
    test::RepoWriter roots_writer(dir_->path() / "roots");
    write_empty_files_manifest(
        dir_->path() / "roots/snapshots/20260101-000000.json", k_long_count,
        [](std::ofstream& out, size_t i) {
          out << R"("source_root_id":"root-)" << tag_of(i) << R"(","source_root_path":")";
          write_long_text(out, util::fmt("/{}", tag_of(i)), 'r', k_long_text);
          out << R"(","path":"f)" << tag_of(i);
        },
        "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string repo(std::string_view name) { return (dir_->path() / name).string(); }
  static std::string target(std::string_view name) { return (dir_->path() / "out" / name).string(); }
  static std::vector<std::string> extract_args(std::string_view name, std::string_view item, std::string_view to) {
    return {"extract", repo(name), "--snapshot", std::string(k_snapshot_id), "--path", std::string(item),
            "--to", target(to)};
  }

  static inline test::ScratchDir* dir_ = nullptr;
};

size_t count_of(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

TEST_F(ManyLongTokensMemory, EachCommandKeepsABoundedPartOfManyLongTexts) {
  const std::string first_path = tag_of(0) + std::string(k_long_text - 3, 'a');
  // A source-root path is shown as its first 98,301 bytes and "…".
  auto shown_root = [](size_t i) { return util::fmt("/{}{}\u2026", tag_of(i), std::string(98301 - 4, 'r')); };
  // The refused name is named by its target's first 4 KiB and "…", with its whole length.
  const std::string named = target("paths-all") + "/" + first_path;
  const std::string refused =
      util::fmt("quorrelstone-restore: restore target name is too long for the target file system: {}\u2026 ({} "
                "bytes; at most 255 fit). No files were started.\n",
                named.substr(0, 4096), first_path.size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::function<void(const std::string& out)> check_out;
  };
  const Case cases[] = {
      {{"list", repo("paths")}, 0, "", [](const std::string& out) {
         EXPECT_EQ(count_of(out, "\"file_count\": 257"), 1u);
         EXPECT_EQ(count_of(out, "\"source_roots\": []"), 1u);
       }},
      {{"search", repo("paths"), "a"}, 0, "", [&](const std::string& out) {
         EXPECT_EQ(count_of(out, "\"path\": \""), 50u);  // the default limit
         EXPECT_EQ(count_of(out, "\"path\": \"" + first_path + "\""), 1u);  // shown whole
       }},
      {{"verify", repo("paths")}, 0, "", [](const std::string& out) {
         EXPECT_TRUE(out.starts_with("{\n  \"status\": \"healthy\",")) << out;
       }},
      {extract_args("paths", "", "paths-all"), 1, refused, [](const std::string& out) { EXPECT_EQ(out, ""); }},
      // The long names lie outside another folder's selection: they stop nothing.
      {extract_args("paths", "keep", "paths-keep"), 0, "", [](const std::string& out) {
         EXPECT_EQ(count_of(out, "\"files_written\": 1,"), 1u) << out;
       }},
      {{"list", repo("roots")}, 0, "", [&](const std::string& out) {
         EXPECT_EQ(count_of(out, "\"root_path\": \""), k_long_count);
         EXPECT_EQ(count_of(out, "\"root_path\": \"" + shown_root(0) + "\""), 1u);
         EXPECT_EQ(count_of(out, "\"root_path\": \"" + shown_root(k_long_count - 1) + "\""), 1u);
       }},
      {{"search", repo("roots"), "f"}, 0, "", [&](const std::string& out) {
         EXPECT_EQ(count_of(out, "\"source_root_path\": \""), 50u);
         EXPECT_EQ(count_of(out, "\"source_root_path\": \"" + shown_root(0) + "\""), 1u);
       }},
      {{"verify", repo("roots")}, 0, "", [](const std::string& out) {
         EXPECT_TRUE(out.starts_with("{\n  \"status\": \"healthy\",")) << out;
       }},
      {extract_args("roots", "", "roots-all"), 0, "", [](const std::string& out) {
         EXPECT_EQ(count_of(out, util::fmt("\"files_written\": {},", k_long_count)), 1u) << out;
       }},
  };
  auto head = [](const std::string& text) { return text.substr(0, 2000); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args[0] == "extract" ? " " + c.args[5] : std::string()));
    MeasuredRun m = run_measured(*dir_, c.args);
    EXPECT_EQ(m.run.status, c.status);
    EXPECT_TRUE(m.run.err == c.err) << head(m.run.err);
    c.check_out(m.run.out);
    EXPECT_GT(m.peak_kib, 0u);
    EXPECT_LT(m.peak_kib, k_many_bound_kib);
  }
}

}  // namespace
}  // namespace qs
