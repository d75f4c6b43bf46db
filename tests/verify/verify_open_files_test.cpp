// Through the built program: `verify` under small open-files limits, on repositories of many
// packs, each of plain, sealed and format-3 packs. A verify fits its workers and the packs it
// keeps open to the limit it finds: under every limit from the least it names it prints the same
// document as under an ample one, and under a lower one it refuses in one line naming that least.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::verify {
namespace {

using test::RepoFlavour;

// Thirty files, each in a pack of its own and a folder of its own; every third one is made of
// three chunks (the second one compressed), which the file pass rebuilds from its pack, so that
// both passes go through more packs than any limit here lets them hold open or read at once.
std::vector<test::FixtureFile> many_packs() {
  std::vector<test::FixtureFile> files;
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) {
      files.push_back({util::fmt("d{}/f.bin", i),
                       {util::fmt("first of {} ", i), util::fmt("second of {} {}", i, std::string(100, '2')),
                        util::fmt("third of {}", i)}});
    } else {
      files.push_back({util::fmt("d{}/f.txt", i), {util::fmt("content of {}", i)}});
    }
  }
  return files;
}

std::vector<std::string> folders_of(const std::vector<test::FixtureFile>& files) {
  std::vector<std::string> folders;
  for (const auto& file : files) folders.push_back(file.path.substr(0, file.path.find('/')));
  return folders;
}

class VerifyUnderSmallOpenFilesLimits : public ::testing::TestWithParam<RepoFlavour> {
 protected:
  VerifyUnderSmallOpenFilesLimits()
      : files_(many_packs()),
        fixture_(dir_ / "repo", GetParam(), files_, folders_of(files_), test::FixturePacks::per_file) {}

  // Under a limit, as many workers as a pass may run, whatever the machine: the limit alone bounds
  // them. The workers change nothing of the document.
  test::ProgramRun verify(std::optional<uint64_t> limit) const {
    std::vector<std::string> args = {"verify", (dir_ / "repo").string()};
    if (GetParam() != RepoFlavour::plain) args.insert(args.end(), {"--secret-env", "QS_TEST_SECRET"});
    std::optional<std::string> workers;
    if (limit) workers = "64";
    return test::run_program(QS_PROGRAM_PATH, args,
                             {{"QS_TEST_SECRET", "correct horse"}, {"QUORRELSTONE_VERIFY_CONCURRENCY", workers}},
                             test::ProgramLimits{.open_files = limit});
  }

  test::ScratchDir dir_;
  std::vector<test::FixtureFile> files_;
  test::RestoreFixture fixture_;
};

TEST_P(VerifyUnderSmallOpenFilesLimits, EveryLimitFromTheLeastNamedPrintsTheReportOfAnAmpleOne) {
  const test::ProgramRun ample = verify(std::nullopt);
  ASSERT_EQ(ample.err, "");
  ASSERT_EQ(ample.status, 0);
  ASSERT_TRUE(ample.out.starts_with("{\n  \"status\": \"healthy\",")) << ample.out;

  const std::string refusal_end = "; nothing was verified: raise the limit (ulimit -n) and run it again\n";
  auto named_need = [&](uint64_t limit) -> uint64_t {
    const test::ProgramRun r = verify(limit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    const std::string start =
        util::fmt("quorrelstone-restore: the open-files limit is {}, and this verify needs at least ", limit);
    if (!r.err.starts_with(start) || !r.err.ends_with(refusal_end)) {
      ADD_FAILURE() << "under " << limit << ", not the refusal: " << r.err;
      return 0;
    }
    const std::string need = r.err.substr(start.size(), r.err.size() - start.size() - refusal_end.size());
    EXPECT_TRUE(!need.empty() && std::all_of(need.begin(), need.end(), ::isdigit)) << r.err;
    return std::stoull(need);
  };
  // The least, as a limit far too low names it; a limit just below it names the same.
  const uint64_t least = named_need(4);
  ASSERT_GT(least, 4u);
  EXPECT_EQ(named_need(least - 1), least);
  // From the least up, the verify runs whole: fewer workers and open packs, never a pack it could
  // not open reported as damage, nor a refusal naming the next limit: the least and the limits
  // just above it, then limits that give the passes a few more packs and workers.
  for (uint64_t limit : {least, least + 1, least + 2, least + 4, least + 8, least + 12}) {
    SCOPED_TRACE(util::fmt("open-files limit {}", limit));
    const test::ProgramRun r = verify(limit);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out, ample.out);
  }
}

std::string flavour_name(const ::testing::TestParamInfo<RepoFlavour>& info) {
  switch (info.param) {
    case RepoFlavour::plain: return "plain";
    case RepoFlavour::encrypted_v2: return "sealed";
    case RepoFlavour::encrypted_v3: return "frames";
  }
  return "unknown";
}

// One suite each, so that ctest runs them side by side.
INSTANTIATE_TEST_SUITE_P(Plain, VerifyUnderSmallOpenFilesLimits, ::testing::Values(RepoFlavour::plain), flavour_name);
INSTANTIATE_TEST_SUITE_P(Sealed, VerifyUnderSmallOpenFilesLimits, ::testing::Values(RepoFlavour::encrypted_v2),
                         flavour_name);
INSTANTIATE_TEST_SUITE_P(Frames, VerifyUnderSmallOpenFilesLimits, ::testing::Values(RepoFlavour::encrypted_v3),
                         flavour_name);

}  // namespace
}  // namespace qs::verify
