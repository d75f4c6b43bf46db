// The verification driver over whole repositories: what it counts, which keys it reads, and how
// the phases' findings land in one report.
#include "verify/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "hashing/blake3.h"
#include "json/record.h"
#include "pack/reader.h"
#include "platform/platform.h"
#include "verify_blobs/pack_checks.h"
#include "verify_image_blocks/verify_image_blocks.h"
#include "support/image_repo.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"

namespace qs::verify {
namespace {

using namespace verify_report;

std::string h(std::string_view content) { return hashing::blake3_hex(content); }

const std::string k_full_note = "Full verification read referenced pack contents and checked stored packs for readability.";

std::string content_note(uint64_t chunked, uint64_t matched) {
  return "Full verification reconstructed " + std::to_string(chunked) + " chunked file" + (chunked == 1 ? "" : "s") +
         " in manifest order and matched " + std::to_string(matched) +
         " against both declared size and whole-file BLAKE3 without buffering whole files.";
}

VerifyReport run_full(const test::RepoWriter& writer) {
  restore_reader::RestoreReader reader = test::open_reader(writer);
  auto report = verify_repository(reader, VerifyMode::full, VerifyOptions{std::nullopt, true});
  if (!report.ok()) throw std::runtime_error(report.error().to_string());
  return std::move(report).value();
}

void expect_report(const VerifyReport& got, const VerifyReport& expected) {
  EXPECT_EQ(json::to_pretty_document(got), json::to_pretty_document(expected));
}

// Packs sealed as a whole are read and unsealed once per run: a pack the file pass reads anyway is
// checked when that pass opens it, one it never reaches is checked after it, and the report is
// the one the blob pass would have written.
TEST(VerifyDriver, EachSealedPackIsReadOnceAndTheFindingsStayAsTheyWere) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true});
  auto shared = writer.add_pack_v1({{"part one "}, {"part two"}, {"alone"}});
  auto single = writer.add_pack_v1({{"single"}});
  auto unreached = writer.add_pack_v1({{"tail"}});
  auto damaged = writer.add_pack_v1({{"bad one "}, {"bad two"}});
  writer.add_shard({test::RepoWriter::record_of(shared), test::RepoWriter::record_of(single),
                    test::RepoWriter::record_of(unreached), test::RepoWriter::record_of(damaged)});
  auto big = test::chunked_file("big.bin", {"part one ", "part two"});
  auto alone = test::chunked_file("alone.txt", {"alone"});
  auto one = test::chunked_file("one.txt", {"single"});
  auto cut = test::chunked_file("cut.bin", {"never stored", "tail"});  // stops before its pack
  auto broken = test::chunked_file("broken.bin", {"bad one ", "bad two"});
  test::add_snapshot(writer, "s1", {big, alone, one, cut, broken});
  test::flip_byte(dir / damaged.key, 0);
  std::string bytes(damaged.stored.begin(), damaged.stored.end());
  bytes[0] ^= 0x01;
  const std::string identity =
      "stored pack identity mismatch: key declares " + damaged.id + ", stored bytes hash to " + h(bytes);

  const uint64_t before = pack::reader::whole_pack_read_count();
  VerifyReport got = run_full(writer);
  EXPECT_EQ(pack::reader::whole_pack_read_count() - before, 4u);

  VerifyReport expected;
  expected.status = VerifyHealth::failed;
  expected.manifest_count = 1;
  expected.snapshot_count = 1;
  expected.file_count = 5;
  expected.referenced_object_count = 8;
  expected.verified_object_count = 5;
  expected.logical_bytes = big.size + alone.size + one.size + cut.size + broken.size;
  expected.missing_blobs = {h("never stored")};
  expected.corrupt_blobs = {{h("bad one "), identity}, {h("bad two"), identity}};
  sort_by_hash(expected.corrupt_blobs);
  expected.unreadable_snapshots = {
      {"s1", "snapshot s1 file \"broken.bin\"; expected whole-file BLAKE3 " + *broken.hash +
                 ": could not reconstruct ordered chunks: " + identity},
      {"s1", "snapshot s1 file \"cut.bin\"; expected whole-file BLAKE3 " + *cut.hash +
                 ": could not reconstruct ordered chunks: not found: blob " + h("never stored")},
  };
  sort_snapshots(expected.unreadable_snapshots);
  expected.notes = {k_full_note, content_note(5, 3)};
  expect_report(got, expected);
}

TEST(VerifyDriver, AnEmptyRepositoryIsHealthy) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  VerifyReport expected;
  expected.notes = {k_full_note, content_note(0, 0)};
  expect_report(run_full(writer), expected);
}

TEST(VerifyDriver, CountsReferencesOnceAndGathersEveryPhase) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"chunk one "}, {"chunk two"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  test::add_loose_object(writer, "loose content");
  auto chunked = test::chunked_file("big.bin", {"chunk one ", "chunk two"});
  auto loose = test::whole_file("small.txt", "loose content");
  auto folder = test::whole_file("folder", "");
  folder.file_type = records::repo_records::EntryKind::Dir;
  folder.hash.reset();
  test::add_snapshot(writer, "s1", {chunked, loose, folder});
  test::add_snapshot(writer, "s2", {loose, test::chunked_file("again.bin", {"chunk two"})});
  writer.put("snapshots/s1.meta.json", "not read");
  writer.put("snapshots/.tmp-s9.json", "not read");

  VerifyReport expected;
  expected.manifest_count = 2;
  expected.snapshot_count = 2;
  expected.file_count = 4;
  expected.object_count = 1;
  expected.referenced_object_count = 1 + 2;  // one loose object, two distinct chunks
  expected.verified_object_count = 3;
  expected.logical_bytes = 19 + 13 + 13 + 9;
  expected.object_bytes = 13;
  expected.notes = {k_full_note, content_note(2, 2)};
  expect_report(run_full(writer), expected);

  // Damage: a broken manifest, a lost loose object, an image capture manifest that does not
  // parse, and a pack byte flipped under its identity.
  writer.put("snapshots/s0.json", "[]");
  std::filesystem::remove(test::add_loose_object(writer, "loose content"));
  writer.put("images/manifests/b1.json", "{}");
  test::flip_byte(dir / pack.key, 0);
  std::string bytes(pack.stored.begin(), pack.stored.end());
  bytes[0] ^= 0x01;
  const std::string identity =
      "stored pack identity mismatch: key declares " + pack.id + ", stored bytes hash to " + h(bytes);

  VerifyReport damaged = expected;
  damaged.status = VerifyHealth::failed;
  damaged.manifest_count = 4;
  damaged.object_count = 0;
  damaged.object_bytes = 0;
  damaged.verified_object_count = 0;
  damaged.missing_objects = {h("loose content")};
  damaged.corrupt_blobs = {{h("chunk one "), identity}, {h("chunk two"), identity}};
  sort_by_hash(damaged.corrupt_blobs);
  // The pack opens in place for the file-content pass, which proves every chunk on its own.
  damaged.unreadable_snapshots = {
      {"image:b1", "could not parse image manifest " + (dir.path() / "images/manifests/b1.json").string() +
                       ": missing field `version` at line 1 column 2"},
      {"s0",
       "corrupt snapshot manifest s0: could not parse JSON: invalid length 0, expected struct Snapshot with 10 "
       "elements at line 1 column 2"},
      {"s1", "snapshot s1 file \"big.bin\"; expected whole-file BLAKE3 " + *chunked.hash +
                 ": could not reconstruct ordered chunks: chunk hash mismatch: expected " + h("chunk one ") +
                 ", got " + h("bhunk one ")},
  };
  damaged.notes = {k_full_note, content_note(2, 1)};
  expect_report(run_full(writer), damaged);
}

// Progress in the restore's shape: each step as it begins, a counted step with its totals, and
// then the figures done so far, which end at those totals (told from the workers in any order).
TEST(VerifyDriver, TellsEachStepThenItsFiguresSoFar) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto split = writer.add_pack_v1({{"chunk one "}, {"chunk two"}});
  auto whole = writer.add_pack_v1({{"alone"}});
  writer.add_shard({test::RepoWriter::record_of(split), test::RepoWriter::record_of(whole)});
  test::add_snapshot(writer, "s1",
                     {test::chunked_file("big.bin", {"chunk one ", "chunk two"}), test::chunked_file("a.txt", {"alone"})});

  std::mutex mutex;
  std::vector<VerifyStepStart> starts;
  std::vector<VerifyProgress> reached;  // the largest figures of each start
  VerifyHooks hooks{.progress =
                        [&](const VerifyProgress& done) {
                          std::lock_guard lock(mutex);
                          ASSERT_FALSE(reached.empty());
                          reached.back().items_completed = std::max(reached.back().items_completed, done.items_completed);
                          reached.back().bytes_completed = std::max(reached.back().bytes_completed, done.bytes_completed);
                        },
                    .step =
                        [&](const VerifyStepStart& start) {
                          std::lock_guard lock(mutex);
                          starts.push_back(start);
                          reached.emplace_back();
                        }};
  restore_reader::RestoreReader reader = test::open_reader(writer);
  ASSERT_TRUE(verify_repository(reader, VerifyMode::full, VerifyOptions{std::nullopt, true}, nullptr, hooks).ok());

  std::vector<std::pair<VerifyStep, bool>> steps;
  for (const VerifyStepStart& start : starts) steps.emplace_back(start.step, start.counted);
  EXPECT_EQ(steps, (std::vector<std::pair<VerifyStep, bool>>{{VerifyStep::reading_snapshots, false},
                                                             {VerifyStep::checking_objects, false},
                                                             {VerifyStep::checking_blobs, false},
                                                             {VerifyStep::checking_blobs, true},
                                                             {VerifyStep::checking_files, true},
                                                             {VerifyStep::checking_images, false}}));
  ASSERT_EQ(starts.size(), 6u);
  // Whichever packs the blob pass leaves to the file pass, the one of the file of one blob is read.
  EXPECT_GE(starts[3].items_total, 1u);
  EXPECT_EQ(starts[4].items_total, 2u);
  EXPECT_EQ(starts[4].bytes_total, 19u + 5u);
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reached[i].items_completed, starts[i].items_total);
    EXPECT_EQ(reached[i].bytes_completed, starts[i].bytes_total);
  }
}

TEST(VerifyDriver, ALockedRepositoryIsRefused) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true});
  restore_reader::RestoreReader reader = test::open_reader(writer);
  reader.key_set.reset();
  auto refused = verify_repository(reader, VerifyMode::full, VerifyOptions{std::nullopt, true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "This backup location is encrypted and locked. Unlock it in Quorrelstone and try again.");
}

TEST(VerifyDriver, StatusUpdatesRunOnlyWhenNotSwitchedOff) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  restore_reader::RestoreReader reader = test::open_reader(writer);
  static int calls = 0;
  static VerifyHealth seen_health = VerifyHealth::healthy;
  calls = 0;
  StatusUpdate record = [](const restore_reader::RestoreReader&, VerifyMode, VerifyHealth health) {
    ++calls;
    seen_health = health;
  };
  ASSERT_TRUE(verify_repository(reader, VerifyMode::full, VerifyOptions{std::nullopt, true}, record).ok());
  EXPECT_EQ(calls, 0);
  writer.put("snapshots/bad.json", "x");
  ASSERT_TRUE(verify_repository(reader, VerifyMode::quick, VerifyOptions{std::nullopt, false}, record).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_health, VerifyHealth::failed);  // sent whatever the health
}

// One operation runs once: its passes hand their state on and release it as they go. A second
// run() is refused, telling nobody of a step or a status.
TEST(VerifyDriver, ASecondRunOfOneOperationIsRefused) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"chunk one "}, {"chunk two"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  test::add_snapshot(writer, "s1", {test::chunked_file("big.bin", {"chunk one ", "chunk two"})});
  restore_reader::RestoreReader reader = test::open_reader(writer);
  static int statuses = 0;
  statuses = 0;
  int steps = 0;
  VerifyOperation operation(VerifyRequest{
      .repository = reader,
      .options = VerifyOptions{std::nullopt, false},
      .status_update = [](const restore_reader::RestoreReader&, VerifyMode, VerifyHealth) { ++statuses; },
      .hooks = {.step = [&](const VerifyStepStart&) { ++steps; }}});
  auto first = operation.run();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->status, VerifyHealth::healthy);
  EXPECT_EQ(first->verified_object_count, 2u);
  const int steps_of_a_run = steps;
  EXPECT_EQ(statuses, 1);

  auto second = operation.run();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "verify operation has already run; a new one is needed for another run");
  EXPECT_EQ(steps, steps_of_a_run);
  EXPECT_EQ(statuses, 1);
}

// A sound image set, and config.json put in place by a rename (as a writer replaces it) while a
// run reads a chosen document: the action runs at the first look the store takes at the
// document's path, which is when the run reads it.
struct SwappedConfiguration {
  test::ScratchDir dir;
  test::RepoWriter writer{dir.path()};
  restore_reader::RestoreReader reader;
  std::string original;

  SwappedConfiguration() {
    test::ImageRepoWriter(writer).put_chain(test::sound_chain());
    reader = test::open_reader(writer);
    std::ifstream in(config(), std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path config() const { return reader.path / "config.json"; }
  // The same configuration under another lineage: another repository.
  std::string other() const {
    const std::string lineage = "fedcba9876543210fedcba9876543210";
    std::string text = original;
    const size_t at = text.find(lineage);
    if (at == std::string::npos) throw std::runtime_error("config.json names no lineage");
    return text.replace(at, lineage.size(), "00112233445566778899aabbccddeeff");
  }
  engine_error::Result<VerifyReport> verify() const {
    return verify_repository(reader, VerifyMode::full, VerifyOptions{std::nullopt, true});
  }
  engine_error::Result<VerifyReport> verify_swapping_while_reading(std::string_view key,
                                                                   const std::string& text) const {
    platform::ScopedFault swap(platform::FaultPlan{platform::FaultOp::stat, 1, 0, 1,
                                                   [&] {
                                                     writer.put("config.json.new", text);
                                                     std::filesystem::rename(dir.path() / "config.json.new", config());
                                                   },
                                                   std::filesystem::canonical(reader.path) / std::string(key)});
    auto report = verify();
    EXPECT_EQ(swap.hits(), 1u);
    return report;
  }
};

std::string outcome(const engine_error::Result<VerifyReport>& report) {
  return report.ok() ? json::to_pretty_document(*report) : report.error().to_string();
}

// A configuration swapped for another repository's while the run reads the image documents is
// noticed at the next document the run reads, as when every read checked it: while the captures
// are read, the run ends with the identity change (the set cannot be read); once the chains are
// being checked, every backup whose documents are still to be read gets it as its issue. Left
// alone, config.json is read once; put back with the same configuration, the run stays healthy.
TEST(VerifyDriver, AConfigurationSwappedDuringTheRunIsNoticed) {
  const std::string changed =
      "Repository identity or storage format changed after it was opened; close and reopen the backup location.";
  VerifyReport healthy;
  {
    SwappedConfiguration repo;
    platform::ScopedFault reads(platform::FaultPlan{platform::FaultOp::open, 1, 0, 1000, nullptr, repo.config()});
    auto report = repo.verify();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(reads.hits(), 1u);
    healthy = *report;
    EXPECT_EQ(healthy.status, VerifyHealth::healthy);
    EXPECT_EQ(healthy.verified_image_chain_count, 3u);
  }
  // The full backup's mirror is first read for the differential's chain: the incremental's
  // capture is the next document.
  VerifyReport later = healthy;
  later.status = VerifyHealth::failed;
  later.verified_image_chain_count = 2;
  later.image_chain_issues = {
      ImageChainIssue{"i1", "set1", ImageBackupKind::incremental, "image manifest i1 is not readable: " + changed, false}};
  struct Case {
    const char* name;
    const char* key;  // the document being read
    bool other;
    std::string expected;
  };
  const Case cases[] = {
      {"another repository while the first capture is read", "images/manifests/d1.json", true, changed},
      {"another repository while the full backup's mirror is read", "metadata/image-manifests/f1.json", true,
       json::to_pretty_document(later)},
      {"the same configuration while the first capture is read", "images/manifests/d1.json", false,
       json::to_pretty_document(healthy)},
      {"the same configuration while the full backup's mirror is read", "metadata/image-manifests/f1.json", false,
       json::to_pretty_document(healthy)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwappedConfiguration repo;
    EXPECT_EQ(outcome(repo.verify_swapping_while_reading(c.key, c.other ? repo.other() : repo.original)),
              c.expected);
  }
}

TEST(VerifyEnvironment, BothConcurrencySettingsAreReadAndParsedOnce) {
  const std::string concurrency(verify_blobs::k_concurrency_env);
  const std::string image(verify_image_blocks::k_concurrency_env);
  const std::optional<std::string> saved[] = {platform::environment_variable(concurrency),
                                              platform::environment_variable(image)};
  ASSERT_TRUE(platform::set_environment_variable(concurrency, std::string("+3")).ok());
  ASSERT_TRUE(platform::set_environment_variable(image, std::nullopt).ok());
  VerifyEnvironment got = read_verify_environment();
  EXPECT_EQ(got.concurrency, 3u);
  EXPECT_EQ(got.image_concurrency, std::nullopt);
  ASSERT_TRUE(platform::set_environment_variable(concurrency, std::string(" +3")).ok());
  ASSERT_TRUE(platform::set_environment_variable(image, std::string("x")).ok());
  got = read_verify_environment();
  EXPECT_EQ(got.concurrency, std::nullopt);  // not a count: each pass chooses by its work
  EXPECT_EQ(got.image_concurrency, std::nullopt);
  ASSERT_TRUE(platform::set_environment_variable(image, std::string("7")).ok());
  EXPECT_EQ(read_verify_environment().image_concurrency, 7u);
  ASSERT_TRUE(platform::set_environment_variable(concurrency, saved[0]).ok());
  ASSERT_TRUE(platform::set_environment_variable(image, saved[1]).ok());
}

}  // namespace
}  // namespace qs::verify
