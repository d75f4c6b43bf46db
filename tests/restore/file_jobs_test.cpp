// The file jobs: worker counts, the pack order of the jobs, an empty plan, a stop before the
// first job, the first failure stopping the pool, and the batches' flushes and publications.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "hashing/blake3.h"
#include "platform/file_system_sync.h"
#include "platform/platform.h"
#include "restore/file_jobs.h"
#include "restore/preflight.h"
#include "restore/target_roots.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

TEST(FileJobs, WorkerCounts) {
  struct Case {
    std::optional<std::string> variable;
    size_t jobs;
    bool remote;
    size_t workers;
  } cases[] = {
      {std::nullopt, 70, false, 8},  {std::nullopt, 70, true, 32},     {std::nullopt, 10, true, 10},
      {std::nullopt, 64, true, 64},  {std::nullopt, 65, true, 32},     {std::nullopt, 1, false, 1},
      {std::nullopt, 0, true, 1},    {"100", 200, false, 64},          {"+3", 10, false, 3},
      {"3", 2, false, 2},            {"0", 70, false, 8},              {" 4", 70, false, 8},
      {"-4", 70, false, 8},          {"3x", 70, false, 8},             {"", 70, false, 8},
      {"99999999999999999999", 70, false, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore::file_jobs::worker_count(c.variable, c.jobs, c.remote), c.workers)
        << (c.variable ? *c.variable : "(unset)") << " jobs " << c.jobs << " remote " << c.remote;
  }
}

RestoreFileJob job_with_first_chunk(std::string hash) {
  RestoreFileJob job;
  job.chunks = std::vector<records::repo_records::ChunkRef>{{std::move(hash), 1}};
  return job;
}

TEST(FileJobs, JobsAreTakenInPackAndOffsetOrder) {
  pack_index::BlobLocationMap locations;
  auto put = [&](const std::string& hash, const std::string& pack, uint64_t offset) {
    pack_index::BlobLocation l;
    l.pack_id = std::make_shared<const std::string>(pack);
    l.offset = offset;
    locations.insert_if_absent(hash, l);
  };
  put("h1", "B", 0);
  put("h2", "A", 500);
  put("h3", "A", 100);
  RestoreFileJob legacy;
  std::vector<RestoreFileJob> jobs = {job_with_first_chunk("h1"), legacy, job_with_first_chunk("h2"),
                                      job_with_first_chunk("h3")};
  auto order = restore::file_jobs::order_jobs_by_pack(jobs, locations);
  ASSERT_TRUE(order.has_value());
  std::vector<size_t> taken;
  for (const auto& key : *order) taken.push_back(key.index);
  EXPECT_EQ(taken, (std::vector<size_t>{3, 2, 0, 1}));

  // Already in order, or nothing to order by: list order.
  EXPECT_FALSE(restore::file_jobs::order_jobs_by_pack(
      {job_with_first_chunk("h3"), job_with_first_chunk("h1")}, locations));
  EXPECT_FALSE(restore::file_jobs::order_jobs_by_pack(jobs, pack_index::BlobLocationMap{}));
  EXPECT_FALSE(restore::file_jobs::order_jobs_by_pack({}, locations));
}

TEST(FileJobs, CancellationText) {
  EXPECT_EQ(
      restore::file_jobs::describe_cancellation(5, 2, 1),
      "Restore cancelled at a safe checkpoint: 2 restored, 1 existing skipped, 3 remaining (not attempted).");
  EXPECT_EQ(
      restore::file_jobs::describe_cancellation(1, 2, 0),
      "Restore cancelled at a safe checkpoint: 2 restored, 0 existing skipped, 0 remaining (not attempted).");
}

class ThreeFiles : public ::testing::Test {
 protected:
  ThreeFiles()
      : fixture_(dir_ / "repo", test::RepoFlavour::plain, {{"a", {"one"}}, {"b", {"two"}}, {"c", {"three"}}}),
        reader_(fixture_.open()),
        target_(dir_.mkdir("out")) {
    for (const char* name : {"a", "b", "c"}) {
      std::string content = name == std::string("a") ? "one" : name == std::string("b") ? "two" : "three";
      RestoreFileJob job;
      job.target_path = target_ / name;
      job.hash = hashing::blake3_hex(std::string_view(content));
      const auto len = static_cast<uint32_t>(content.size());
      job.chunks = std::vector<records::repo_records::ChunkRef>{{test::blob_hash(content), len}};
      job.size = content.size();
      jobs_.push_back(job);
    }
    roots_ = std::move(restore::target_roots::open_target_roots({target_})).value();
  }

  engine_error::Result<FileJobsOutcome> run(
      const std::vector<RestoreFileJob>& jobs, const StopHook& stop = StopHook(),
      const RestoreEnvironment& environment = RestoreEnvironment()) {
    return restore::file_jobs::run_file_jobs(reader_, jobs, nullptr, *roots_, false, ProgressHook(),
                                             stop, nullptr, environment);
  }

  test::ScratchDir dir_;
  test::RestoreFixture fixture_;
  restore_reader::RestoreReader reader_;
  std::filesystem::path target_;
  std::vector<RestoreFileJob> jobs_;
  std::unique_ptr<RestoreTargetRoots> roots_;
};

TEST_F(ThreeFiles, AnEmptyPlanAndAStopBeforeTheFirstJob) {
  auto empty = run({});
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->attempted.empty());
  EXPECT_FALSE(empty->cancelled);

  auto stopped = run(jobs_, [] { return true; });
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_TRUE(stopped->attempted.empty());
  EXPECT_TRUE(stopped->published.empty());
  EXPECT_EQ(stopped->files_written, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(target_));
}

TEST_F(ThreeFiles, AllFilesArePublishedAndCounted) {
  auto outcome = run(jobs_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->files_written, 3u);
  EXPECT_EQ(outcome->bytes_written, 11u);
  EXPECT_EQ(outcome->published.size(), 3u);
  EXPECT_TRUE(outcome->failures.empty());
  EXPECT_EQ(test::read_text(target_ / "c"), "three");
}

TEST_F(ThreeFiles, TheFirstFailureStopsTheOneWorker) {
  RestoreEnvironment one_worker;
  one_worker.file_concurrency = "1";
  std::vector<RestoreFileJob> jobs = jobs_;
  jobs[0].size = 99;  // "a" is taken first (its chunk lies first in the pack) and fails its proof
  auto outcome = run(jobs, StopHook(), one_worker);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(outcome->failures.size(), 1u);
  EXPECT_EQ(outcome->failures[0].first, target_ / "a");
  EXPECT_EQ(outcome->failures[0].second,
            "file size mismatch restoring " + (target_ / "a").string() + ": expected 99, got 3");
  EXPECT_EQ(outcome->attempted.size(), 1u);
  EXPECT_EQ(outcome->files_written, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(target_));
}

// Twelve small files restored by one worker, which takes them in batches of three.
class TwelveFiles : public ::testing::Test {
 protected:
  TwelveFiles() {
    std::vector<test::FixtureFile> files;
    for (int i = 0; i < 12; ++i) files.push_back({"f" + std::to_string(10 + i), {"content " + std::to_string(i)}});
    fixture_.emplace(dir_ / "repo", test::RepoFlavour::plain, files);
    reader_ = fixture_->open();
    target_ = dir_.mkdir("out");
    for (int i = 0; i < 12; ++i) {
      std::string content = "content " + std::to_string(i);
      RestoreFileJob job;
      job.target_path = target_ / ("f" + std::to_string(10 + i));
      job.hash = hashing::blake3_hex(std::string_view(content));
      job.chunks = std::vector<records::repo_records::ChunkRef>{
          {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
      job.size = content.size();
      jobs_.push_back(job);
    }
    roots_ = std::move(restore::target_roots::open_target_roots({target_})).value();
  }

  engine_error::Result<FileJobsOutcome> run() {
    RestoreEnvironment one_worker;
    one_worker.file_concurrency = "1";
    return restore::file_jobs::run_file_jobs(reader_, jobs_, nullptr, *roots_, false, ProgressHook(), StopHook(),
                                             nullptr, one_worker);
  }

  std::vector<std::string> names_in_target() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScratchDir dir_;
  std::optional<test::RestoreFixture> fixture_;
  restore_reader::RestoreReader reader_;
  std::filesystem::path target_;
  std::vector<RestoreFileJob> jobs_;
  std::unique_ptr<RestoreTargetRoots> roots_;
};

// One worker writes several files before it flushes and publishes them. A publication that fails
// in the middle of such a batch ends the run as if each file had been finished before the next
// began: the files after it are removed unpublished and count as not attempted.
TEST_F(TwelveFiles, AFailedPublicationInsideABatchLeavesTheLaterFilesUnattempted) {
  // The fifth publication is the second of the second batch.
  bool later_file_staged = false;
  platform::ScopedFault fault({platform::FaultOp::rename, 5, EEXIST, 1, [&] {
                                 for (const auto& e : std::filesystem::directory_iterator(target_)) {
                                   if (e.path().filename().string().starts_with(".f15.quorrelstone-")) {
                                     later_file_staged = true;
                                   }
                                 }
                               }});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(fault.hits(), 1u);
  EXPECT_TRUE(later_file_staged);
  ASSERT_EQ(outcome->failures.size(), 1u);
  EXPECT_NE(outcome->failures[0].second.find("restore target appeared while restoring and was not replaced"),
            std::string::npos);
  EXPECT_EQ(outcome->files_written, 4u);
  EXPECT_EQ(outcome->published.size(), 4u);
  EXPECT_EQ(outcome->attempted.size(), 5u);
  EXPECT_EQ(names_in_target(), (std::vector<std::string>{"f10", "f11", "f12", "f13"}));  // no staging file left
}

// Where one syncfs makes a whole batch durable, its failure fails the batch as a failed flush of
// its first file would: none of the batch is published, its staging files are removed, and only
// its first file counts as attempted. The batches before it stay published.
TEST_F(TwelveFiles, AFailedFileSystemFlushPublishesNoneOfItsBatch) {
  {
    auto probe = platform::open_path(target_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(probe.ok());
    if (!platform::file_system_sync_covers_files(*probe))
      GTEST_SKIP() << "the scratch folder's file system is flushed file by file";
  }
  // The flushes of the run, in order: one per batch, then the folder's.
  platform::ScopedFault fault({platform::FaultOp::fsync, 2, EIO, 1, nullptr});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(fault.hits(), 1u);
  ASSERT_EQ(outcome->failures.size(), 1u);
  EXPECT_EQ(outcome->failures[0].first, target_ / "f13");
  EXPECT_NE(outcome->failures[0].second.find(std::strerror(EIO)), std::string::npos) << outcome->failures[0].second;
  EXPECT_EQ(outcome->files_written, 3u);
  EXPECT_EQ(outcome->published.size(), 3u);
  for (size_t index : {0, 1, 2}) EXPECT_TRUE(outcome->published.contains(index)) << index;  // f10, f11, f12
  EXPECT_EQ(outcome->attempted.size(), 4u);
  EXPECT_EQ(names_in_target(), (std::vector<std::string>{"f10", "f11", "f12"}));
}

}  // namespace
}  // namespace qs::restore
