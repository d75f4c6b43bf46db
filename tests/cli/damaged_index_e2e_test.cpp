// A backup that lost part of itself, through the built program: an index shard damaged while every
// pack is intact still restores, its blobs placed from the packs themselves, with one line on the
// standard error naming the shard; a missing pack still blocks what it held, and is found in
// about the time a healthy preview takes, however many blobs it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/built_paths.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;

const std::string k_id(test::k_restore_snapshot_id);
const std::string k_blocked =
    "quorrelstone-restore: restore reader preview is blocked; resolve missing objects or unsafe paths first\n";

// Each file's data in a pack of its own, all of them listed in one shard.
const std::vector<FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}},
    {"docs/sub/b.bin", {std::string(3000, 'b'), std::string(2000, 'c')}},
    {"top.txt", {"top"}},
};

// The key of the repository's one shard, "index/<id>.json".
std::string shard_key(const std::filesystem::path& repo) {
  std::string key;
  for (const auto& entry : std::filesystem::directory_iterator(repo / "index")) {
    key = "index/" + entry.path().filename().string();
  }
  return key;
}

std::string notice(const std::string& key) {
  return util::fmt(
      "quorrelstone-restore: the pack-index shard {} is damaged; the locations of the data were read from the packs "
      "instead\n",
      key);
}

void cut_shard(RestoreFixture& fixture) {
  const std::filesystem::path shard = fixture.writer().root() / shard_key(fixture.writer().root());
  std::filesystem::resize_file(shard, std::filesystem::file_size(shard) / 2);
}

std::vector<std::string> program_args(const std::string& command, RestoreFixture& fixture,
                                      std::vector<std::string> more) {
  std::vector<std::string> args = {command, fixture.writer().root().string()};
  args.insert(args.end(), more.begin(), more.end());
  if (fixture.writer().options().encrypted) args.insert(args.end(), {"--secret-env", "QS_SECRET"});
  return args;
}

test::ProgramRun run(const std::vector<std::string>& args) {
  return test::run_program(QS_PROGRAM_PATH, args, {{"QS_SECRET", "correct horse"}});
}

struct ExtractCase {
  std::string name;
  RepoFlavour flavour;
  std::function<void(RestoreFixture&)> damage;
  std::string path;
  int status;
  bool notice;
  std::vector<std::string> restored;  // the files of k_files restored byte for byte; no other file
};

void check_extract(const ExtractCase& c) {
  SCOPED_TRACE(c.name);
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", c.flavour, k_files, {}, test::FixturePacks::per_file);
  const std::string key = shard_key(dir / "repo");
  c.damage(fixture);
  const std::filesystem::path target = dir / "target";
  test::ProgramRun r = run(program_args("extract", fixture, {"--snapshot", k_id, "--path", c.path, "--to", target.string()}));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, (c.notice ? notice(key) : "") + (c.status == 0 ? "" : k_blocked));
  uint64_t restored = 0;
  for (const FixtureFile& file : k_files) {
    const bool wanted = std::find(c.restored.begin(), c.restored.end(), file.path) != c.restored.end();
    ASSERT_EQ(std::filesystem::exists(target / file.path), wanted) << file.path;
    if (!wanted) continue;
    EXPECT_EQ(test::read_text(target / file.path), RestoreFixture::content_of(file)) << file.path;
    ++restored;
  }
  if (c.status == 0) {
    EXPECT_NE(r.out.find(util::fmt("\"files_written\": {},", restored)), std::string::npos) << r.out;
  }
}

const std::vector<std::string> k_all = {"docs/a.txt", "docs/sub/b.bin", "top.txt"};

void cut_shard_and_damage_pack(RestoreFixture& f) {
  cut_shard(f);
  std::vector<uint8_t> stored = f.pack().stored;
  stored[2] ^= 1;
  f.writer().put(f.pack().key, stored);
}

TEST(DamagedIndexShard, ExtractReadsTheLocationsFromThePacksAndSaysSoOnce) {
  const ExtractCase cases[] = {
      {"a plain shard cut in half", RepoFlavour::plain, cut_shard, "", 0, true, k_all},
      {"a sealed shard cut in half", RepoFlavour::encrypted_v2, cut_shard, "", 0, true, k_all},
      {"a sealed shard cut in half, format-3 packs", RepoFlavour::encrypted_v3, cut_shard, "", 0, true, k_all},
      {"one file of one chunk", RepoFlavour::plain, cut_shard, "top.txt", 0, true, {"top.txt"}},
  };
  for (const ExtractCase& c : cases) check_extract(c);
}

// A damaged pack met on the way places none of its blobs, as if it were missing: the files it held
// are refused, the others restored. Beside it, the neighbours: a sound index answers as ever, and
// an index that cannot be read is no damaged shard.
TEST(DamagedIndexShard, WhatThePacksCannotPlaceIsStillRefused) {
  auto lose_pack = [](RestoreFixture& f) { std::filesystem::remove(f.writer().root() / f.pack().key); };
  // A shard whose name is no identity is no shard that could be damaged.
  auto misnamed_shard = [](RestoreFixture& f) {
    const std::filesystem::path shard = f.writer().root() / shard_key(f.writer().root());
    std::filesystem::rename(shard, shard.parent_path() / "shard.json");
  };
  const ExtractCase cases[] = {
      {"a damaged pack besides", RepoFlavour::plain, cut_shard_and_damage_pack, "", 1, true, {}},
      {"a damaged pack besides, a folder it holds nothing of", RepoFlavour::plain, cut_shard_and_damage_pack,
       "docs/sub", 0, true, {"docs/sub/b.bin"}},
      {"a missing pack", RepoFlavour::plain, lose_pack, "", 1, false, {}},
      {"a missing pack, a folder it holds nothing of", RepoFlavour::plain, lose_pack, "docs/sub", 0, false,
       {"docs/sub/b.bin"}},
      {"a shard under a name that is no identity", RepoFlavour::plain, misnamed_shard, "", 1, false, {}},
  };
  for (const ExtractCase& c : cases) check_extract(c);
}

// verify goes on reporting the damaged shard as it did: extract's road round it is extract's own.
TEST(DamagedIndexShard, VerifyStillReportsTheShard) {
  for (RepoFlavour flavour : {RepoFlavour::plain, RepoFlavour::encrypted_v3}) {
    test::ScratchDir dir;
    RestoreFixture fixture(dir / "repo", flavour, k_files, {}, test::FixturePacks::per_file);
    cut_shard(fixture);
    const std::string identity = shard_key(dir / "repo").substr(6, 64);
    test::ProgramRun r = run(program_args("verify", fixture, {"--snapshot", k_id}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quorrelstone-restore: durable pack-index shard identity mismatch: filename declares " +
                              identity + ", stored bytes hash to ",
                          0),
              0u)
        << r.err;
  }
}

// A pack lost with a thousand blobs: extract refuses the whole snapshot in about the processor time
// of a healthy preview (one existing file in the target stops it after the preview), where looking
// each lost blob up again through the whole index made it grow with their number times the index.
TEST(MissingPack, AnExtractIsRefusedInAboutTheTimeOfAHealthyPreview) {
  constexpr double k_factor = 3;
  constexpr size_t k_files_lost = 1000;
  test::ScratchDir dir;
  std::vector<FixtureFile> files;
  for (size_t i = 0; i < k_files_lost; ++i) files.push_back({util::fmt("f/{}.txt", i), {util::fmt("content {}\n", i)}});
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, files);
  const std::vector<std::string> args = {"extract", (dir / "repo").string(), "--snapshot", k_id, "--path", "",
                                         "--to", (dir / "target").string()};
  dir.write("target/" + files.back().path, "kept");
  const test::ProgramRun healthy = run(args);
  ASSERT_EQ(healthy.err,
            "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n");
  std::filesystem::remove(dir / "repo" / fixture.pack().key);
  const test::ProgramRun lost = run(args);
  ASSERT_EQ(lost.err, k_blocked);
  EXPECT_LT(lost.cpu_seconds, k_factor * healthy.cpu_seconds) << lost.cpu_seconds << " s against " << healthy.cpu_seconds
                                                              << " s";
}

}  // namespace
}  // namespace qs
