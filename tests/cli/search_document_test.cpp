// The `search` result written in pieces from the compact hits: byte for byte the pretty document
// of the hit records as a list, whatever the pieces' size; and, run as the program, a search that
// fails after finding hits prints nothing, and a failed write of the result is an error.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "restore_reader/requests.h"
#include "support/built_paths.h"
#include "support/fixture_repo.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::cli {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using records::repo_records::Snapshot;
using restore_reader::SearchHit;

ManifestEntry rooted(ManifestEntry e, std::optional<std::string> id, std::optional<std::string> label,
                     std::optional<std::string> path) {
  e.source_root_id = std::move(id);
  e.source_root_label = std::move(label);
  e.source_root_path = std::move(path);
  return e;
}

// The hit record of an entry, field by field from its snapshot and itself.
SearchHit hit_of(const Snapshot& s, const ManifestEntry& e) {
  return SearchHit{s.id,           s.timestamp, s.source_path, e.source_root_id, e.source_root_label,
                   e.source_root_path, e.path,   e.file_type,   e.size,           e.mtime,
                   e.mode};
}

class SearchDocument : public ::testing::Test {
 protected:
  SearchDocument() {
    dir_.write("config.json", test::plain_config_json("PC1"));
    // Searched newest first: s3, then s2 (no hit), then s1.
    s1_ = test::make_snapshot("20260101-000000", "C:\\Users\\ada \"q\"\t");
    ManifestEntry docs = test::dir_entry("Docs");
    docs.size = uint64_t{1} << 40;  // a folder's size is whatever the source reported
    ManifestEntry old = test::file_entry("Docs/Rechnung 1.pdf", 5);
    old.mtime = -5;
    s1_.entries = {
        rooted(docs, "r1", "Home", "C:/Users/ada"),
        rooted(old, "r1", "Home", "C:/Users/ada"),
        test::file_entry("Rechnung.md", 3),
        rooted(test::file_entry("Docs/Übersicht/rechnung 2.txt", 1), "r2", std::nullopt, "D:\\x\x01"),
        rooted(test::file_entry("Docs/other.txt", 1), "r1", "Home", "C:/Users/ada"),
        rooted(test::file_entry("Docs/rechnung 3", 1), "r1", "Home", "C:/Users/ada"),
    };
    Snapshot s2 = test::make_snapshot("20260102-000000", "/srv");
    s2.entries = {test::file_entry("nothing here", 1)};
    s3_ = test::make_snapshot("20260103-000000", "/home/ada");
    s3_.entries = {
        test::file_entry("Docs/Rechnung 1.pdf", 2),
        rooted(test::dir_entry("é"), "r9", "Tab\there", std::nullopt),
        rooted(test::dir_entry("é/Rechnungen"), "r9", "Tab\there", std::nullopt),
        rooted(test::file_entry("é/Rechnungen/RECHNUNG", 4), "r9", "Tab\there", std::nullopt),
    };
    test::write_snapshot(dir_.path(), s1_);
    test::write_snapshot(dir_.path(), s2);
    test::write_snapshot(dir_.path(), s3_);
  }

  restore_reader::RestoreReader reader() {
    auto r = restore_reader::open_repository(dir_.path());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  test::ScratchDir dir_;
  Snapshot s1_;
  Snapshot s3_;
};

TEST_F(SearchDocument, PiecesMakeThePrettyDocumentOfTheHitList) {
  struct Case {
    const char* query;
    uint64_t limit;
    // (snapshot 1 or 3, entry index) of each hit, in the order found.
    std::vector<std::pair<int, size_t>> hits;
  } cases[] = {
      {"rechnung", 50, {{3, 0}, {3, 2}, {3, 3}, {1, 1}, {1, 2}, {1, 3}, {1, 5}}},
      {"rechnung", 2, {{3, 0}, {3, 2}}},
      {"RECHNUNG", 4, {{3, 0}, {3, 2}, {3, 3}, {1, 1}}},
      {"docs", 50, {{3, 0}, {1, 0}, {1, 1}, {1, 3}, {1, 4}, {1, 5}}},
      {"é", 50, {{3, 1}, {3, 2}, {3, 3}}},
      {"Übersicht", 50, {{1, 3}}},
      {"übersicht", 50, {}},
      {"nothing at all", 50, {}},
      {"  ", 50, {}},
  };
  for (const Case& c : cases) {
    std::vector<SearchHit> expected;
    for (auto [snapshot, entry] : c.hits) {
      const Snapshot& s = snapshot == 1 ? s1_ : s3_;
      expected.push_back(hit_of(s, s.entries[entry]));
    }
    auto hits = restore_reader::search_entries(reader(), c.query, c.limit);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), expected.size()) << c.query;
    for (size_t piece_size : {size_t{1}, size_t{100}, json::k_default_piece_size}) {
      std::string written;
      size_t pieces = 0;
      auto outcome = write_search_document(
          *hits,
          [&](std::string_view piece) {
            written += piece;
            ++pieces;
            return engine_error::success();
          },
          piece_size);
      ASSERT_TRUE(outcome.ok()) << c.query;
      EXPECT_EQ(written, json::to_pretty_document(expected)) << c.query << " in pieces of " << piece_size;
      if (piece_size == 1) { EXPECT_EQ(pieces, expected.size() + 1) << c.query; }  // one per hit, then the end
    }
  }
}

TEST_F(SearchDocument, ASinkErrorStopsTheWriting) {
  auto hits = restore_reader::search_entries(reader(), "rechnung", 50);
  ASSERT_TRUE(hits.ok());
  size_t calls = 0;
  auto outcome = write_search_document(
      *hits,
      [&](std::string_view) -> engine_error::Result<void> {
        if (++calls == 2) return engine_error::EngineError::message("disk full");
        return engine_error::success();
      },
      1);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "disk full");
  EXPECT_EQ(calls, 2u);
}

// The hits of the newest snapshot are found before the older manifest fails its read: the
// document is written only after every manifest has passed, so nothing reaches the output.
TEST_F(SearchDocument, TheProgramPrintsNothingWhenALaterManifestFails) {
  dir_.write("snapshots/20260100-000000.json", "{");
  test::ProgramRun r = test::run_program(QS_PROGRAM_PATH, {"search", dir_.path().string(), "rechnung"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorrelstone-restore: corrupt snapshot manifest 20260100-000000"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(SearchDocument, AFailedWriteOfTheHitsIsAnError) {
  for (auto [redirect, reason] : {std::pair{">/dev/full", "No space left on device"}, std::pair{">&-", "Bad file descriptor"}}) {
    test::ProgramRun r = test::run_program(
        "/bin/sh", {"-c", util::fmt("exec \"$0\" search \"$1\" rechnung {}", redirect), QS_PROGRAM_PATH,
                    dir_.path().string()});
    EXPECT_EQ(r.err, util::fmt("quorrelstone-restore: could not write the result to the standard output: {}\n", reason))
        << redirect;
    EXPECT_EQ(r.status, 1) << redirect;
  }
}

}  // namespace
}  // namespace qs::cli
