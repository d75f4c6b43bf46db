// The manifest and sidecar checks as tables: snapshot ids, portable entry paths, and every
// rule of a manifest in its order with its exact sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "restore_reader/snapshot_checks.h"
#include "support/fixture_repo.h"
#include "util/format.h"

namespace qs::restore_reader::snapshot_checks {
namespace {

using records::repo_records::ChunkRef;
using records::repo_records::Snapshot;

TEST(SnapshotIds, FilenameSafeIdsOnly) {
  for (const std::string& id : std::vector<std::string>{"a", "A.b_c-9", std::string(255, 'z'), "20260607-075009.3"}) {
    EXPECT_TRUE(is_valid_snapshot_id(id)) << id;
  }
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a b", std::string(256, 'z'), "é"}) {
    EXPECT_FALSE(is_valid_snapshot_id(id)) << id;
  }
}

TEST(PortablePaths, RefusesAmbiguousComponents) {
  for (const std::string& p : std::vector<std::string>{"a/b.txt", "docs/é.md", " lead/x", "COM0", "COM10.txt", "a/\u00a0b"}) {
    EXPECT_TRUE(check_portable_path(p).ok()) << p;
  }
  for (const std::string& p : std::vector<std::string>{"", "a//b", "/a", "a/", "a/./b", "a/../b", "nul.txt", "Com1", "lpt9.x", "a:b", "a.", "b ",
                        "a\tb", "a\u0085b", "x*", "q?", "p|q", "a\\b", "<x>", "\"q\""}) {
    auto r = check_portable_path(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().to_string(),
              "Path contains a component that is unsafe or ambiguous in a portable restore path; this item was "
              "not protected");
  }
}

// The C1 control characters U+0080 to U+009F are the two-byte sequences 0xC2 0x80 to 0xC2 0x9F;
// other bytes from 0x80 up, even ones that are no UTF-8 at all, are left to the reader's checks.
TEST(PortablePaths, C1ControlsAtTheByteLevel) {
  struct Case {
    std::string path;
    bool portable;
  } cases[] = {
      {"a\xc2\x80", false},      {"a\xc2\x9f/b", false},    {"\xc2\x85", false},
      {"a\xc2\xa0" "b", true},      {"a\xc2\x7f", false},      // DEL after the lead byte
      {"a\xc2", true},            {"a\xc2/b", true},          {"\x85", true},
      {"\xc2\xc2\x85", false},   {"\xe0\xc2\x85", false},   {"\xe2\x80\x9f", true},
      {"\xc3\x85/\xc2\xbf", true}, {"x/\xc2\x9f.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_portable_path(c.path).ok(), c.portable) << c.path;
}

// Long paths are read in blocks: a fault or a separator at any offset of a block, or straddling
// two, is judged as it is in a short path.
TEST(PortablePaths, FaultsAtEveryOffsetOfALongPath) {
  const size_t length = 48;
  const std::string plain(length, 'a');
  auto with = [&](size_t at, std::string_view text) {
    std::string p = plain;
    std::copy(text.begin(), text.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
    return p;
  };
  EXPECT_TRUE(check_portable_path(plain).ok());
  for (size_t at = 0; at < length; ++at) {
    EXPECT_FALSE(check_portable_path(with(at, ":")).ok()) << at;
    EXPECT_FALSE(check_portable_path(with(at, "\x7f")).ok()) << at;
    EXPECT_EQ(check_portable_path(with(at, "/")).ok(), at != 0 && at != length - 1) << at;
    if (at + 2 <= length) {
      EXPECT_FALSE(check_portable_path(with(at, "\xc2\x85")).ok()) << at;
      EXPECT_TRUE(check_portable_path(with(at, "\xc2\xa0")).ok()) << at;
      EXPECT_EQ(check_portable_path(with(at, "//")).ok(), false) << at;
    }
    if (at >= 1 && at + 1 < length) {
      EXPECT_FALSE(check_portable_path(with(at - 1, " /")).ok()) << at;
      EXPECT_FALSE(check_portable_path(with(at - 1, "./")).ok()) << at;
      EXPECT_TRUE(check_portable_path(with(at - 1, "x/")).ok()) << at;
    }
    if (at >= 1 && at + 5 < length) {
      EXPECT_FALSE(check_portable_path(with(at, "/nul/")).ok()) << at;
      EXPECT_TRUE(check_portable_path(with(at, "/nil/")).ok()) << at;
    }
  }
}

// The block-wise reading of a path agrees with the byte-wise one: every fragment that breaks or
// nearly breaks a rule, at every offset around the 64-byte blocks, and random paths of the bytes
// that matter.
TEST(PortablePaths, BlocksAgreeWithTheBytewiseReading) {
  const std::string fragments[] = {
      "",      "/",     "//",     "a/",    "/a",     ".",      "..",    "a.",    "a ",     " a",   "a.b",
      "con",   "CON",   "con.",   "con.x", "conx",   "com1",   "COM9.", "com0",  "lpt1.x", "lpt10", "aux/",
      "nul/x", "x/prn", "x.y/nul", "\x7f", "\x1f",   ":",      "|",     "\\",    "\"",     "<>?*",  "\xc2\x80",
      "\xc2\x9f", "\xc2\xa0", "\xc2", "\xc2/", "\xc3\x85", "\xe2\x80\x9f", "m\xc3\xbasica", "x/./y", "x/../y",
  };
  auto agree = [](const std::string& p) {
    EXPECT_EQ(check_portable_path(p).ok(), is_portable_path_bytewise(p)) << testing::PrintToString(p);
  };
  for (const std::string& fragment : fragments) {
    for (size_t before = 0; before <= 140; ++before) {
      std::string lead(before, 'x');
      if (before >= 2) lead[before / 2] = '/';
      for (const std::string& tail : {std::string(), std::string("/t"), std::string(70, 'y')}) {
        agree(lead + fragment + tail);
        agree(lead + "/" + fragment + tail);
      }
    }
  }
  const char alphabet[] = {'a', 'c', 'o', 'n', 'N', 'u', 'l', 'x', '1', '.', '.', ' ', '/', '/', ':', '\x7f', '\x01',
                           '\xc2', '\x80', '\x9f', '\xa0'};
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p(next() % 200, 'a');
    // Mostly plain names, so that a path gets far enough for its later bytes to matter.
    for (char& c : p) {
      uint64_t r = next();
      if (r % 8 == 0) c = alphabet[(r >> 8) % sizeof alphabet];
    }
    agree(p);
  }
}

std::string outcome(const Snapshot& s) {
  auto r = validate_snapshot_manifest(s);
  return r.ok() ? std::string("ok") : r.error().to_string();
}

TEST(ManifestChecks, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    std::string expected;
  } cases[] = {
      {"valid", [](Snapshot&) {}, "ok"},
      {"bad id", [](Snapshot& s) { s.id = "a b"; }, R"(snapshot has invalid identity "a b": expected a portable filename-safe id)"},
      {"bad timestamp", [](Snapshot& s) { s.timestamp = "2026-06-07"; },
       R"(snapshot s1 has an invalid RFC3339 timestamp "2026-06-07": premature end of input)"},
      {"bad timestamp tab", [](Snapshot& s) { s.timestamp = "2026-06-07T07:50:09+00:00\t"; },
       R"(snapshot s1 has an invalid RFC3339 timestamp "2026-06-07T07:50:09+00:00\t": trailing input)"},
      {"bad set", [](Snapshot& s) { s.backup_set_id = "a/b"; }, R"(snapshot s1 has an invalid backup set identity "a/b")"},
      {"bad parent", [](Snapshot& s) { s.parent_snapshot_id = ".."; }, R"(snapshot s1 has an invalid parent snapshot identity "..")"},
      {"bad base", [](Snapshot& s) { s.base_full_snapshot_id = ""; }, R"(snapshot s1 has an invalid base full snapshot identity "")"},
      {"own parent", [](Snapshot& s) { s.parent_snapshot_id = "s1"; }, "snapshot s1 cannot name itself as its parent snapshot"},
      {"unsafe path", [](Snapshot& s) { s.entries.push_back(test::dir_entry("a/../b")); },
       R"(snapshot s1 entry path "a/../b" is not a safe portable relative path)"},
      {"duplicate", [](Snapshot& s) { s.entries.push_back(test::file_entry("docs/a.txt", 5)); },
       R"(snapshot s1 contains duplicate entry identity (None, "docs/a.txt"))"},
      {"duplicate rooted",
       [](Snapshot& s) {
         s.entries.push_back(test::dir_entry("docs/a.txt"));
         s.entries[0].source_root_id = s.entries.back().source_root_id = "r\"1";
       },
       R"(snapshot s1 contains duplicate entry identity (Some("r\"1"), "docs/a.txt"))"},
      {"same path other root", [](Snapshot& s) { s.entries.push_back(test::dir_entry("docs/a.txt")); s.entries.back().source_root_id = "r1"; }, "ok"},
      {"missing hash", [](Snapshot& s) { s.entries[0].hash.reset(); }, R"(snapshot s1 file entry "docs/a.txt" is missing its whole-file BLAKE3 hash)"},
      {"upper hash", [](Snapshot& s) { s.entries[0].hash = std::string(64, 'A'); },
       R"(snapshot s1 entry "docs/a.txt" has a noncanonical whole-file BLAKE3 hash)"},
      {"total overflow",
       [](Snapshot& s) {
         auto big = test::file_entry("big", 0);
         big.size = UINT64_MAX;
         big.chunks.reset();
         s.entries.push_back(big);
       },
       "snapshot s1 declares more total file bytes than the repository format can represent"},
      {"no chunks", [](Snapshot& s) { s.entries[0].chunks.reset(); }, "ok"},
      {"bad chunk hash", [](Snapshot& s) { (*s.entries[0].chunks)[0].hash = "b"; },
       R"(snapshot s1 entry "docs/a.txt" has a noncanonical chunk BLAKE3 hash)"},
      {"long chunk",
       [](Snapshot& s) {
         s.entries[0].size = 4194305;
         (*s.entries[0].chunks)[0].len = 4194305;
       },
       R"(snapshot s1 entry "docs/a.txt" declares chunk length 4194305 above the repository maximum)"},
      {"sum differs", [](Snapshot& s) { s.entries[0].size = 6; }, R"(snapshot s1 entry "docs/a.txt" declares 6 bytes but its chunks contain 5)"},
      {"empty chunk", [](Snapshot& s) { s.entries[0].chunks->push_back(ChunkRef{std::string(64, 'c'), 0}); },
       R"(snapshot s1 entry "docs/a.txt" contains an empty chunk)"},
      {"zero file zero chunk",
       [](Snapshot& s) {
         s.entries[0].size = 0;
         (*s.entries[0].chunks)[0].len = 0;
       },
       "ok"},
      {"zero file no chunk", [](Snapshot& s) { s.entries.push_back(test::file_entry("empty", 0)); }, "ok"},
      {"dir with empty chunk list", [](Snapshot& s) { s.entries[1].chunks.emplace(); },
       R"(snapshot s1 entry "docs" is not a file but declares file content)"},
      {"symlink with hash", [](Snapshot& s) {
         s.entries[1].file_type = records::repo_records::EntryKind::Symlink;
         s.entries[1].hash = std::string(64, 'a');
       },
       R"(snapshot s1 entry "docs" is not a file but declares file content)"},
  };
  for (const auto& c : cases) {
    Snapshot s = test::make_snapshot("s1");
    s.entries = {test::file_entry("docs/a.txt", 5), test::dir_entry("docs")};
    c.change(s);
    EXPECT_EQ(outcome(s), c.expected) << c.name;
  }
}

// Fingerprints that collide whenever two paths have the same length.
ManifestChecker::Fingerprint length_fingerprint(const std::optional<std::string>& root, std::string_view path) {
  ManifestChecker::Fingerprint out{};
  out[0] = static_cast<uint8_t>(path.size());
  out[1] = root ? static_cast<uint8_t>(root->size() + 1) : 0;
  return out;
}

// The duplicate rule keeps fingerprints, not paths: equal fingerprints are read again, and a
// collision of two different identities changes nothing of the outcome, even where a duplicate
// or another broken rule follows it.
TEST(ManifestChecks, FingerprintCollisionsAreConfirmedByReadingAgain) {
  using records::repo_records::ManifestEntry;
  auto rooted = [](ManifestEntry e, std::string root) {
    e.source_root_id = std::move(root);
    return e;
  };
  struct Case {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::string expected;
    int reads_weak;  // reads of the entries again under the colliding fingerprint
  } cases[] = {
      {"distinct", {test::file_entry("a/b.txt", 5), test::dir_entry("a")}, "ok", 0},
      {"collision only", {test::file_entry("a/b.txt", 5), test::file_entry("a/c.txt", 5), test::dir_entry("a")}, "ok", 2},
      {"duplicate", {test::dir_entry("a"), test::file_entry("a/b.txt", 5), test::file_entry("a/b.txt", 5)},
       R"(snapshot s1 contains duplicate entry identity (None, "a/b.txt"))", 1},
      {"duplicate after a collision",
       {test::file_entry("a/b.txt", 5), test::file_entry("a/c.txt", 5), test::dir_entry("x"),
        test::file_entry("a/c.txt", 5)},
       R"(snapshot s1 contains duplicate entry identity (None, "a/c.txt"))", 2},
      {"same path other root", {rooted(test::dir_entry("a"), "r1"), rooted(test::dir_entry("a"), "r2")}, "ok", 2},
      {"duplicate rooted", {rooted(test::dir_entry("a"), "r1"), rooted(test::dir_entry("a"), "r1")},
       R"(snapshot s1 contains duplicate entry identity (Some("r1"), "a"))", 1},
      {"broken rule after a collision",
       {test::file_entry("a/b.txt", 5), test::file_entry("a/c.txt", 5), test::file_entry("a/d.txt", 6)},
       R"(snapshot s1 entry "a/d.txt" declares 6 bytes but its chunks contain 5)", 2},
  };
  cases[6].entries[2].chunks->front().len = 5;
  for (const auto& c : cases) {
    Snapshot s = test::make_snapshot("s1");
    s.entries = c.entries;
    EXPECT_EQ(outcome(s), c.expected) << c.name;
    for (auto fingerprint : {&ManifestChecker::identity_fingerprint, &length_fingerprint}) {
      ManifestChecker checker(fingerprint);
      for (const auto& entry : s.entries) checker.add(entry);
      int reads = 0;
      auto result = checker.finish(s, [&](const auto& each) {
        ++reads;
        for (const auto& entry : s.entries) each(entry);
        return engine_error::success();
      });
      EXPECT_EQ(result.ok() ? std::string("ok") : result.error().to_string(), c.expected) << c.name;
      bool duplicate = c.expected.find("duplicate") != std::string::npos;
      EXPECT_EQ(reads, fingerprint == &length_fingerprint ? c.reads_weak : duplicate ? 1 : 0) << c.name;
    }
  }
}

// The root's length is part of the identity's fingerprint: no (root, path) pair reads as another.
TEST(ManifestChecks, FingerprintsKeepRootAndPathApart) {
  using Root = std::optional<std::string>;
  const std::pair<Root, std::string> identities[] = {
      {std::nullopt, "ab"}, {std::string(), "ab"}, {std::string("a"), "b"}, {std::string("ab"), ""},
      {std::nullopt, "ab/c"}, {std::string("ab"), "c"},
  };
  for (size_t i = 0; i < std::size(identities); ++i) {
    for (size_t j = 0; j < std::size(identities); ++j) {
      auto a = ManifestChecker::identity_fingerprint(identities[i].first, identities[i].second);
      auto b = ManifestChecker::identity_fingerprint(identities[j].first, identities[j].second);
      EXPECT_EQ(a == b, i == j) << i << " " << j;
    }
  }
}

// The duplicate rule looks at each entry's fingerprint a few entries late; the first broken rule
// in document order is still the one reported, wherever the next one stands.
TEST(ManifestChecks, FirstBrokenRuleWinsAcrossTheLookahead) {
  using records::repo_records::ManifestEntry;
  auto dirs = [](int from, int to) {
    std::vector<ManifestEntry> out;
    for (int i = from; i < to; ++i) out.push_back(test::dir_entry(util::fmt("d{}", i)));
    return out;
  };
  auto joined = [](std::vector<std::vector<ManifestEntry>> parts) {
    std::vector<ManifestEntry> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::string dup_d3 = R"(snapshot s1 contains duplicate entry identity (None, "d3"))";
  const std::string unsafe = R"(snapshot s1 entry path "x:y" is not a safe portable relative path)";
  struct Case {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::string expected;
  } cases[] = {
      {"duplicate last", joined({dirs(0, 5), dirs(3, 4)}), dup_d3},
      {"duplicate then unsafe path", joined({dirs(0, 5), dirs(3, 4), {test::dir_entry("x:y")}}), dup_d3},
      {"unsafe path then duplicate", joined({dirs(0, 5), {test::dir_entry("x:y")}, dirs(3, 4)}), unsafe},
      {"duplicate then missing hash",
       joined({dirs(0, 5), dirs(3, 4), {[] {
                 auto e = test::file_entry("f", 1);
                 e.hash.reset();
                 return e;
               }()}}),
       dup_d3},
      {"duplicate far before the end", joined({dirs(0, 5), dirs(3, 4), dirs(5, 100), {test::dir_entry("x:y")}}), dup_d3},
      {"two duplicates", joined({dirs(0, 5), dirs(3, 4), dirs(1, 2)}), dup_d3},
      {"none", dirs(0, 100), "ok"},
  };
  for (const auto& c : cases) {
    Snapshot s = test::make_snapshot("s1");
    s.entries = c.entries;
    EXPECT_EQ(outcome(s), c.expected) << c.name;
  }
}

// A table sized for a document far smaller or larger than its entries still finds the duplicate.
TEST(ManifestChecks, FingerprintTableSizedFromTheDocumentGrowsAsNeeded) {
  Snapshot s = test::make_snapshot("s1");
  for (int i = 0; i < 5000; ++i) s.entries.push_back(test::dir_entry(util::fmt("d{}", i)));
  s.entries.push_back(test::dir_entry("d1234"));
  for (uint64_t document_bytes : {uint64_t{0}, uint64_t{100'000}, uint64_t{1} << 40}) {
    ManifestChecker checker;
    checker.size_for_document(document_bytes);
    for (const auto& entry : s.entries) checker.add(entry);
    int reads = 0;
    auto result = checker.finish(s, [&](const auto& each) {
      ++reads;
      for (const auto& entry : s.entries) each(entry);
      return engine_error::success();
    });
    EXPECT_EQ(result.ok() ? std::string("ok") : result.error().to_string(),
              R"(snapshot s1 contains duplicate entry identity (None, "d1234"))")
        << document_bytes;
    EXPECT_EQ(reads, 1) << document_bytes;
  }
}

// An entry that repeats an earlier identity and breaks a rule of its own is reported as the
// duplicate; a duplicate after the first broken rule is not reported. The same under the
// colliding fingerprint, where the entries must be read again to tell.
TEST(ManifestChecks, DuplicateAndOtherBrokenRulesInDocumentOrder) {
  using records::repo_records::ManifestEntry;
  auto without_hash = [](ManifestEntry e) {
    e.hash.reset();
    return e;
  };
  struct Case {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::string expected;
  } cases[] = {
      {"the duplicate breaks a rule too",
       {test::dir_entry("a"), test::file_entry("a/b.txt", 5), without_hash(test::file_entry("a/b.txt", 5))},
       R"(snapshot s1 contains duplicate entry identity (None, "a/b.txt"))"},
      {"broken rule, then a duplicate",
       {test::dir_entry("a"), without_hash(test::file_entry("a/b.txt", 5)), test::dir_entry("a")},
       R"(snapshot s1 file entry "a/b.txt" is missing its whole-file BLAKE3 hash)"},
      {"collision, broken rule, then a duplicate",
       {test::file_entry("a/b.txt", 5), without_hash(test::file_entry("a/c.txt", 5)), test::dir_entry("a/b.txt")},
       R"(snapshot s1 file entry "a/c.txt" is missing its whole-file BLAKE3 hash)"},
      {"unsafe path, then a duplicate",
       {test::dir_entry("a"), test::dir_entry("a/"), test::dir_entry("a")},
       R"(snapshot s1 entry path "a/" is not a safe portable relative path)"},
  };
  auto length_fingerprint = [](const std::optional<std::string>& root, std::string_view path) {
    ManifestChecker::Fingerprint out{};
    out[0] = static_cast<uint8_t>(path.size());
    out[1] = root ? 1 : 0;
    return out;
  };
  for (const auto& c : cases) {
    Snapshot s = test::make_snapshot("s1");
    s.entries = c.entries;
    EXPECT_EQ(outcome(s), c.expected) << c.name;
    ManifestChecker checker(length_fingerprint);
    for (const auto& entry : s.entries) checker.add(entry);
    auto result = checker.finish(s, [&](const auto& each) {
      for (const auto& entry : s.entries) each(entry);
      return engine_error::success();
    });
    EXPECT_EQ(result.ok() ? std::string("ok") : result.error().to_string(), c.expected) << c.name;
  }
}

// Equal fingerprints are found among thousands of entries whatever their bits: keyed ones spread
// over every bucket, and colliding ones that share all their high bits.
TEST(ManifestChecks, SharedFingerprintsFoundAmongManyEntries) {
  auto length_fingerprint = [](const std::optional<std::string>&, std::string_view path) {
    ManifestChecker::Fingerprint out{};
    out[0] = static_cast<uint8_t>(path.size());
    return out;
  };
  Snapshot s = test::make_snapshot("s1");
  for (int i = 0; i < 3000; ++i) s.entries.push_back(test::dir_entry(util::fmt("d{}", i)));
  for (bool duplicate : {false, true}) {
    if (duplicate) s.entries.push_back(test::dir_entry("d2999"));
    const std::string expected =
        duplicate ? R"(snapshot s1 contains duplicate entry identity (None, "d2999"))" : "ok";
    const ManifestChecker::FingerprintFn weak = length_fingerprint;
    for (ManifestChecker::FingerprintFn fingerprint : {&ManifestChecker::identity_fingerprint, weak}) {
      ManifestChecker checker(fingerprint);
      for (const auto& entry : s.entries) checker.add(entry);
      auto result = checker.finish(s, [&](const auto& each) {
        for (const auto& entry : s.entries) each(entry);
        return engine_error::success();
      });
      EXPECT_EQ(result.ok() ? std::string("ok") : result.error().to_string(), expected) << duplicate;
    }
  }
}

// What a NestedEntryCheck finds among `entries` under `step`, as its one line ("none" when it
// finds nothing), and how many times it read the entries again.
std::pair<std::string, int> nested_in(const std::vector<records::repo_records::ManifestEntry>& entries,
                                      NestedEntryCheck::StepFn step = &NestedEntryCheck::step_fingerprint) {
  NestedEntryCheck check(step);
  for (const auto& entry : entries) check.add(entry);
  int reads = 0;
  auto found = check.finish([&](const auto& each) {
    ++reads;
    for (const auto& entry : entries) each(entry);
    return engine_error::success();
  });
  if (!found.ok()) return {found.error().to_string(), reads};
  return {*found ? describe_nested_entry(**found) : std::string("none"), reads};
}

// Fingerprints that meet whenever two names have the same length, whatever stands above them.
uint64_t length_step(uint64_t, std::string_view name) { return uint64_t{name.size()} << 1; }

records::repo_records::ManifestEntry link_entry(std::string path) {
  records::repo_records::ManifestEntry e = test::dir_entry(std::move(path));
  e.file_type = records::repo_records::EntryKind::Symlink;
  return e;
}

records::repo_records::ManifestEntry rooted(records::repo_records::ManifestEntry e, std::optional<std::string> root) {
  e.source_root_id = std::move(root);
  return e;
}

// An entry beneath a file or a link is found in whatever order the two come, the folders between
// them present or not; the sound neighbours (a folder with entries beneath it, names that only
// begin alike, an entry whose folder has no entry, the same path in another root) are not. The
// colliding fingerprints find exactly the same, reading the entries again to tell them apart.
TEST(NestedEntries, FoundBeneathFilesAndLinksOnly) {
  using records::repo_records::ManifestEntry;
  const auto file = [](std::string path) { return test::file_entry(std::move(path), 5); };
  struct Case {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::string expected;
  } cases[] = {
      {"file above", {file("a"), file("a/b")}, R"("a/b" lies beneath the file "a")"},
      {"file after", {file("a/b"), test::dir_entry("c"), file("a")}, R"("a/b" lies beneath the file "a")"},
      {"folder beneath a file", {file("a"), test::dir_entry("a/b")}, R"("a/b" lies beneath the file "a")"},
      {"link above", {link_entry("docs"), file("docs/x.txt")}, R"("docs/x.txt" lies beneath the symbolic link "docs")"},
      {"no folder between", {test::dir_entry("d"), file("d/a"), file("d/a/b/c")}, R"("d/a/b/c" lies beneath the file "d/a")"},
      {"first file in document order",
       {file("x"), file("a"), file("a/b"), file("x/y"), file("x/z")}, R"("x/y" lies beneath the file "x")"},
      {"first entry beneath it", {file("a/z"), file("a/b"), file("a")}, R"("a/z" lies beneath the file "a")"},
      {"same root", {rooted(file("a"), "r1"), rooted(file("a/b"), "r1")}, R"("a/b" lies beneath the file "a")"},
      {"folder above", {test::dir_entry("a"), file("a/b"), test::dir_entry("a/c"), file("a/c/d")}, "none"},
      {"names alike", {file("a"), file("ab"), file("a.txt"), file("a b"), file("a-b/c")}, "none"},
      {"no entry for the folder", {file("a/b"), file("a/c/d")}, "none"},
      {"longer name above", {file("ab"), file("a/b")}, "none"},
      {"other root", {rooted(file("a"), "r1"), rooted(file("a/b"), "r2")}, "none"},
      {"rooted beneath a rootless file", {file("a"), rooted(file("a/b"), "r1")}, "none"},
      {"empty", {}, "none"},
  };
  for (const auto& c : cases) {
    auto [keyed, keyed_reads] = nested_in(c.entries);
    EXPECT_EQ(keyed, c.expected) << c.name;
    // Keyed fingerprints meet only where the texts do: the entries are read again only to name them.
    EXPECT_EQ(keyed_reads, c.expected == "none" ? 0 : 2) << c.name;
    EXPECT_EQ(nested_in(c.entries, &length_step).first, c.expected) << c.name << " (colliding)";
  }
}

// Files and links whose fingerprints meet a folder's are read again a few dozen at a time, in
// document order: one beneath which something lies is found however many came before it, and
// when none has anything beneath it, nothing is found.
TEST(NestedEntries, ManyMeetingsByChanceAreReadInTurn) {
  using records::repo_records::ManifestEntry;
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 150; ++i) entries.push_back(test::file_entry(util::fmt("f{}", 1000 + i), 5));
  // Its name as long as theirs: the folder's fingerprint meets each of theirs.
  entries.push_back(test::dir_entry("d0000"));
  entries.push_back(test::file_entry("d0000/x", 5));
  auto [none, none_reads] = nested_in(entries, &length_step);
  EXPECT_EQ(none, "none");
  EXPECT_EQ(none_reads, 6);  // three readings of holders, each with one reading of the entries
  entries.push_back(test::file_entry("f1140/x", 5));
  auto [found, found_reads] = nested_in(entries, &length_step);
  EXPECT_EQ(found, R"("f1140/x" lies beneath the file "f1140")");
  EXPECT_EQ(found_reads, 6);
  EXPECT_EQ(nested_in(entries).first, R"("f1140/x" lies beneath the file "f1140")");
}

// The fingerprint of a folder is left once while its entries come together, and still found when
// its entries are spread among many others.
TEST(NestedEntries, FoundAmongManyEntriesInAnyOrder) {
  using records::repo_records::ManifestEntry;
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back(test::file_entry(util::fmt("d{}/sub/f{}", i % 40, i), 5));
  EXPECT_EQ(nested_in(entries).first, "none");
  entries.insert(entries.begin() + 1500, test::file_entry("d7/sub", 5));
  EXPECT_EQ(nested_in(entries).first, R"("d7/sub/f7" lies beneath the file "d7/sub")");
}

TEST(MetaChecks, UseTheirOwnTimestampAndParentTexts) {
  records::repo_records::SnapshotMeta m{"m1", "never", "C:/"};
  EXPECT_EQ(validate_snapshot_meta(m).error().to_string(),
            R"(snapshot metadata m1 has an invalid RFC3339 timestamp "never": input contains invalid characters)");
  m.timestamp = std::string(test::k_fixture_created);
  m.parent_snapshot_id = "m1";
  EXPECT_EQ(validate_snapshot_meta(m).error().to_string(), "snapshot metadata m1 cannot name itself as its parent snapshot");
  m.parent_snapshot_id = "m0";
  m.backup_set_id = "x y";
  EXPECT_EQ(validate_snapshot_meta(m).error().to_string(), R"(snapshot m1 has an invalid backup set identity "x y")");
}

}  // namespace
}  // namespace qs::restore_reader::snapshot_checks
