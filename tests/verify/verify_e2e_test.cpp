// End-to-end: the built program's `verify` on repositories written by the test writer, healthy
// and damaged, plain and encrypted, comparing standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hashing/blake3.h"
#include "json/record.h"
#include "support/built_paths.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "util/format.h"
#include "verify_report/verify_report.h"

namespace qs::verify {
namespace {

using namespace verify_report;

std::string h(std::string_view content) { return hashing::blake3_hex(content); }

test::ProgramRun run(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {}) {
  return test::run_program(QS_PROGRAM_PATH, args, env);
}

// The report `verify` prints for a repository of one snapshot without objects or images: the
// fields the cases below differ in, the rest as every such report prints them. Texts are given as
// they stand between the document's quotes.
struct ExpectedReport {
  std::string status;
  uint64_t referenced_objects = 0;
  uint64_t verified_objects = 0;
  uint64_t logical_bytes = 0;
  std::vector<std::pair<std::string, std::string>> unreadable_snapshots;  // id, error
  std::vector<std::pair<std::string, std::string>> corrupt_blobs;         // hash, actual hash
  std::vector<std::string> orphan_packs;
  bool incomplete = false;
  std::vector<std::string> notes;

  std::string document() const {
    // One array of the document: `[]`, or each item on its own lines, two spaces in.
    auto array = [](std::vector<std::string> items) {
      if (items.empty()) return std::string("[]");
      std::string out = "[\n";
      for (size_t i = 0; i < items.size(); ++i) out += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
      return out + "  ]";
    };
    auto pairs = [&](const std::vector<std::pair<std::string, std::string>>& items, const char* first,
                     const char* second) {
      std::vector<std::string> objects;
      for (const auto& [a, b] : items) {
        objects.push_back(util::fmt("{\n      \"{}\": \"{}\",\n      \"{}\": \"{}\"\n    }", first, a, second, b));
      }
      return array(objects);
    };
    auto texts = [&](const std::vector<std::string>& items) {
      std::vector<std::string> quoted;
      for (const auto& item : items) quoted.push_back("\"" + item + "\"");
      return array(quoted);
    };
    return util::fmt(
        "{\n"
        "  \"status\": \"{}\",\n"
        "  \"manifest_count\": 1,\n"
        "  \"snapshot_count\": 1,\n"
        "  \"file_count\": 1,\n"
        "  \"object_count\": 0,\n"
        "  \"referenced_object_count\": {},\n"
        "  \"verified_object_count\": {},\n"
        "  \"logical_bytes\": {},\n"
        "  \"object_bytes\": 0,\n"
        "  \"missing_objects\": [],\n"
        "  \"corrupt_objects\": [],\n"
        "  \"unreadable_snapshots\": {},\n"
        "  \"unreadable_objects\": [],\n"
        "  \"orphan_objects\": [],\n"
        "  \"missing_blobs\": [],\n"
        "  \"corrupt_blobs\": {},\n"
        "  \"orphan_packs\": {},\n"
        "  \"unreadable_packs\": [],\n"
        "  \"verification_incomplete\": {},\n"
        "  \"image_chain_issues\": [],\n"
        "  \"verified_image_chain_count\": 0,\n"
        "  \"external_image_artifact_count\": 0,\n"
        "  \"verified_external_image_artifact_count\": 0,\n"
        "  \"external_image_artifact_bytes\": 0,\n"
        "  \"notes\": {}\n"
        "}\n",
        status, referenced_objects, verified_objects, logical_bytes, pairs(unreadable_snapshots, "id", "error"),
        pairs(corrupt_blobs, "hash", "actual_hash"), texts(orphan_packs), incomplete ? "true" : "false",
        texts(notes));
  }
};

const std::string k_read_note =
    "Full verification read referenced pack contents and checked stored packs for readability.";

std::string rebuilt_note(int matched) {
  return util::fmt(
      "Full verification reconstructed 1 chunked file in manifest order and matched {} against both declared size "
      "and whole-file BLAKE3 without buffering whole files.",
      matched);
}

void expect_document(const test::ProgramRun& r, const std::string& document) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, document);
  EXPECT_EQ(r.status, 0);
}

TEST(VerifyCommand, HealthyThenDamagedPlainRepository) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"first half "}, {"second half"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  test::add_snapshot(writer, "20260101-000000", {test::chunked_file("a.bin", {"first half ", "second half"})});
  const std::string root = dir.path().string();

  const std::string healthy = ExpectedReport{.status = "healthy",
                                             .referenced_objects = 2,
                                             .verified_objects = 2,
                                             .logical_bytes = 22,
                                             .notes = {k_read_note, rebuilt_note(1)}}
                                  .document();
  expect_document(run({"verify", root}), healthy);
  // The named snapshot only has to load; the whole repository is verified.
  expect_document(run({"verify", root, "--snapshot", " 20260101-000000 "}), healthy);
  expect_document(run({"verify", root, "--snapshot", ""}), healthy);
  auto unknown = run({"verify", root, "--snapshot", "20990101-000000"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "quorrelstone-restore: io error: No such file or directory (os error 2)\n");
  EXPECT_EQ(unknown.status, 1);

  // A byte of the second blob flipped: the identity check fails the blobs of that pack, and the
  // file cannot be rebuilt. The report is printed; the exit status stays 0.
  test::flip_byte(dir / pack.key, 12);
  std::string bytes(pack.stored.begin(), pack.stored.end());
  bytes[12] ^= 0x01;
  const std::string identity =
      "stored pack identity mismatch: key declares " + pack.id + ", stored bytes hash to " + h(bytes);
  const std::string first = std::min(h("first half "), h("second half"));
  const std::string second = std::max(h("first half "), h("second half"));
  const std::string damaged =
      ExpectedReport{
          .status = "failed",
          .referenced_objects = 2,
          .verified_objects = 0,
          .logical_bytes = 22,
          .unreadable_snapshots = {{"20260101-000000",
                                    util::fmt("snapshot 20260101-000000 file \\\"a.bin\\\"; expected whole-file BLAKE3 "
                                              "{}: could not reconstruct ordered chunks: chunk hash mismatch: "
                                              "expected {}, got {}",
                                              h("first half second half"), h("second half"), h("sdcond half"))}},
          .corrupt_blobs = {{first, identity}, {second, identity}},
          .notes = {k_read_note, rebuilt_note(0)}}
          .document();
  expect_document(run({"verify", root}), damaged);
}

// A pack that cannot be opened, under a limit far above what the verify needs (here one open by
// path that fails as if no descriptor were left, made by a library preloaded into the program), is
// reported as what it is: its blob is corrupt with the system's words, beside the three blobs
// found damaged, and the report is printed. Nothing turns the whole verify into a refusal that
// names a limit it does not need.
TEST(VerifyCommand, APackThatCouldNotBeOpenedIsReportedBesideTheDamageFound) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  const std::vector<std::string> chunks = {"chunk zero ", "chunk one ", "chunk two ", "chunk three"};
  std::vector<test::WrittenPack> packs;
  std::vector<records::repo_records::PackIndexRecord> records;
  for (const auto& chunk : chunks) {
    packs.push_back(writer.add_pack_v1({{chunk}}));
    records.push_back(test::RepoWriter::record_of(packs.back()));
  }
  writer.add_shard(records);
  auto file = test::chunked_file("a.bin", chunks);
  test::add_snapshot(writer, "20260101-000000", {file});
  // The first three packs damaged: a byte flipped under each one's identity.
  ExpectedReport expected{.status = "failed",
                          .referenced_objects = 4,
                          .verified_objects = 1,
                          .logical_bytes = file.size,
                          .unreadable_snapshots = {{"20260101-000000",
                                                    util::fmt("snapshot 20260101-000000 file \\\"a.bin\\\"; expected "
                                                              "whole-file BLAKE3 {}: could not reconstruct ordered "
                                                              "chunks: chunk hash mismatch: expected {}, got {}",
                                                              *file.hash, h("chunk zero "), h("bhunk zero "))}},
                          .notes = {k_read_note, rebuilt_note(0)}};
  for (size_t i = 0; i < 3; ++i) {
    test::flip_byte(dir / packs[i].key, 0);
    std::string bytes(packs[i].stored.begin(), packs[i].stored.end());
    bytes[0] ^= 0x01;
    expected.corrupt_blobs.emplace_back(
        h(chunks[i]), "stored pack identity mismatch: key declares " + packs[i].id + ", stored bytes hash to " + h(bytes));
  }
  const std::vector<std::string> verify = {"verify", dir.path().string()};
  const test::ProgramLimits ample{.open_files = 20000};
  auto sorted = [](ExpectedReport report) {
    std::sort(report.corrupt_blobs.begin(), report.corrupt_blobs.end());
    return report.document();
  };
  expect_document(test::run_program(QS_PROGRAM_PATH, verify, {}, ample), sorted(expected));

  // A library preloaded into the program before the sanitizers' runtime.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  const std::map<std::string, std::optional<std::string>> failing_open = {{"LD_PRELOAD", QS_FAIL_OPEN_PRELOAD_PATH},
                                                                          {"ASAN_OPTIONS", asan_options},
                                                                          {"QS_FAIL_OPEN_NAME", packs[3].id}};
  struct Case {
    int error;
    std::string text;
  } cases[] = {
      {EMFILE, "io error: Too many open files (os error 24)"},
      {EIO, "io error: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = failing_open;
    env["QS_FAIL_OPEN_ERRNO"] = std::to_string(c.error);
    ExpectedReport unopened = expected;
    unopened.verified_objects = 0;
    unopened.corrupt_blobs.emplace_back(h(chunks[3]), c.text);
    expect_document(test::run_program(QS_PROGRAM_PATH, verify, env, ample), sorted(unopened));
  }
}

TEST(VerifyCommand, EncryptedFormat3RepositoryWithoutAnIndex) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true, .pack_format = 3});
  writer.add_pack_v3({{"sealed frame"}});
  auto orphan = writer.add_pack_v3({{"nobody's"}});
  test::add_snapshot(writer, "s1", {test::chunked_file("f", {"sealed frame"})});
  const std::string root = dir.path().string();

  auto locked = run({"verify", root});
  EXPECT_EQ(locked.err, "quorrelstone-restore: repository is encrypted; unlock with --secret-env or --secret-file\n");
  EXPECT_EQ(locked.status, 1);

  const std::string expected =
      ExpectedReport{.status = "warning",
                     .referenced_objects = 1,
                     .verified_objects = 1,
                     .logical_bytes = 12,
                     .orphan_packs = {orphan.id},
                     .incomplete = true,
                     .notes = {"The durable pack index was unavailable. This scan reconstructed it only in memory; "
                               "run repair to persist the index before relying on restore.",
                               k_read_note, rebuilt_note(1)}}
          .document();
  expect_document(run({"verify", root, "--secret-env", "QS_TEST_SECRET"}, {{"QS_TEST_SECRET", "correct horse"}}),
                  expected);
}

// The packs are authenticated and the files rebuilt by as many workers as the setting allows;
// the document is the same with one worker and with many, damaged packs, orphans and unreadable
// manifests included, on a plain, a sealed and a format-3 repository.
TEST(VerifyCommand, OneWorkerAndManyPrintTheSameDocument) {
  struct Road {
    bool encrypted;
    uint32_t pack_format;
  };
  for (const Road road : {Road{false, 2}, Road{true, 2}, Road{true, 3}}) {
    SCOPED_TRACE(road.pack_format + (road.encrypted ? 10 : 0));
    test::ScratchDir dir;
    test::RepoWriter writer(dir.path(), {.encrypted = road.encrypted, .pack_format = road.pack_format});
    std::vector<records::repo_records::PackIndexRecord> records;
    std::vector<test::WrittenPack> packs;
    auto blob = [](int n) { return "blob " + std::to_string(n) + std::string(static_cast<size_t>(n % 7) * 13, 'x'); };
    for (int p = 0; p < 6; ++p) {
      std::vector<test::PackBlob> blobs;
      for (int b = 0; b < 8; ++b) blobs.push_back({blob(p * 8 + b)});
      packs.push_back(road.pack_format == 3 ? writer.add_pack_v3(blobs) : writer.add_pack_v1(blobs));
      if (p < 5) records.push_back(test::RepoWriter::record_of(packs.back()));  // the last one is an orphan
    }
    writer.add_shard(records);
    for (int s = 0; s < 3; ++s) {
      std::vector<records::repo_records::ManifestEntry> entries;
      for (int f = 0; f < 20; ++f) {
        std::vector<std::string> chunks;
        for (int k = 0; k <= f % 4; ++k) chunks.push_back(blob((s * 11 + f * 3 + k * 5) % 41));
        entries.push_back(test::chunked_file("dir/f" + std::to_string(f), chunks));
      }
      test::add_snapshot(writer, "2026010" + std::to_string(s + 1) + "-000000", entries);
    }
    writer.put("snapshots/20260109-000000.json", "{ not a manifest");
    test::flip_byte(dir / packs[1].key, 40);
    test::flip_byte(dir / packs[3].key, -30);
    const std::string root = dir.path().string();
    std::map<std::string, std::optional<std::string>> env = {{"QS_TEST_SECRET", "correct horse"}};
    auto verify_with = [&](std::optional<std::string> workers) {
      env["QUORRELSTONE_VERIFY_CONCURRENCY"] = workers;
      if (!road.encrypted) return run({"verify", root}, env);
      return run({"verify", root, "--secret-env", "QS_TEST_SECRET"}, env);
    };
    auto one = verify_with("1");
    EXPECT_EQ(one.err, "");
    EXPECT_NE(one.out.find("\"status\": \"failed\""), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("could not reconstruct ordered chunks"), std::string::npos) << one.out;
    auto many = verify_with("8");
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(verify_with(std::nullopt).out, one.out);
  }
}

}  // namespace
}  // namespace qs::verify
