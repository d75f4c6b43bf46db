// The file jobs: worker counts, the pack order of the jobs, an empty plan, a stop before the
// first job, the first failure stopping the pool, the batches' flushes and publications, their
// bounds under a low open-files limit, and their durability order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "hashing/blake3.h"
#include "index/pack_index_database.h"
#include "platform/call_count.h"
#include "platform/file_system_sync.h"
#include "platform/open_files.h"
#include "platform/platform.h"
#include "restore/file_jobs.h"
#include "restore/preflight.h"
#include "restore_target/target_roots.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore {
namespace {

TEST(FileJobs, WorkerCounts) {
  constexpr auto local = file_jobs::DataPath::local;
  constexpr auto remote = file_jobs::DataPath::remote;
  struct Case {
    std::optional<std::string> variable;
    size_t jobs;
    file_jobs::DataPath data_path;
    size_t workers;
  } cases[] = {
      {std::nullopt, 70, local, 8},  {std::nullopt, 70, remote, 32},     {std::nullopt, 10, remote, 10},
      {std::nullopt, 64, remote, 64},  {std::nullopt, 65, remote, 32},     {std::nullopt, 1, local, 1},
      {std::nullopt, 0, remote, 1},    {"100", 200, local, 64},          {"+3", 10, local, 3},
      {"3", 2, local, 2},            {"0", 70, local, 8},              {" 4", 70, local, 8},
      {"-4", 70, local, 8},          {"3x", 70, local, 8},             {"", 70, local, 8},
      {"99999999999999999999", 70, local, 8},
  };
  for (const auto& c : cases) {
    const std::optional<uint64_t> requested = util::text::parse_requested_workers(c.variable);
    EXPECT_EQ(restore::file_jobs::worker_count(requested, c.jobs, c.data_path), c.workers)
        << (c.variable ? *c.variable : "(unset)") << " jobs " << c.jobs << " remote "
        << (c.data_path == file_jobs::DataPath::remote);
  }
}

restore_entries::RestoreFileJob job_with_first_chunk(std::string hash) {
  restore_entries::RestoreFileJob job;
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
  restore_entries::RestoreFileJob legacy;
  std::vector<restore_entries::RestoreFileJob> jobs = {job_with_first_chunk("h1"), legacy, job_with_first_chunk("h2"),
                                      job_with_first_chunk("h3")};
  auto order = restore::file_jobs::order_jobs_by_pack(jobs, locations);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (std::vector<uint32_t>{3, 2, 0, 1}));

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

// A plain repository of files of one chunk each, a file job for each into an empty target, and
// the target's roots, for the fixtures below.
class FileJobsFixture : public ::testing::Test {
 protected:
  void make(const std::vector<test::FixtureFile>& files, const std::string& name = "") {
    fixture_.emplace(dir_ / ("repo" + name), test::RepoFlavour::plain, files);
    reader_ = fixture_->open();
    target_ = dir_.mkdir("out" + name);
    for (const auto& file : files) {
      const std::string& content = file.chunks.front();
      restore_entries::RestoreFileJob job;
      job.target_path = target_ / file.path;
      job.hash = hashing::blake3_hex(std::string_view(content));
      job.chunks = std::vector<records::repo_records::ChunkRef>{
          {test::blob_hash(content), static_cast<uint32_t>(content.size())}};
      job.size = content.size();
      jobs_.push_back(job);
    }
    roots_ = std::move(restore_target::target_roots::open_target_roots({target_})).value();
  }

  engine_error::Result<FileJobsOutcome> run(
      const std::vector<restore_entries::RestoreFileJob>& jobs, const StopHook& stop = StopHook(),
      const RestoreEnvironment& environment = RestoreEnvironment()) {
    return restore::file_jobs::run_file_jobs(reader_, jobs, *roots_, {.stop = stop, .environment = environment});
  }

  engine_error::Result<FileJobsOutcome> run_one_worker() {
    RestoreEnvironment one_worker;
    one_worker.file_concurrency = 1;
    return run(jobs_, StopHook(), one_worker);
  }

  std::vector<std::string> names_in_target() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Staging files anywhere in the target.
  std::vector<std::filesystem::path> staging_left() const {
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target_)) {
      if (e.path().filename().string().find(".quorrelstone-") != std::string::npos) left.push_back(e.path());
    }
    return left;
  }

  test::ScratchDir dir_;
  std::optional<test::RestoreFixture> fixture_;
  restore_reader::RestoreReader reader_;
  std::filesystem::path target_;
  std::vector<restore_entries::RestoreFileJob> jobs_;
  std::unique_ptr<restore_target::RestoreTargetRoots> roots_;
};

class ThreeFiles : public FileJobsFixture {
 protected:
  ThreeFiles() { make({{"a", {"one"}}, {"b", {"two"}}, {"c", {"three"}}}); }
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

// Run on their own, the file jobs place their chunks themselves, through the index database they
// are given first: a repository whose durable index is gone is still restored from it.
TEST_F(ThreeFiles, RunOnTheirOwnTheyPlaceTheirChunksThroughAGivenIndexDatabase) {
  for (const auto& shard : std::filesystem::directory_iterator(dir_ / "repo/index")) {
    std::filesystem::remove(shard.path());
  }
  EXPECT_FALSE(run(jobs_).ok());

  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &connection), SQLITE_OK);
  index::PackIndexDatabase database(test::RepoWriter::Options().repo_id, connection);
  auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  exec("CREATE TABLE blobs (repo_id TEXT, hash TEXT, pack_id TEXT, offset INTEGER, len INTEGER, "
       "uncompressed_len INTEGER, compression TEXT, frame_file_offset INTEGER, frame_len INTEGER)");
  for (const records::repo_records::BlobRef& blob : fixture_->pack().blobs) {
    const char* compression = blob.compression == records::repo_records::BlobCompression::Zstd ? "zstd" : "none";
    exec(util::fmt("INSERT INTO blobs VALUES ('{}', '{}', '{}', {}, {}, {}, '{}', {}, {})",
                   test::RepoWriter::Options().repo_id, blob.hash, fixture_->pack().id, blob.offset, blob.len,
                   blob.uncompressed_len, compression, blob.frame_file_offset, blob.frame_len));
  }
  auto outcome = restore::file_jobs::run_file_jobs(reader_, jobs_, *roots_, {.database = std::ref(database)});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->failures.empty());
  EXPECT_EQ(outcome->files_written, 3u);
  EXPECT_EQ(test::read_text(target_ / "c"), "three");
}

TEST_F(ThreeFiles, TheFirstFailureStopsTheOneWorker) {
  RestoreEnvironment one_worker;
  one_worker.file_concurrency = 1;
  std::vector<restore_entries::RestoreFileJob> jobs = jobs_;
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
class TwelveFiles : public FileJobsFixture {
 protected:
  TwelveFiles() {
    std::vector<test::FixtureFile> files;
    for (int i = 0; i < 12; ++i) files.push_back({util::fmt("f{}", 10 + i), {util::fmt("content {}", i)}});
    make(files);
  }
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
  auto outcome = run_one_worker();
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
  auto outcome = run_one_worker();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(fault.hits(), 1u);
  ASSERT_EQ(outcome->failures.size(), 1u);
  EXPECT_EQ(outcome->failures[0].first, target_ / "f13");
  EXPECT_NE(outcome->failures[0].second.find(std::strerror(EIO)), std::string::npos) << outcome->failures[0].second;
  EXPECT_EQ(outcome->files_written, 3u);
  EXPECT_EQ(outcome->published.size(), 3u);
  for (size_t job : {0u, 1u, 2u}) EXPECT_TRUE(outcome->published.contains(job)) << jobs_[job].target_path;
  EXPECT_EQ(outcome->attempted.size(), 4u);
  EXPECT_EQ(names_in_target(), (std::vector<std::string>{"f10", "f11", "f12"}));
}


bool file_system_sync_covers(const std::filesystem::path& folder) {
  auto probe = platform::open_path(folder, O_RDONLY | O_DIRECTORY);
  return probe.ok() && platform::file_system_sync_covers_files(*probe);
}

// Many small files in `folders` folders of `per_folder` files each, restored by one worker. The
// files follow each other in their pack folder by folder, or (`spread`) each in the next folder.
enum class Spread { no, yes };
class ManyFiles : public FileJobsFixture {
 protected:
  void make(size_t folders, size_t per_folder, const std::string& name = "", Spread spread = Spread::no) {
    std::vector<test::FixtureFile> files;
    for (size_t n = 0; n < folders * per_folder; ++n) {
      const size_t d = spread == Spread::yes ? n % folders : n / per_folder;
      const size_t f = spread == Spread::yes ? n / folders : n % per_folder;
      std::string path = util::fmt("d{}/f{}", d, f);
      files.push_back({path, {"bytes of " + path}});
      contents_.push_back(files.back().chunks.front());
    }
    FileJobsFixture::make(files, name);
  }

  std::vector<std::string> contents_;  // "bytes of {path}"
};

// A fault plan's count for "every call of the test" (the plan's window must not overflow).
constexpr uint64_t k_every_call = 1'000'000'000;

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A low open-files limit bounds what a round holds open, not how many files a batch flushes at
// once: a folder of more files than a batch is written in batches of a quarter of the jobs (one
// sync each), and files spread over many folders still keep the descriptors under the limit.
TEST_F(ManyFiles, ALowOpenFilesLimitBoundsTheDescriptorsNotTheBatch) {
  struct Case {
    size_t folders, per_folder;
    uint64_t most_flushes;  // on a file system that one sync covers
  };
  for (const Case& c : {Case{1, 600, 4 + 3}, Case{300, 2, 600}}) {
    SCOPED_TRACE(util::fmt("{} folders of {} files", c.folders, c.per_folder));
    constexpr uint64_t k_limit = 64;
    platform::ScopedOpenFilesLimit limit(k_limit);  // the folder cache is sized from it too
    jobs_.clear();
    contents_.clear();
    make(c.folders, c.per_folder, std::to_string(c.folders));
    const bool synced = file_system_sync_covers(target_);
    const size_t before = open_descriptors();
    size_t most = before;
    platform::ScopedFault sample({platform::FaultOp::open, 1, 0, k_every_call,
                                  [&] { most = std::max(most, open_descriptors()); }});
    platform::ScopedCallCount calls;
    auto outcome = run_one_worker();
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(outcome->failures.empty()) << outcome->failures.front().second;
    EXPECT_EQ(outcome->files_written, jobs_.size());
    EXPECT_EQ(test::read_text(target_ / contents_.back().substr(9)), contents_.back());
    EXPECT_LT(most - before, k_limit);
    if (synced) {
      EXPECT_LE(calls.count(platform::CallKind::flush) + calls.count(platform::CallKind::file_system_sync),
                c.most_flushes);
    }
    EXPECT_TRUE(staging_left().empty());
  }
}

// The one worker without caches a very low open-files limit leaves a restore writes its files in
// batches as a wide restore does: a file waiting for its batch's sync holds no handle of its own
// or of its folder, so files spread over many folders still share one sync per batch (and the
// run's last), and the descriptors held stay within the plan.
TEST_F(ManyFiles, OneWorkerWithoutCachesSyncsItsFileSystemOncePerBatch) {
  make(200, 3, "", Spread::yes);
  if (!file_system_sync_covers(target_)) GTEST_SKIP() << "the scratch folder's file system is flushed file by file";
  roots_ = std::move(restore_target::target_roots::open_target_roots({target_}, 1)).value();
  const size_t before = open_descriptors();
  const descriptor_budget::RestoreShape shape{.target_roots = 1, .folders = 200, .packs = 1};
  std::optional<descriptor_budget::DescriptorPlan> plan;
  for (uint64_t limit = before; !plan; ++limit) {
    if (auto made = descriptor_budget::plan_descriptors(limit, before, shape, 1); made.ok()) plan = *made;
  }
  ASSERT_TRUE(plan->one_worker_without_caches);
  size_t most = before;
  platform::ScopedFault sample({platform::FaultOp::open, 1, 0, k_every_call,
                                [&] { most = std::max(most, open_descriptors()); }});
  platform::ScopedCallCount calls;
  auto outcome = restore::file_jobs::run_file_jobs(reader_, jobs_, *roots_, {.descriptors = plan});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->failures.empty()) << outcome->failures.front().second;
  EXPECT_EQ(outcome->files_written, 600u);
  for (size_t n : {size_t{0}, size_t{299}, size_t{599}})
    EXPECT_EQ(test::read_text(jobs_[n].target_path), contents_[n]) << jobs_[n].target_path;
  // Batches of a quarter of the jobs each, then the run's two at its end: the folders it made,
  // the names it published.
  EXPECT_LE(calls.count(platform::CallKind::file_system_sync), 4u + 2u);
  EXPECT_LE(most, plan->limit);
  EXPECT_TRUE(staging_left().empty());
}

// Where the open-files limit leaves room, a file keeps its folder's handle from writing to
// publishing, and publishing it takes no look of its own at the folder (its batch's look from the
// root down serves every file in it). The one worker without caches of a very low limit lets go
// of the folder and takes it again, checked against its name, for each file it publishes: one
// look more per file, with everything else alike (the same folder cache, one worker).
TEST_F(ManyFiles, AFileKeepsItsFolderUntilItIsPublishedWhereTheLimitAllows) {
  if (!file_system_sync_covers(dir_.path())) GTEST_SKIP() << "the scratch folder's file system is flushed file by file";
  constexpr size_t k_folders = 8, k_files = 400;
  const descriptor_budget::RestoreShape shape{.target_roots = 1, .folders = k_folders, .packs = 1};
  double looks_per_file[2] = {0, 0};
  for (bool low : {false, true}) {
    jobs_.clear();
    contents_.clear();
    make(k_folders, k_files / k_folders, low ? "low" : "default", Spread::yes);
    roots_ = std::move(restore_target::target_roots::open_target_roots({target_}, k_folders)).value();
    const size_t before = open_descriptors();
    std::optional<descriptor_budget::DescriptorPlan> plan;
    for (uint64_t limit = low ? before : 1024; !plan; ++limit) {
      if (auto made = descriptor_budget::plan_descriptors(limit, before, shape, k_folders); made.ok()) plan = *made;
    }
    ASSERT_EQ(plan->one_worker_without_caches, low);
    RestoreEnvironment one_worker;
    one_worker.file_concurrency = 1;
    platform::ScopedFault looks({platform::FaultOp::stat, 1, 0, k_every_call, nullptr});
    auto outcome = restore::file_jobs::run_file_jobs(reader_, jobs_, *roots_,
                                                     {.environment = one_worker, .descriptors = plan});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(outcome->failures.empty()) << outcome->failures.front().second;
    EXPECT_EQ(outcome->files_written, k_files);
    looks_per_file[low] = static_cast<double>(looks.hits()) / k_files;
  }
  EXPECT_GT(looks_per_file[1] - looks_per_file[0], 0.9)
      << looks_per_file[0] << " looks per file where the limit allows, " << looks_per_file[1] << " under a low one";
}

// No name is published before the flush that makes its bytes durable: every file was present,
// whole, under its staging name at some flush before it took its final name. A failed flush of a
// batch publishes nothing of it, however many files it holds, and leaves no staging file.
TEST_F(ManyFiles, NoNameIsPublishedBeforeItsBatchIsDurable) {
  make(1, 600);
  std::map<std::string, uint64_t> whole_at_flush;  // target name -> size seen under a staging name
  {
    platform::ScopedFault watch({platform::FaultOp::fsync, 1, 0, k_every_call, [&] {
                                   for (const auto& e : std::filesystem::directory_iterator(target_ / "d0")) {
                                     std::string name = e.path().filename().string();
                                     size_t cut = name.find(".quorrelstone-");
                                     if (name.front() != '.' || cut == std::string::npos) continue;
                                     whole_at_flush[name.substr(1, cut - 1)] = e.file_size();
                                   }
                                 }});
    auto outcome = run_one_worker();
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_EQ(outcome->files_written, jobs_.size());
  }
  for (const auto& job : jobs_) {
    auto seen = whole_at_flush.find(job.target_path.filename().string());
    ASSERT_NE(seen, whole_at_flush.end()) << job.target_path;
    EXPECT_EQ(seen->second, job.size) << job.target_path;
  }

  if (!file_system_sync_covers(target_)) GTEST_SKIP() << "the scratch folder's file system is flushed file by file";
  std::filesystem::remove_all(target_);
  std::filesystem::create_directory(target_);
  roots_ = std::move(restore_target::target_roots::open_target_roots({target_})).value();
  // The second flush is the second batch's: a quarter of the jobs.
  platform::ScopedFault fault({platform::FaultOp::fsync, 2, EIO, 1, nullptr});
  auto outcome = run_one_worker();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(outcome->failures.size(), 1u);
  EXPECT_EQ(outcome->files_written, 150u);
  EXPECT_EQ(outcome->attempted.size(), 151u);
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target_ / "d0")) ++names;
  EXPECT_EQ(names, 150u);
  EXPECT_TRUE(staging_left().empty());
}

// Where the names of a run are made durable by one sync of their file system at its end and that
// sync fails twice, each folder is flushed on its own; where that fails too, each file is read
// back and proved, and published with the warning that says so.
TEST_F(TwelveFiles, AFailedFinalFileSystemSyncFallsBackToEachFolder) {
  if (!file_system_sync_covers(target_)) GTEST_SKIP() << "the scratch folder's file system is flushed file by file";
  // Flushes 1-4 are the batches'; 5 and 6 the final sync and its retry; 7 and 8 the folder's.
  platform::ScopedFault fault({platform::FaultOp::fsync, 5, EIO, 4, nullptr});
  auto outcome = run_one_worker();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(fault.hits(), 4u);
  EXPECT_TRUE(outcome->failures.empty());
  EXPECT_EQ(outcome->files_written, 12u);
  ASSERT_EQ(outcome->warnings.size(), 12u);
  EXPECT_NE(outcome->warnings[0].find("could not be synchronized after two attempts"), std::string::npos);
  EXPECT_EQ(names_in_target().size(), 12u);
}

}  // namespace
}  // namespace qs::restore
