// What a restore costs the system: the calls of one small file through the platform seam, the
// folder flushes of a deep path (bounded, and growing linearly with the depth), and the
// no-replace publication that still guards a file appearing after every look at the target.
#include <gtest/gtest.h>

#include "hashing/blake3.h"
#include "platform/call_count.h"
#include "platform/platform.h"
#include "restore/file_target.h"
#include "restore/preflight.h"
#include "extract.h"
#include "restore_target/target_roots.h"
#include "support/restore_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

// Beyond the reads and writes of its bytes, one small file in a folder the restore already uses
// costs a handful of calls (look, create, stat, time, flush, close, rename, folder flush).
constexpr uint64_t k_calls_per_small_file = 25;

restore_entries::RestoreFileJob job_for(const std::filesystem::path& target, std::string_view content) {
  restore_entries::RestoreFileJob job;
  job.target_path = target;
  job.hash = hashing::blake3_hex(content);
  job.chunks = std::vector<records::repo_records::ChunkRef>{
      {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
  job.size = content.size();
  job.mtime = 1700000000;
  return job;
}

TEST(RestoreCost, OneSmallFileTakesABoundedNumberOfCalls) {
  // Whole packs of format 1, plain or sealed as a whole, and sealed frames of format 3: a frame
  // is read from the pack file its segment index keeps open, not by finding the repository anew.
  for (RepoFlavour flavour : {RepoFlavour::plain, RepoFlavour::encrypted_v2, RepoFlavour::encrypted_v3}) {
    SCOPED_TRACE(static_cast<int>(flavour));
    test::ScratchDir dir;
    RestoreFixture fixture(dir / "repo", flavour, {{"a/x.txt", {"first"}}, {"a/y.txt", {"second"}}});
    restore_reader::RestoreReader reader = fixture.open();
    std::filesystem::path target = dir.mkdir("out");
    restore_entries::RestoreFileJob first = job_for(target / "a/x.txt", "first");
    restore_entries::RestoreFileJob second = job_for(target / "a/y.txt", "second");
    pack_index::BlobLocationMap locations =
        *restore::preflight::resolve_chunks_to_packs(reader, {first, second}, std::nullopt);
    auto roots = std::move(restore_target::target_roots::open_target_roots({target})).value();
    auto packs = blob_store::pack_reader_cache::new_shared_pack_reader_cache(4, 1 << 20);
    auto segments = blob_store::range_restore::new_segment_index_cache();
    store::RepositoryStore store = restore_reader::open_repository_store(reader);
    auto restore = [&](const restore_entries::RestoreFileJob& job) {
      return restore::file_target::restore_file({.store = store,
                                                 .locations = locations,
                                                 .job = job,
                                                 .packs = packs,
                                                 .segment_indexes = segments,
                                                 .roots = *roots,
                                                 .file_metadata = restore::FileMetadata::restore});
    };
    // The first file opens the pack and the folder; the second finds both open.
    ASSERT_TRUE(restore(first).ok());
    platform::ScopedCallCount calls;
    auto result = restore(second);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(test::read_text(target / "a/y.txt"), "second");
    EXPECT_LE(calls.count(platform::CallKind::other) + calls.count(platform::CallKind::flush), k_calls_per_small_file)
        << "other " << calls.count(platform::CallKind::other) << ", flushes " << calls.count(platform::CallKind::flush);
    EXPECT_EQ(calls.count(platform::CallKind::flush), 2u);  // the file, then its folder
  }
}

struct DeepRun {
  uint64_t flushes = 0;
  uint64_t calls = 0;
};

// Extracts one 5-byte file `depth` folders down (each folder also listed in the snapshot).
DeepRun extract_at_depth(int depth) {
  test::ScratchDir dir;
  std::string path;
  std::vector<std::string> folders;
  for (int i = 0; i < depth; ++i) {
    path += "d/";
    folders.push_back(path.substr(0, path.size() - 1));
  }
  path += "f.txt";
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{path, {"hello"}}}, folders);
  restore_reader::RestoreReader reader = fixture.open();
  DeepRun run;
  {
    platform::ScopedCallCount calls;
    auto result = cli::extract_item(reader, test::k_restore_snapshot_id, "", dir / "out");
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    run.flushes = calls.count(platform::CallKind::flush);
    run.calls = calls.total();
  }
  EXPECT_EQ(test::read_text(dir / "out" / path), "hello");
  return run;
}

TEST(RestoreCost, ADeepPathIsFlushedAFewTimesPerFolderAndGrowsLinearly) {
  DeepRun shallow = extract_at_depth(100);
  DeepRun deep = extract_at_depth(200);
  EXPECT_LT(deep.flushes, 3u * 200u) << deep.flushes;
  // Twice the depth costs about twice the calls, not four times.
  EXPECT_LT(deep.calls, 2 * shallow.calls + shallow.calls / 2) << shallow.calls << " then " << deep.calls;
}

TEST(RestoreCost, AFileAppearingAfterThePreviewsIsNotReplaced) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, {{"docs/a.txt", {"alpha"}}, {"docs/b.txt", {"beta"}}});
  restore_reader::RestoreReader reader = fixture.open();
  std::filesystem::path target = dir / "out";
  // Both previews and the preflight have looked at the target and found it free; the file
  // appears just before the first publishing rename. One worker, so that the rename meets it
  // first: a second worker could meet b.txt earlier, before staging, and fail there.
  test::ScopedEnv one_worker("QUORRELSTONE_RESTORE_CONCURRENCY", std::string("1"));
  // The first rename moves the repository lock's claim into place; the second publishes a file.
  platform::ScopedFault fault({platform::FaultOp::rename, 2, 0, 1, [&] {
                                 dir.write("out/docs/a.txt", "theirs");
                                 dir.write("out/docs/b.txt", "theirs too");
                               }});
  auto result = cli::extract_item(reader, test::k_restore_snapshot_id, "", target);
  ASSERT_EQ(fault.hits(), 1u);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("restore target appeared while restoring and was not replaced: "),
            std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(test::read_text(target / "docs/a.txt"), "theirs");
  EXPECT_EQ(test::read_text(target / "docs/b.txt"), "theirs too");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(target / "docs")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));  // no staging file left behind
}

}  // namespace
}  // namespace qs::restore
