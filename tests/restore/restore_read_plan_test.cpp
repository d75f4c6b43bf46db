/*
 * Checks how a restore chooses between fetching whole packs and reading ranges of them. The choice
 * runs in stages: texts are parsed into a mode and tuning numbers, the planner gathers what the
 * jobs need of each pack and decides per pack, and whole_pack_for_job() answers for one file by
 * the pack that holds most of its bytes. The tests cover the stages one by one, and the last reads
 * the variables from the process environment. That environment is shared state, so a guard object
 * puts the old values back.
 */
#include "restore/restore_read_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "blob_store/range_restore.h"
#include "pack/pack.h"
#include "restore/file_jobs.h"
#include "restore/restore_environment.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using namespace restore::restore_read_plan;
using records::repo_records::ChunkRef;

// Sets (or unsets) the variables of a restore for one test and puts the old values back.
class ScopedRestoreEnv {
 public:
  // The environment belongs to the process, so no other thread may use it while a guard is made or
  // destroyed. Name each variable once: old values go back in the order they were saved, and a
  // second save of a name would hold the value set here.
  explicit ScopedRestoreEnv(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ~ScopedRestoreEnv() {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before is removed again, since one set to empty text is not the
      // same to getenv.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void set(std::string_view name, const std::optional<std::string>& value) {
    // getenv and setenv need a terminated string, which a string_view does not promise.
    std::string n(name);
    const char* old = std::getenv(n.c_str());
    // The old text is copied before the variable changes, as setenv may invalidate what getenv
    // pointed to.
    saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(n.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Text that cannot be used is no error: each of the three parsers returns its default for it.
TEST(RestoreReadPlan, VariableTextsTable) {
  struct ModeCase {
    std::optional<std::string> text;
    RestoreReadMode mode;
  };
  // Blanks around the word and its case do not matter, and whole pack may be joined by a hyphen,
  // an underscore or nothing. ranges is not accepted for range, and a stray byte after the word
  // spoils it.
  const ModeCase modes[] = {
      {" Whole-Pack ", RestoreReadMode::whole_pack}, {"RANGE", RestoreReadMode::range},
      {"whole_pack", RestoreReadMode::whole_pack},   {"wholepack", RestoreReadMode::whole_pack},
      {"ranges", RestoreReadMode::automatic},        {"", RestoreReadMode::automatic},
      {std::nullopt, RestoreReadMode::automatic},    {"range\xff", RestoreReadMode::automatic},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    EXPECT_EQ(read_mode_from_text(c.text), c.mode);
  }

  struct ThresholdCase {
    std::optional<std::string> text;
    double value;
  };
  // Usable values lie above 0 and up to 1, with 1 included. The whole text must be a number: 0.9x
  // gives the default 0.6 and not 0.9, while a trailing blank is dropped.
  const ThresholdCase thresholds[] = {
      {"0", 0.6},  {"1.5", 0.6}, {"NaN", 0.6},   {"inf", 0.6}, {"1", 1.0}, {"0.25 ", 0.25},
      {"-0.5", 0.6}, {"abc", 0.6}, {std::nullopt, 0.6}, {"0.9x", 0.6},
  };
  for (const auto& c : thresholds) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    EXPECT_EQ(density_threshold_from_text(c.text), c.value);
  }

  struct MaxCase {
    std::optional<std::string> text;
    uint64_t value;
  };
  // The least usable value is 1, and a plus sign is allowed. 18446744073709551615 is the largest
  // 64-bit number and is taken; one more overflows and gives the default 1 instead of wrapping to
  // 0.
  const MaxCase maxima[] = {
      {"0", 1}, {"-1", 1}, {"many", 1}, {"2", 2}, {"+7", 7}, {" 3 ", 3}, {std::nullopt, 1},
      {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 1},
  };
  for (const auto& c : maxima) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    EXPECT_EQ(max_files_from_text(c.text), c.value);
  }
}

// Keys over whole packs, or storage without range reads, call for the whole pack even if 1 byte is
// needed. Otherwise local storage takes it whole only when the needed span covers its full size,
// and remote storage once the span reaches the threshold share.
TEST(RestoreReadPlan, PerPackDecisionTable) {
  const backend::StorageTraits local{false, true};
  const backend::StorageTraits remote{true, true};
  const backend::StorageTraits no_ranges{false, false};
  struct Case {
    const char* name;
    RepositoryClass repository_class;
    backend::StorageTraits traits;
    std::optional<uint64_t> size;
    PackReadDemand demand;
    ReadTuning tuning;
    bool whole;
  };
  // A demand is the number of files, then start and end of the span. Locally 100 to 1000 is 900 of
  // 1000 bytes and still a range read, though above 0.6. Remotely 600 / 1000 meets 0.6 and 599 /
  // 1000 does not. Without a size, remote storage goes by the files: 2 exceed a maximum of 1 but
  // not of 2. An end of 5 before a start of 10 must count as nothing needed, as an unsigned 5 - 10
  // would wrap to a huge span.
  const Case cases[] = {
      {"sealed whole packs", RepositoryClass::keys_whole_packs, local, 1000, {1, 0, 1}, {}, true},
      {"no range reads", RepositoryClass::no_keys, no_ranges, 1000, {1, 0, 1}, {}, true},
      {"local, all bytes needed", RepositoryClass::no_keys, local, 1000, {1, 0, 1000}, {}, true},
      {"local, part needed", RepositoryClass::no_keys, local, 1000, {1, 100, 1000}, {}, false},
      {"local, size unknown", RepositoryClass::no_keys, local, std::nullopt, {5, 0, 1000}, {}, false},
      {"local, size 0 counts as unknown", RepositoryClass::no_keys, local, 0, {1, 0, 0}, {}, false},
      {"remote, 600 of 1000 at 0.6", RepositoryClass::keys_frames, remote, 1000, {1, 0, 600}, {}, true},
      {"remote, 599 of 1000 at 0.6", RepositoryClass::keys_frames, remote, 1000, {1, 1, 600}, {}, false},
      {"remote, unknown, two files, max 1", RepositoryClass::no_keys, remote, std::nullopt, {2, 0, 1}, {}, true},
      {"remote, unknown, two files, max 2", RepositoryClass::no_keys, remote, std::nullopt, {2, 0, 1}, {0.6, 2},
       false},
      {"end below start is an empty span", RepositoryClass::no_keys, local, 1000, {1, 10, 5}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_pack_reads(c.repository_class, c.traits, c.size, c.demand, c.tuning), c.whole);
  }
}

struct LocalPacks {
  test::ScratchDir dir;
  // Built from dir, so dir has to be declared before it.
  test::RepoWriter repo{dir.path()};
  pack_index::BlobLocationMap locations;
  std::vector<std::vector<ChunkRef>> chunk_lists;

  // Stores a 1,000-byte pack file for `p` (unless `present` is false) and places one chunk in it.
  ChunkRef place(char p, uint64_t offset, uint64_t len, bool present = true) {
    std::string id(64, p);
    // The bytes are no real pack, which is enough because planning asks for the size of the file.
    // The key is dereferenced unchecked, so p must be a character that makes a valid pack id.
    if (present) repo.put(*pack::pack_storage_key(id), std::string(1000, 'x'));
    // The last character counts the chunks placed so far, which keeps hashes distinct and is a
    // digit for the first ten. With equal hashes, insert_if_absent would keep the earlier place.
    std::string hash = std::string(63, p) + static_cast<char>('0' + locations.size());
    locations.insert_if_absent(
        hash, pack_index::BlobLocation{std::make_shared<const std::string>(id), offset, len, len});
    return ChunkRef{hash, static_cast<uint32_t>(len)};
  }
};

TEST(RestoreReadPlan, AutomaticPlanOnLocalStorage) {
  LocalPacks t;
  std::vector<ChunkRef> whole = {t.place('a', 0, 500), t.place('a', 500, 500)};
  std::vector<ChunkRef> part = {t.place('b', 100, 900)};
  std::vector<ChunkRef> missing = {t.place('c', 0, 1000, false)};
  std::vector<ChunkRef> unplaced = {ChunkRef{std::string(64, 'e'), 1}};
  // Jobs hold pointers to the chunk lists, so the lists must stay alive and in place while the
  // jobs are used.
  std::vector<ReadPlanJob> jobs = {{&whole}, {&part}, {&missing}, {&unplaced}, {nullptr}};
  auto store = t.repo.store();
  EXPECT_EQ(local_pack_file_size(store, std::string(64, 'a')), 1000u);
  // An absent pack and a malformed id both give no size.
  EXPECT_EQ(local_pack_file_size(store, std::string(64, 'c')), std::nullopt);
  EXPECT_EQ(local_pack_file_size(store, "not-an-id"), std::nullopt);

  auto plan = plan_restore_reads(jobs, t.locations, {store, RepositoryClass::no_keys, {false, true}},
                                 RestoreReadMode::automatic, ReadTuning{});
  // One decision for each of the packs a, b and c; the chunk without a location adds none. Pack a
  // is needed from 0 to 1000 and read whole, b from 100 to 1000 is not, and c has no file to take
  // a size from, which on local storage means ranges.
  EXPECT_EQ(plan.whole_pack.size(), 3u);
  EXPECT_FALSE(plan.default_whole_pack);
  EXPECT_TRUE(whole_pack_for_job(plan, jobs[0], t.locations));
  EXPECT_FALSE(whole_pack_for_job(plan, jobs[1], t.locations));
  EXPECT_FALSE(whole_pack_for_job(plan, jobs[2], t.locations));
  EXPECT_TRUE(whole_pack_for_job(plan, jobs[3], t.locations));  // no chunk located
  EXPECT_TRUE(whole_pack_for_job(plan, jobs[4], t.locations));  // no chunk list

  // A job follows the pack that holds most of its stored bytes.
  std::vector<ChunkRef> mixed = {t.place('a', 0, 10), t.place('b', 100, 800)};
  // These chunks were placed after the plan was made. It still answers, as it is keyed by pack and
  // the locations are passed in again. 800 bytes in b outweigh 10 in a.
  EXPECT_FALSE(whole_pack_for_job(plan, ReadPlanJob{&mixed}, t.locations));
  // Of packs holding equal shares, the first by id, in whatever order the chunks come.
  std::vector<ChunkRef> even = {t.place('b', 100, 800), t.place('a', 0, 800)};
  // 800 bytes in each pack: a precedes b by id, and a is read whole.
  EXPECT_TRUE(whole_pack_for_job(plan, ReadPlanJob{&even}, t.locations));
}

TEST(RestoreReadPlan, ForcedModesAndFilesPerPack) {
  LocalPacks t;
  std::vector<ChunkRef> part = {t.place('b', 100, 100)};
  // Two jobs over the same chunk make 2 files that need pack b, from 100 to 200 of its 1000 bytes.
  std::vector<ReadPlanJob> jobs = {{&part}, {&part}};
  auto store = t.repo.store();
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::string> max_files;
    RepositoryClass repository_class;
    backend::StorageTraits traits;
    bool planned_packs;
    bool whole;
  };
  // A forced mode decides nothing per pack, so the plan stays empty and its default answers.
  // Forced range still gives way to keys that cover whole packs.
  const Case cases[] = {
      {"forced whole", " Whole-Pack ", std::nullopt, RepositoryClass::no_keys, {false, true}, false, true},
      {"forced range", "RANGE", std::nullopt, RepositoryClass::no_keys, {false, true}, false, false},
      {"forced range with sealed whole packs", "range", std::nullopt, RepositoryClass::keys_whole_packs,
       {false, true}, false, true},
      {"ranges is automatic", "ranges", std::nullopt, RepositoryClass::no_keys, {false, true}, true, false},
      // Remote storage without a local size: two files need the pack.
      {"remote, default maximum", std::nullopt, std::nullopt, RepositoryClass::no_keys, {true, true}, true, true},
      {"remote, maximum 2", std::nullopt, "2", RepositoryClass::no_keys, {true, true}, true, false},
      {"no range reads", std::nullopt, std::nullopt, RepositoryClass::no_keys, {false, false}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The remote cases ask a store without local files, so the size stays unknown.
    store::RepositoryStore remote_store;
    remote_store.backend = std::make_shared<test::MemoryBackend>();
    // An absent text yields the default maximum of 1, which the 2 files exceed; the text 2 yields
    // a maximum they just meet. The two remote cases turn on this.
    const ReadTuning tuning{k_default_density_threshold, max_files_from_text(c.max_files)};
    auto plan = plan_restore_reads(jobs, t.locations, {c.traits.remote ? remote_store : store, c.repository_class, c.traits},
                                   read_mode_from_text(c.mode), tuning);
    EXPECT_EQ(!plan.whole_pack.empty(), c.planned_packs);
    EXPECT_EQ(whole_pack_for_job(plan, jobs[0], t.locations), c.whole);
  }
}

// Three rounds: variables unset, usable and unusable. Each guard ends with its block, so the
// values of one round are gone before the next sets its own.
TEST(RestoreEnvironment, EveryVariableIsReadAndParsedAtOnce) {
  const std::string_view prefetch = blob_store::range_restore::k_prefetch_variable;
  const std::string_view files = restore::k_concurrency_variable;
  const std::string_view folders = restore::k_directory_concurrency_variable;
  {
    // Unset explicitly, as the machine running the test may have some of them set.
    ScopedRestoreEnv env({{prefetch, std::nullopt}, {k_read_mode_variable, std::nullopt},
                          {k_density_threshold_variable, std::nullopt}, {k_max_files_variable, std::nullopt},
                          {files, std::nullopt}, {folders, std::nullopt}});
    const restore::RestoreEnvironment got = restore::read_restore_environment();
    EXPECT_FALSE(got.selected_range_prefetch);
    EXPECT_EQ(got.read_mode, RestoreReadMode::automatic);
    EXPECT_EQ(got.read_tuning.density_threshold, k_default_density_threshold);
    EXPECT_EQ(got.read_tuning.max_files_per_pack_for_range, k_default_max_files_per_pack);
    EXPECT_EQ(got.file_concurrency, std::nullopt);
    EXPECT_EQ(got.directory_concurrency, std::nullopt);
  }
  {
    // Blanks, upper case and a plus sign show that the texts go through parsing as lenient as in
    // the tables above.
    ScopedRestoreEnv env({{prefetch, " On "}, {k_read_mode_variable, "whole-pack"},
                          {k_density_threshold_variable, "0.25"}, {k_max_files_variable, "+3"},
                          {files, "4"}, {folders, "x"}});
    const restore::RestoreEnvironment got = restore::read_restore_environment();
    EXPECT_TRUE(got.selected_range_prefetch);
    EXPECT_EQ(got.read_mode, RestoreReadMode::whole_pack);
    EXPECT_EQ(got.read_tuning.density_threshold, 0.25);
    EXPECT_EQ(got.read_tuning.max_files_per_pack_for_range, 3u);
    EXPECT_EQ(got.file_concurrency, 4u);
    EXPECT_EQ(got.directory_concurrency, std::nullopt);  // not a count: the folder pass chooses
  }
  {
    // The two concurrency variables are left as the process has them, so this round checks nothing
    // about them.
    ScopedRestoreEnv env({{prefetch, "yes"}, {k_read_mode_variable, "ranges"},
                          {k_density_threshold_variable, "1.5"}, {k_max_files_variable, "0"}});
    const restore::RestoreEnvironment got = restore::read_restore_environment();
    // The word yes does not turn prefetching on, while On with blanks around it did in the round
    // before.
    EXPECT_FALSE(got.selected_range_prefetch);
    EXPECT_EQ(got.read_mode, RestoreReadMode::automatic);
    EXPECT_EQ(got.read_tuning.density_threshold, k_default_density_threshold);
    EXPECT_EQ(got.read_tuning.max_files_per_pack_for_range, k_default_max_files_per_pack);
  }
}

}  // namespace
}  // namespace qs
