// File-content verification: chunked files rebuilt from real packs and compared with their
// declared size and whole-file digest.
#include "util/format.h"
#include "verify/file_contents/file_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "hashing/blake3.h"
#include "index/durable_index.h"
#include "support/scratch_dir.h"
#include "support/verify_repo.h"
#include "util/text.h"

namespace qs::verify::file_contents {
namespace {

// Gives the hex digest these tests use both as a blob's key in the index and as a file's expected
// whole-file hash, so a file of one chunk has the same digest as its blob.
std::string h(std::string_view content) { return hashing::blake3_hex(content); }

// Rebuilds the expected summary line from its two counts. Only a chunked count of exactly 1 takes
// the singular "file", so note(0, 0) would read "0 chunked files". The text must match the
// verifier's character for character, as the tests compare whole strings.
std::string note(uint64_t chunked, uint64_t matched) {
  return "Full verification reconstructed " + std::to_string(chunked) + " chunked file" + (chunked == 1 ? "" : "s") +
         " in manifest order and matched " + std::to_string(matched) +
         " against both declared size and whole-file BLAKE3 without buffering whole files.";
}

TEST(FileContents, FileIssueText) {
  // Tab, quote and backslash in the path must come out escaped, so that a path cannot break the
  // quoted part of the message.
  EXPECT_EQ(make_file_issue("s1", "a\t\"b\"\\", h("x"), "boom").error,
            "snapshot s1 file \"a\\t\\\"b\\\"\\\\\"; expected whole-file BLAKE3 " + h("x") + ": boom");
  // Without a declared hash the "expected whole-file BLAKE3" clause is dropped altogether. The
  // path is an "e" followed by the combining mark U+0301 in UTF-8: the letter stays as it is and
  // the mark is written as an escape.
  EXPECT_EQ(make_file_issue("s1", "e\xcc\x81", std::nullopt, "m").error, "snapshot s1 file \"e\\u{301}\": m");
}

TEST(FileContents, EveryChunkedFileIsRebuiltAndCompared) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"hello "}, {"world"}, {"other"}});
  auto record = test::RepoWriter::record_of(pack);
  // The shard has to be stored before the map is loaded below, because the map's locations come
  // from the durable index.
  writer.add_shard({record});

  auto good = test::chunked_file("docs/a.txt", {"hello ", "world"});
  // A file with an empty chunk list still counts as chunked, and it matches with zero bytes and
  // the digest of empty content. This makes it one of the two matches in the final note.
  auto empty = test::chunked_file("empty", {});
  auto longer = test::chunked_file("longer", {"hello "});
  // Only the size moves, from 6 to 7; the hash stays that of "hello ". The mismatch text therefore
  // shows the same digest on both sides and differs in the byte count alone.
  longer.size += 1;
  (*longer.chunks)[0].len += 1;  // the manifest agrees with itself; only the stored bytes are shorter
  auto absent = test::chunked_file("absent", {"not stored"});
  auto loose = test::whole_file("loose", "kept as a loose object");  // no chunks: not counted
  test::add_snapshot(writer, "s1", {good, empty, longer, absent, loose});
  // Parsing stops at column 3, where a quoted key should start. The broken manifest yields one
  // issue under its own id and does not keep s1 from being checked.
  writer.put("snapshots/s0.json", "{ not a manifest");

  auto map = index::load_blob_map_from_durable_index(writer.store());
  ASSERT_TRUE(map.ok());
  auto out = verify_file_contents(writer.store(), {"snapshots/s0.json", "snapshots/s1.json"}, {std::move(map).value()});
  std::vector<UnreadableSnapshot> expected = {
      {"s0",
       "snapshot changed or became unreadable during full file-content verification: corrupt snapshot manifest s0: "
       "could not parse JSON: key must be a string at line 1 column 3"},
      make_file_issue("s1", "absent", absent.hash,
                      "could not reconstruct ordered chunks: not found: blob " + h("not stored")),
      make_file_issue("s1", "longer", longer.hash,
                      "ordered chunk reconstruction mismatch: expected 7 bytes / " + *longer.hash + ", got 6 bytes / " +
                          h("hello ")),
  };
  // The results are compared position by position, so the expected list needs the report's order
  // first.
  verify_report::sort_snapshots(expected);
  ASSERT_EQ(out.issues.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.issues[i], expected[i]) << out.issues[i].error;
  // Four chunked files are good, empty, longer and absent; the first two match. The loose file
  // adds to neither count.
  EXPECT_EQ(out.notes, std::vector<std::string>{note(4, 2)});
}

TEST(FileContents, AnEmptyMapIsRebuiltOnceFromThePacks) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  // No shard is written for this pack, so the blob's location can be learned only from the pack
  // itself.
  writer.add_pack_v1({{"only"}});
  test::add_snapshot(writer, "s1", {test::chunked_file("f", {"only"})});
  auto out = verify_file_contents(writer.store(), {"snapshots/s1.json"}, {pack_index::BlobLocationMap()});
  // The streamed message is evaluated only when the expectation fails, so issues[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(out.issues.empty()) << out.issues[0].error;
  EXPECT_EQ(out.notes, std::vector<std::string>{note(1, 1)});

  // A rebuild that fails is reported on the first file only; later files report their reads.
  writer.put("packs/zz/zz/not-a-pack", "x");
  // Both files use a blob whose pack is still intact. What fails is the rebuild, which stops at
  // the badly named pack and leaves the map without entries.
  test::add_snapshot(writer, "s2", {test::chunked_file("f1", {"only"}), test::chunked_file("f2", {"only"})});
  auto failed = verify_file_contents(writer.store(), {"snapshots/s2.json"}, {pack_index::BlobLocationMap()});
  ASSERT_EQ(failed.issues.size(), 2u);
  const std::string expected = "; expected whole-file BLAKE3 " + h("only") + ": ";
  EXPECT_EQ(failed.issues[0].error, "snapshot s2 file \"f1\"" + expected +
                                        "could not reconstruct the in-memory blob map: invalid stored pack identity "
                                        "not-a-pack");
  // The "not found" text shows that the second file looked in the still empty map and did not
  // start another rebuild.
  EXPECT_EQ(failed.issues[1].error,
            "snapshot s2 file \"f2\"" + expected + "could not reconstruct ordered chunks: not found: blob " + h("only"));
  EXPECT_EQ(failed.notes, std::vector<std::string>{note(2, 0)});
}

// Files are checked while their manifest is still being read; a manifest found unsound only at its
// end (here: a duplicate entry) keeps none of them, and a failed rebuild of the map it caused is
// reported on the first file of the next sound manifest.
TEST(FileContents, AManifestFoundUnsoundAtItsEndKeepsNoFileFindings) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  writer.add_pack_v1({{"only"}});
  writer.put("packs/zz/zz/not-a-pack", "x");
  auto missing = test::chunked_file("missing", {"never stored"});
  // The repeated entry is the last one, so "f" and the first "missing" come before the point where
  // the manifest turns out to be unsound.
  test::add_snapshot(writer, "s0", {test::chunked_file("f", {"only"}), missing, missing});
  test::add_snapshot(writer, "s1", {test::chunked_file("g", {"only"})});
  auto out = verify_file_contents(writer.store(), {"snapshots/s0.json", "snapshots/s1.json"},
                                  {pack_index::BlobLocationMap()});
  // One issue stands for s0 as a whole and one for "g". Separate issues for "f" or "missing" would
  // raise the count.
  ASSERT_EQ(out.issues.size(), 2u);
  EXPECT_EQ(out.issues[0].id, "s0");
  EXPECT_TRUE(out.issues[0].error.starts_with(
      "snapshot changed or became unreadable during full file-content verification: "))
      << out.issues[0].error;
  EXPECT_NE(out.issues[0].error.find("duplicate entry"), std::string::npos) << out.issues[0].error;
  EXPECT_EQ(out.issues[1].error, "snapshot s1 file \"g\"; expected whole-file BLAKE3 " + h("only") +
                                     ": could not reconstruct the in-memory blob map: invalid stored pack identity "
                                     "not-a-pack");
  // Only "g" is counted: the entries of s0 are dropped from the chunked total as well as from the
  // findings.
  EXPECT_EQ(out.notes, std::vector<std::string>{note(1, 0)});
}

// A file of one blob the blob pass proved at its mapped location is known sound without a second
// read; every other file is still read. The pack is damaged after the proof, so that a read shows.
TEST(FileContents, AFileOfOneProvedBlobIsNotReadAgain) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path());
  auto pack = writer.add_pack_v1({{"solo"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  // Two chunks, even of the same proved blob, put this file outside the shortcut: a proof of the
  // blob says nothing about the digest of "solosolo".
  auto twice = test::chunked_file("twice", {"solo", "solo"});
  auto bigger = test::chunked_file("bigger", {"solo"});
  // The file declares 5 bytes while the blob holds 4, so the proof of the blob cannot settle this
  // file and it must still be reported.
  bigger.size += 1;
  (*bigger.chunks)[0].len += 1;  // the manifest agrees with itself, not with the stored blob
  test::add_snapshot(writer, "s1", {test::chunked_file("solo", {"solo"}), twice, bigger});
  test::flip_byte(dir / pack.key, 0);

  struct Case {
    const char* name;
    bool proved;
    // Listed in alphabetical order, because the collected paths are sorted before the comparison.
    std::vector<std::string> issue_paths;
  };
  for (const Case& c : {Case{"proved", true, {"bigger", "twice"}}, Case{"not proved", false, {"bigger", "solo", "twice"}}}) {
    SCOPED_TRACE(c.name);
    // Loaded afresh for each case, since the call below moves the map away.
    auto map = index::load_blob_map_from_durable_index(writer.store());
    ASSERT_TRUE(map.ok());
    std::vector<uint32_t> proved;
    // A proof is given as the blob's entry number in this very map, so it has to be looked up
    // before the map is moved into the call.
    if (c.proved) proved.push_back(static_cast<uint32_t>(map->find(h("solo")).entry()));
    auto out = verify_file_contents(writer.store(), {"snapshots/s1.json"},
                                    {.map = std::move(map).value(), .proved = proved});
    std::vector<std::string> paths;
    for (const auto& issue : out.issues) {
      for (const char* path : {"bigger", "solo", "twice"}) {
        // The closing quote is part of the prefix, so a path matches only in full. An issue with
        // any other text adds no path and shows up as a difference below.
        if (issue.error.starts_with(std::string("snapshot s1 file \"") + path + "\"")) paths.push_back(path);
      }
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.issue_paths);
    // With the proof, two of three files fail and one matches; without it all three fail and none
    // match.
    EXPECT_EQ(out.notes, std::vector<std::string>{note(3, 3 - c.issue_paths.size())});
  }
}

TEST(FileContents, EncryptedFormat3FilesAndADamagedFrame) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir.path(), {.encrypted = true, .pack_format = 3});
  auto v3 = writer.add_pack_v3({{"part one, "}, {"part two"}});
  auto v1 = writer.add_pack_v1({{"older"}});
  writer.add_shard({test::RepoWriter::record_of(v3), test::RepoWriter::record_of(v1)});
  // File "c" takes its chunks from both packs and against their stored order, so a rebuild that
  // followed pack order would give the wrong digest.
  test::add_snapshot(writer, "s1",
                     {test::chunked_file("a", {"part one, ", "part two"}), test::chunked_file("b", {"older"}),
                      test::chunked_file("c", {"part two", "older", "part one, "})});
  auto map = index::load_blob_map_from_durable_index(writer.store());
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  // The map is passed without a move because the second run needs it again. Damaging a pack's
  // bytes leaves the recorded locations as they were.
  auto out = verify_file_contents(writer.store(), {"snapshots/s1.json"}, {map.value()});
  EXPECT_TRUE(out.issues.empty()) << out.issues[0].error;
  EXPECT_EQ(out.notes, std::vector<std::string>{note(3, 3)});

  test::flip_byte(dir / v3.key, 30);  // inside the first frame's ciphertext
  auto damaged = verify_file_contents(writer.store(), {"snapshots/s1.json"}, {std::move(map).value()});
  // "a" and "c" both need the damaged "part one, " frame. "b" lives in the other pack and stays
  // sound.
  ASSERT_EQ(damaged.issues.size(), 2u);
  const std::string aead = ": could not reconstruct ordered chunks: aead decrypt failed (wrong key, tampered, or wrong aad)";
  EXPECT_EQ(damaged.issues[0].error,
            "snapshot s1 file \"a\"; expected whole-file BLAKE3 " + h("part one, part two") + aead);
  // The expected digest is taken over the chunks in the file's own order, not in pack order.
  EXPECT_EQ(damaged.issues[1].error,
            "snapshot s1 file \"c\"; expected whole-file BLAKE3 " + h("part twoolderpart one, ") + aead);
}

// A plain repository rebuilds files by ranged reads of the blobs, so bytes outside every blob
// (here one appended after the footer) do not touch them; a pack sealed as a whole is read whole
// and refused.
TEST(FileContents, BytesAppendedToAPackOutsideEveryBlob) {
  struct Case {
    bool encrypted;
    // The number of files expected to fail, out of the two in the snapshot.
    uint64_t issues;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.encrypted);
    test::ScratchDir dir;
    test::RepoWriter writer(dir.path(), {.encrypted = c.encrypted});
    auto pack = writer.add_pack_v1({{"first "}, {"second"}});
    writer.add_shard({test::RepoWriter::record_of(pack)});
    test::add_snapshot(writer, "s1",
                       {test::chunked_file("a", {"first ", "second"}), test::chunked_file("b", {"second"})});
    {
      // Append mode leaves the earlier bytes and offsets alone. The enclosing block closes the
      // stream, so the extra byte is on disk before the verifier reads the pack.
      std::ofstream appended(dir / pack.key, std::ios::binary | std::ios::app);
      appended.put('x');
    }
    auto map = index::load_blob_map_from_durable_index(writer.store());
    ASSERT_TRUE(map.ok());
    auto out = verify_file_contents(writer.store(), {"snapshots/s1.json"}, {std::move(map).value()});
    // The count can also be wrong with no issues at all, so the message checks for an empty list
    // before it takes the first one.
    EXPECT_EQ(out.issues.size(), c.issues) << (out.issues.empty() ? "" : out.issues[0].error);
    // Plain gives 2 of 2 matched; encrypted gives 0 of 2, as both files draw on the one refused
    // pack.
    EXPECT_EQ(out.notes, std::vector<std::string>{note(2, 2 - c.issues)});
  }
}

// Many files spread over several packs, some of them damaged, give the same outcome whatever the
// number of workers, on every read road.
TEST(FileContents, TheOutcomeDoesNotDependOnTheWorkers) {
  struct Road {
    bool encrypted;
    uint32_t pack_format;
  };
  for (const Road road : {Road{false, 2}, Road{true, 2}, Road{true, 3}}) {
    // Gives each road its own number in a failure trace: 2, 12 and 13.
    SCOPED_TRACE(road.pack_format + (road.encrypted ? 10 : 0));
    test::ScratchDir dir;
    test::RepoWriter writer(dir.path(), {.encrypted = road.encrypted, .pack_format = road.pack_format});
    std::vector<records::repo_records::PackIndexRecord> records;
    std::vector<records::repo_records::ManifestEntry> entries;
    std::vector<test::WrittenPack> packs;
    for (int p = 0; p < 4; ++p) {
      std::vector<test::PackBlob> blobs;
      for (int b = 0; b < 6; ++b) blobs.push_back({"pack " + std::to_string(p) + " blob " + std::to_string(b)});
      packs.push_back(road.pack_format == 3 ? writer.add_pack_v3(blobs) : writer.add_pack_v1(blobs));
      records.push_back(test::RepoWriter::record_of(packs.back()));
    }
    writer.add_shard(records);
    for (int f = 0; f < 24; ++f) {
      std::vector<std::string> chunks;
      for (int k = 0; k < 3; ++k) {
        // Spreads the chunks over the 24 blobs (4 packs of 6). For f = 1 and k = 2, n is 19, which
        // is pack 3 blob 1. Steps of 7 put a file's three chunks in three different packs, and
        // since 5 and 24 share no factor, each blob is used by three files.
        int n = (f * 5 + k * 7) % 24;
        chunks.push_back("pack " + std::to_string(n / 6) + " blob " + std::to_string(n % 6));
      }
      entries.push_back(test::chunked_file(util::fmt("f{}", f), chunks));
    }
    test::add_snapshot(writer, "s1", entries);
    // One damaged pack of four leaves some files whole, because each file touches only three
    // packs.
    test::flip_byte(dir / packs[2].key, 60);
    auto map = index::load_blob_map_from_durable_index(writer.store());
    ASSERT_TRUE(map.ok());

    // Each run gets the same map and differs only in the worker count, which goes through the text
    // parser.
    auto run = [&](const char* workers) {
      return verify_file_contents(writer.store(), {"snapshots/s1.json"}, {map.value()},
                                  {.requested_workers = util::text::parse_requested_workers(std::string(workers))});
    };
    auto one = run("1");
    auto many = run("8");
    // Neither no failures nor all failures would do: with a mix, the comparison below covers both
    // outcomes.
    EXPECT_FALSE(one.issues.empty());
    EXPECT_LT(one.issues.size(), entries.size());
    // Compares the lists element by element, so the order of the issues must not depend on which
    // worker finishes first either.
    EXPECT_EQ(one.issues, many.issues);
    EXPECT_EQ(one.notes, many.notes);
  }
}

}  // namespace
}  // namespace qs::verify::file_contents
