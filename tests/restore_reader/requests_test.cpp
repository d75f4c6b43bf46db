// The info, list and search requests: counting by name, grouping and sorting of definitions and
// their source roots, and the order and limits of the search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore_reader/requests.h"
#include "restore_reader/snapshots.h"
#include "verify_request.h"
#include "support/fixture_repo.h"
#include "support/scratch_dir.h"

namespace qs::restore_reader {
namespace {

using records::repo_records::ManifestEntry;
using records::repo_records::Snapshot;

class Requests : public ::testing::Test {
 protected:
  // The config must be on disk before reader() can open the folder, so each test starts from a
  // plain repository without snapshots.
  Requests() { dir_.write("config.json", test::plain_config_json("PC1")); }

  RestoreReader reader() {
    auto r = open_repository(dir_.path());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  static ManifestEntry rooted(std::string path, std::optional<std::string> root, std::optional<std::string> label,
                              std::optional<std::string> root_path = std::nullopt) {
    ManifestEntry e = test::dir_entry(std::move(path));
    e.source_root_id = std::move(root);
    e.source_root_label = std::move(label);
    e.source_root_path = std::move(root_path);
    return e;
  }

  // The id names the manifest and also fixes when the requests meet it: definitions take a1 before
  // a2, while the search takes s2 before s1. Ids in the tests are chosen for that order.
  void add(std::string id, std::optional<std::string> definition, std::string source,
           std::optional<std::string> name = std::nullopt, std::vector<ManifestEntry> entries = {}) {
    Snapshot s = test::make_snapshot(std::move(id), std::move(source));
    s.definition_id = std::move(definition);
    s.definition_name = std::move(name);
    s.entries = std::move(entries);
    test::write_snapshot(dir_.path(), s);
  }

  test::ScratchDir dir_;
};

TEST_F(Requests, InfoCountsManifestNamesOnly) {
  add("s1", std::nullopt, "C:/");
  // The file is named s2 but the manifest inside carries the id "other". Of the four files under
  // snapshots, s1.json and s2.json count, while the sidecar and the ".tmp-" file do not, which
  // gives 2.
  test::write_repo_file(dir_.path(), "snapshots/s2.json", test::snapshot_json(test::make_snapshot("other")));
  dir_.write("snapshots/s1.meta.json", "{}");
  dir_.write("snapshots/.tmp-1.json", "{}");
  auto info = repository_info(reader());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->snapshot_count, 2u);
  EXPECT_TRUE(info->unlocked);
  EXPECT_FALSE(info->encrypted);
  EXPECT_EQ(info->reader_repo_version, 2u);
  // The badly named manifest is counted but fails the search.
  EXPECT_EQ(search_entries(reader(), "x", 5).error().to_string(),
            "snapshot manifest identity mismatch: snapshots/s2.json does not contain id s2");
}

TEST_F(Requests, DefinitionsGroupByIdAndTrimmedSourceInKeyOrder) {
  // After trimming, " r1 " and "r1" are one root, and its first label "Work" is kept over "Other".
  add("a1", "d2", "C:/docs", std::nullopt, {rooted("x", " r1 ", "Work"), rooted("y", "r1", "Other")});
  // The spaces round the source are trimmed as well, so this snapshot joins the group of a1. A
  // root id of blanks gives no root, which is why "blank" does not appear in the expected list.
  add("a2", "d2", "  C:/docs ", "Docs", {rooted("z", "r0", std::nullopt, "C:/r0"), rooted("w", "  ", "blank")});
  add("a3", "d2", "C:/docs", "Later name", {rooted("v", "r2", "Work", "C:/b"), rooted("u", "r3", "Work", "C:/a")});
  add("b1", "d2", "D:/other");
  add("c1", std::nullopt, "E:/");
  add("c2", "d1", "C:/docs");
  auto defs = list_definitions(reader());
  ASSERT_TRUE(defs.ok()) << defs.error().to_string();
  // Six snapshots make four groups, sorted by definition and then by source: (none, E:/), (d1,
  // C:/docs), (d2, C:/docs), (d2, D:/other). The same source under d1 and d2 stays apart, and a
  // missing definition comes first.
  ASSERT_EQ(defs->size(), 4u);
  EXPECT_FALSE((*defs)[0].definition_id);
  EXPECT_EQ((*defs)[1].definition_id, "d1");
  EXPECT_EQ((*defs)[2].source_path, "C:/docs");
  EXPECT_EQ((*defs)[3].source_path, "D:/other");

  const DefinitionSummary& docs = (*defs)[2];
  EXPECT_EQ(docs.snapshot_count, 3u);
  EXPECT_EQ(docs.definition_name, "Docs");  // the first name met; a later one does not replace it
  EXPECT_EQ(docs.latest_snapshot_id, "a3");
  std::vector<std::string> ids;
  for (const auto& r : docs.source_roots) ids.push_back(r.id + "|" + r.label.value_or("-") + "|" + r.root_path.value_or("-"));
  // Sharing the label "Work" does not merge roots with different ids, and r2 stands before r3
  // although its path C:/b sorts after C:/a.
  EXPECT_EQ(ids, (std::vector<std::string>{"r0|-|C:/r0", "r1|Work|-", "r2|Work|C:/b", "r3|Work|C:/a"}));
}

// Ids longer than what list shows are told apart by their whole bytes, in one manifest and across
// the manifests of one definition; the same long id met again stays one root.
TEST_F(Requests, RootsWhoseIdsDifferOnlyPastWhatIsShownStayApart) {
  // The ids built from this stem are 98302 characters long and differ in the last one. The list
  // shows an ellipsis in its place, so the three shown ids are equal and the checks must tell the
  // roots apart by label and path.
  const std::string stem(98301, 'i');
  add("a1", "d", "C:/", std::nullopt,
      {rooted("x", stem + "a", "First", "C:/first"), rooted("y", stem + "b", "Second", "C:/second"),
       rooted("z", stem + "a", "Again", "C:/again")});
  // The id ending in "b" was already met in a1, so "Later" does not replace "Second", just as
  // "Again" did not replace "First" within a1.
  add("a2", "d", "C:/", std::nullopt, {rooted("w", stem + "c", "Third", "C:/third"), rooted("v", stem + "b", "Later")});
  auto defs = list_definitions(reader());
  ASSERT_TRUE(defs.ok()) << defs.error().to_string();
  ASSERT_EQ(defs->size(), 1u);
  std::vector<std::string> roots;
  for (const auto& r : (*defs)[0].source_roots) {
    EXPECT_EQ(r.id, stem + "\u2026");
    roots.push_back(r.label.value_or("-") + "|" + r.root_path.value_or("-"));
  }
  EXPECT_EQ(roots, (std::vector<std::string>{"First|C:/first", "Second|C:/second", "Third|C:/third"}));
}

TEST_F(Requests, LatestSnapshotFollowsKeyBytes) {
  // Written first and still the latest, so the order of writing plays no part. The two keys agree
  // up to the "3"; then this one goes on with "2", a greater byte than the "." of ".json" in the
  // other.
  add("20260607-075009.320", "d", "C:/");
  add("20260607-075009.3", "d", "C:/");
  auto defs = list_definitions(reader());
  ASSERT_TRUE(defs.ok());
  EXPECT_EQ((*defs)[0].latest_snapshot_id, "20260607-075009.320");
}

TEST_F(Requests, DefinitionsFailOnAManifestThatDoesNotParse) {
  add("a", "d", "C:/");
  dir_.write("snapshots/b.json", "[");
  auto defs = list_definitions(reader());
  ASSERT_FALSE(defs.ok());
  EXPECT_EQ(defs.error().kind(), engine_error::EngineError::Kind::Json);
}

TEST_F(Requests, SearchFoldsAsciiOnlyAndWalksNewestFirst) {
  add("s1", std::nullopt, "C:/", std::nullopt, {test::file_entry("docs/readme.txt", 1), test::file_entry("É/x", 1)});
  add("s2", std::nullopt, "C:/", std::nullopt, {test::file_entry("README.md", 1), test::file_entry("b/readme", 1)});
  auto paths = [&](std::string_view query, uint64_t limit) {
    auto hits = search_entries(reader(), query, limit);
    EXPECT_TRUE(hits.ok());
    std::vector<std::string> out;
    for (const auto& h : *hits) out.push_back(h.snapshot_id + ":" + h.path);
    return out;
  };
  EXPECT_EQ(paths("  README ", 50), (std::vector<std::string>{"s2:README.md", "s2:b/readme", "s1:docs/readme.txt"}));
  EXPECT_EQ(paths("readme", 1), (std::vector<std::string>{"s2:README.md"}));
  // The slash takes part in the match, so the README.md at the top level drops out.
  EXPECT_EQ(paths("/ReAdMe", 50), (std::vector<std::string>{"s2:b/readme", "s1:docs/readme.txt"}));
  EXPECT_EQ(paths("E.mD", 50), (std::vector<std::string>{"s2:README.md"}));
  // A match may lie anywhere in the path, here in the ending ".txt".
  EXPECT_EQ(paths("x", 50), (std::vector<std::string>{"s1:docs/readme.txt", "s1:É/x"}));
  EXPECT_EQ(paths("É", 50), (std::vector<std::string>{"s1:É/x"}));
  // Folding leaves letters outside ASCII as they are, so the small letter does not find the
  // capital one.
  EXPECT_EQ(paths("é", 50), (std::vector<std::string>{}));
  EXPECT_EQ(paths("readme", 0), (std::vector<std::string>{}));
  EXPECT_EQ(paths(std::string(300, 'a'), 50), (std::vector<std::string>{}));
}

TEST_F(Requests, SearchStopsReadingAtTheLimitAndNotBeforeAQuery) {
  add("s2", std::nullopt, "C:/", std::nullopt, {test::file_entry("hit", 1)});
  dir_.write("snapshots/s1.json", "broken");  // searched after s2, so never read with limit 1
  EXPECT_TRUE(search_entries(reader(), "hit", 1).ok());
  // After the one hit in s2 there is room for another, so the search goes on to s1 and fails on
  // it.
  EXPECT_FALSE(search_entries(reader(), "hit", 2).ok());
  // Trimmed to nothing, the query gives an empty result even though the broken s1 is still there
  // and the limit is not reached.
  auto blank = search_entries(reader(), " \t ", 2);
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());
}

TEST(RequestsLocked, EveryRequestButInfoRefusesALockedRepository) {
  test::ScratchDir dir;
  dir.write("config.json", test::encrypted_config_json("PC1"));
  auto reader = open_repository(dir.path());
  ASSERT_TRUE(reader.ok());
  const std::string locked = "repository is encrypted; unlock with --secret-env or --secret-file";
  EXPECT_EQ(list_definitions(*reader).error().to_string(), locked);
  EXPECT_EQ(list_snapshots(*reader).error().to_string(), locked);
  // An empty query or a limit of 0 gives an empty result on an unlocked repository. The refusal
  // here shows that the lock is checked before either of them.
  EXPECT_EQ(search_entries(*reader, "", 0).error().to_string(), locked);
  EXPECT_EQ(cli::verify_repository(*reader, std::nullopt).error().to_string(), locked);
  EXPECT_EQ(require_reader_unlocked(*reader).error().to_string(), locked);
  auto info = repository_info(*reader);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->encrypted);
  EXPECT_FALSE(info->unlocked);
  // The count is absent rather than 0, so a caller cannot take a locked repository for an empty
  // one.
  EXPECT_FALSE(info->snapshot_count);
}


// `list` reads each manifest once for both halves: whatever the repository holds, its outcome is
// that of list_definitions followed by list_snapshots (the definitions' fault first).
TEST(ListOneRead, AgreesWithBothHalves) {
  struct Case {
    const char* name;
    void (*fill)(const test::ScratchDir& dir);
  } cases[] = {
      {"manifests without sidecars, one with a sidecar", [](const test::ScratchDir& dir) {
         Snapshot a = test::make_snapshot("s1", "C:/docs");
         a.entries = {test::dir_entry("d"), test::file_entry("d/f", 5)};
         test::write_snapshot(dir.path(), a);
         Snapshot b = test::make_snapshot("s2", "C:/docs");
         b.entries = {test::file_entry("g", 7)};
         test::write_snapshot(dir.path(), b);
         // This sidecar is derived from the manifest itself, so the two agree. With s1 left
         // without one, the case covers a list drawn from both kinds of snapshot.
         test::write_sidecar(dir.path(), snapshot_meta_from_manifest(b));
       }},
      {"an unusable sidecar falls back to the manifest", [](const test::ScratchDir& dir) {
         Snapshot a = test::make_snapshot("s1", "C:/docs");
         a.entries = {test::file_entry("f", 3)};
         test::write_snapshot(dir.path(), a);
         dir.write("snapshots/s1.meta.json", "{}");
       }},
      {"a duplicate entry is read again and refused", [](const test::ScratchDir& dir) {
         Snapshot a = test::make_snapshot("s1", "C:/docs");
         a.entries = {test::file_entry("f", 3), test::dir_entry("d"), test::file_entry("f", 3)};
         test::write_snapshot(dir.path(), a);
       }},
      {"a manifest of another id", [](const test::ScratchDir& dir) {
         test::write_repo_file(dir.path(), "snapshots/s1.json", test::snapshot_json(test::make_snapshot("other")));
         test::write_snapshot(dir.path(), test::make_snapshot("s2"));
       }},
      {"a failed check before a manifest that does not parse", [](const test::ScratchDir& dir) {
         // Two faults at once: s1 parses but holds another id, and s2 is cut off after its first
         // field. Which one is reported depends on the order of reading and checking, and that
         // must not differ from the separate requests.
         test::write_repo_file(dir.path(), "snapshots/s1.json", test::snapshot_json(test::make_snapshot("other")));
         dir.write("snapshots/s2.json", R"({"id":"s2",)");
       }},
      {"an unsafe path", [](const test::ScratchDir& dir) {
         Snapshot a = test::make_snapshot("s1", "C:/docs");
         a.entries = {test::file_entry("../f", 3)};
         test::write_snapshot(dir.path(), a);
       }},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    dir.write("config.json", test::plain_config_json("PC1"));
    c.fill(dir);
    auto opened = open_repository(dir.path());
    ASSERT_TRUE(opened.ok()) << c.name;
    // The expected text is computed from the two separate requests, so it follows any change in
    // them. When the definitions fail, list_snapshots is not called at all, which is how their
    // fault comes first.
    std::string expected;
    auto definitions = list_definitions(*opened);
    if (!definitions.ok()) {
      expected = definitions.error().to_string();
    } else {
      auto snapshots = list_snapshots(*opened);
      expected = snapshots.ok() ? json::to_json(ListResult{*definitions, *snapshots}) : snapshots.error().to_string();
    }
    auto listed = list_repository(*opened);
    EXPECT_EQ(listed.ok() ? json::to_json(*listed) : listed.error().to_string(), expected) << c.name;
  }
}

}  // namespace
}  // namespace qs::restore_reader
