// Snapshot manifests through a real repository folder: which keys are manifests, the proof that
// a manifest is the one its key names, and the sidecar road of the metadata list with its
// fallbacks to the manifest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "restore_reader/snapshots.h"
#include "support/fixture_repo.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore_reader {
namespace {

// Checks how snapshot manifests and their sidecars are found, proven and listed, with error texts
// mostly compared word for word. The fixture opens a repository in a scratch folder once; tests
// then write files into that folder and read them back through the already open reader or a store
// made from it. Single manifests go through the load and stream calls, while the metadata list
// goes through load_snapshot_metas. Faults are placed on disk, by writing a damaged file or
// removing permissions, or injected into the platform's reads.
TEST(SnapshotKeys, ManifestKeysAndTheirIds) {
  struct Case {
    std::string key;
    bool manifest;
    std::optional<std::string> id;
  } cases[] = {
      {"snapshots/a.json", true, "a"},
      {"snapshots/.json", true, std::nullopt},
      {"snapshots/old/x.json", true, "x"},
      {"a.json", true, "a"},
      {"snapshots/a.meta.json", false, std::nullopt},
      {"snapshots/.tmp-123-1.json", false, std::nullopt},
      {"snapshots/a.json.bak", false, std::nullopt},
      {"snapshots/json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_snapshot_key(c.key), c.manifest) << c.key;
    EXPECT_EQ(snapshot_id_from_key(c.key), c.id) << c.key;
  }
}

class SnapshotRepo : public ::testing::Test {
 protected:
  SnapshotRepo() {
    // The config is in place before the repository is opened. The snapshots come later, from each
    // test, so reader_ has to see files that did not exist when it was opened.
    dir_.write("config.json", test::plain_config_json("PC1"));
    auto opened = open_repository(dir_.path());
    EXPECT_TRUE(opened.ok());
    reader_ = std::move(opened).value();
  }

  // One folder and two files, so the manifest's own totals are 2 files and file_size + 2 bytes: 7
  // with the default. Tests tell a sidecar's totals from these.
  records::repo_records::Snapshot snapshot(const std::string& id, uint64_t file_size = 5) {
    auto s = test::make_snapshot(id);
    s.entries = {test::dir_entry("docs"), test::file_entry("docs/a.txt", file_size), test::file_entry("b", 2)};
    return s;
  }

  // Success becomes the text "ok", so one comparison covers both outcomes and a list that wrongly
  // succeeds shows up in the failure message.
  std::string metas_error() {
    auto r = load_snapshot_metas(reader_);
    return r.ok() ? std::string("ok") : r.error().to_string();
  }

  // Members are destroyed in reverse order, so the reader is gone before the folder object it was
  // opened on.
  test::ScratchDir dir_;
  RestoreReader reader_;
};

TEST_F(SnapshotRepo, LoadingProvesTheKeyAndTheIdentity) {
  test::write_snapshot(dir_.path(), snapshot("s1"));
  store::RepositoryStore store = open_repository_store(reader_);
  EXPECT_TRUE(load_snapshot_manifest_by_key(store, "snapshots/s1.json").ok());
  // No file is written at this key or at the next one, so both refusals must come from the key
  // alone; a read would have reported a missing file instead.
  EXPECT_EQ(load_snapshot_manifest_by_key(store, "snapshots/.json").error().to_string(),
            "snapshot manifest has invalid storage key: snapshots/.json");
  EXPECT_EQ(load_snapshot_manifest_by_key(store, "snapshots/old/s1.json").error().to_string(),
            "snapshot manifest has non-canonical storage key: snapshots/old/s1.json");

  // The document is valid and names s1, but is stored under the key of s2. Only comparing the id
  // inside with the id in the key can catch this.
  test::write_repo_file(dir_.path(), "snapshots/s2.json", test::snapshot_json(snapshot("s1")));
  EXPECT_EQ(load_snapshot_manifest_by_key(store, "snapshots/s2.json").error().to_string(),
            "snapshot manifest identity mismatch: snapshots/s2.json does not contain id s2");
  // The text is six bytes long and ends where a value is due, hence column 6 in the message.
  test::write_repo_file(dir_.path(), "snapshots/s3.json", "{\"id\":");
  EXPECT_EQ(load_snapshot(reader_, "s3").error().to_string(),
            "corrupt snapshot manifest s3: could not parse JSON: EOF while parsing a value at line 1 column 6");
  // A missing manifest must stay recognisable as not found, apart from a corrupt or mismatched
  // one.
  EXPECT_TRUE(load_snapshot(reader_, "missing").error().is_io_not_found());
  EXPECT_FALSE(load_snapshot(reader_, "a/../b").ok());
}

// A manifest is read entry by entry and judged as it goes, but what it reports is what reading
// it whole and then checking it reported: a JSON fault anywhere beats a broken rule, the
// identity comes before the rules, and a rule's message names an id that follows the entries.
TEST_F(SnapshotRepo, StreamedManifestsReportWhatAWholeReadReported) {
  // Using this entry twice breaks the duplicate rule, which the cases then set against other
  // faults.
  const std::string dir = R"({"path":"a","file_type":"dir","size":0,"mtime":1,"mode":1})";
  const std::string big_filler = [] {
    // Past the size from which plain manifests are read in ranges.
    std::string entries;
    // Each path carries its own number, so the filler adds no duplicate of its own. It ends in a
    // comma, so another entry has to follow it.
    for (int i = 0; entries.size() < 5 * 1024 * 1024; ++i) {
      entries += util::fmt(R"({"path":"d{}","file_type":"dir","size":0,"mtime":1,"mode":1},)", i);
    }
    return entries;
  }();
  // The second case breaks the duplicate rule before its JSON fault: 75 bytes of header, two
  // entries of 58 bytes and two commas make 193, so the 7 stands at column 194. The fourth puts
  // the two equal entries at opposite ends of the filler, so seen identities must be remembered
  // across ranges. The fifth leaves its text empty because its column depends on the filler's
  // length.
  struct Case {
    std::string doc;
    std::string expected;
  } cases[] = {
      {R"({"entries":[)" + dir + "," + dir + R"(],"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"p"})",
       R"(snapshot s1 contains duplicate entry identity (None, "a"))"},
      {R"({"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"p","entries":[)" + dir + "," + dir + ",7]}",
       "corrupt snapshot manifest s1: could not parse JSON: invalid type: integer `7`, expected struct "
       "ManifestEntry at line 1 column 194"},
      {R"({"id":"s2","timestamp":"2026-01-01T00:00:00Z","source_path":"p","entries":[)" + dir + "," + dir + "]}",
       "snapshot manifest identity mismatch: snapshots/s1.json does not contain id s1"},
      {R"({"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"p","entries":[)" + dir + "," + big_filler +
           dir + "]}",
       R"(snapshot s1 contains duplicate entry identity (None, "a"))"},
      {R"({"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"p","entries":[)" + big_filler + dir + "]",
       ""},
  };
  // The ranged read of a large manifest places a fault exactly where the read from memory does.
  cases[4].expected = "corrupt snapshot manifest s1: could not parse JSON: " +
                      records::repo_records::parse_snapshot_json(cases[4].doc).error().json_error()->to_string();
  // The expected text was computed, so this confirms it is the intended fault: the array is closed
  // but the object's brace is missing.
  EXPECT_NE(cases[4].expected.find("EOF while parsing an object"), std::string::npos);
  store::RepositoryStore store = open_repository_store(reader_);
  for (const Case& c : cases) {
    // Every case overwrites the same key while the store stays open, so each read must return the
    // new content.
    test::write_repo_file(dir_.path(), "snapshots/s1.json", c.doc);
    auto streamed = stream_snapshot_manifest_by_key(store, "snapshots/s1.json", [](auto&) {});
    ASSERT_FALSE(streamed.ok()) << c.expected;
    EXPECT_EQ(streamed.error().to_string(), c.expected);
  }
}

// A large manifest is read a range ahead of the parser: a range whose read fails is reported as
// that read reports it, whichever range it is, and nothing is read beyond it.
TEST_F(SnapshotRepo, AFailedRangeReadIsReportedAsTheReadReportsIt) {
  std::string doc = R"({"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"p","entries":[)";
  // The loop stops at or just past 5 MiB and the closing entry adds a little more, so the document
  // takes five full ranges and a short sixth.
  for (int i = 0; doc.size() < 5 * 1024 * 1024; ++i) {
    doc += util::fmt(R"({"path":"d{}","file_type":"dir","size":0,"mtime":1,"mode":1},)", i);
  }
  doc += R"({"path":"last","file_type":"dir","size":0,"mtime":1,"mode":1}]})";
  test::write_repo_file(dir_.path(), "snapshots/s1.json", doc);
  store::RepositoryStore store = open_repository_store(reader_);
  // Ranges of 1 MiB: the first, one in the middle, and the last.
  for (uint64_t range : {1, 3, 6}) {
    // Set up after the file is written and the store opened, so the count starts with the
    // manifest's own reads, and dropped at the end of each round.
    platform::ScopedFault fault({platform::FaultOp::read, range, EIO, 100});
    auto streamed = stream_snapshot_manifest_by_key(store, "snapshots/s1.json", [](auto&) {});
    ASSERT_FALSE(streamed.ok()) << range;
    EXPECT_EQ(streamed.error().to_string(), "io error: Input/output error (os error 5)") << range;
    // The plan would go on failing up to 100 reads, so a single hit proves that there was neither
    // a retry nor a read of a later range.
    EXPECT_EQ(fault.hits(), 1u) << range;
  }
}

// The folder entry adds to neither total: 40 + 2 bytes in two files.
TEST_F(SnapshotRepo, MetadataFromTheManifestCountsFilesOnly) {
  auto meta = snapshot_meta_from_manifest(snapshot("s1", 40));
  EXPECT_EQ(meta.file_count, 2u);
  EXPECT_EQ(meta.total_bytes, 42u);
  EXPECT_EQ(meta.id, "s1");
}

TEST_F(SnapshotRepo, SidecarsWinWhenTrustworthyAndFallBackOtherwise) {
  // The sidecar's totals differ from the manifest's so the test sees which one was used.
  auto sidecar_for = [](const std::string& id) {
    records::repo_records::SnapshotMeta m{id, std::string(test::k_fixture_created), "C:/Users/ada"};
    m.file_count = 99;
    m.total_bytes = 999;
    return m;
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&, const std::string&)> write_sidecar;
    bool sidecar_used;
  } cases[] = {
      {"good sidecar", [&](auto& root, auto& id) { test::write_sidecar(root, sidecar_for(id)); }, true},
      {"missing", [](auto&, auto&) {}, false},
      {"other id", [&](auto& root, auto& id) {
         // Written by explicit key, because the id in the body has to differ from the one in the
         // file name.
         auto m = sidecar_for("zz");
         test::write_repo_file(root, "snapshots/" + id + ".meta.json", test::snapshot_meta_json(m));
       }, false},
      {"bad timestamp", [&](auto& root, auto& id) {
         auto m = sidecar_for(id);
         m.timestamp = "soon";
         test::write_sidecar(root, m);
       }, false},
      {"not json", [](auto& root, auto& id) { test::write_repo_file(root, "snapshots/" + id + ".meta.json", "[1"); }, false},
      {"too large", [&](auto& root, auto& id) {
         std::string text = test::snapshot_meta_json(sidecar_for(id));
         // JSON allows trailing spaces, so the text stays valid and only its size, one byte over,
         // rules it out. The subtraction is unsigned, so the unpadded text must not be longer than
         // the limit.
         text += std::string(k_sidecar_limit + 1 - text.size(), ' ');
         test::write_repo_file(root, "snapshots/" + id + ".meta.json", text);
       }, false},
      {"exactly the limit", [&](auto& root, auto& id) {
         std::string text = test::snapshot_meta_json(sidecar_for(id));
         // The limit is inclusive: the same content padded to exactly k_sidecar_limit bytes is
         // still used.
         text += std::string(k_sidecar_limit - text.size(), ' ');
         test::write_repo_file(root, "snapshots/" + id + ".meta.json", text);
       }, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's sidecar from answering for the next.
    test::ScratchDir dir;
    dir.write("config.json", test::plain_config_json("PC1"));
    test::write_snapshot(dir.path(), snapshot("s1"));
    c.write_sidecar(dir.path(), "s1");
    auto reader = open_repository(dir.path());
    ASSERT_TRUE(reader.ok());
    auto metas = load_snapshot_metas(*reader);
    // A rejected sidecar must not fail the list; it only changes where the totals come from.
    ASSERT_TRUE(metas.ok()) << c.name << ": " << metas.error().to_string();
    ASSERT_EQ(metas->size(), 1u);
    EXPECT_EQ((*metas)[0].file_count, c.sidecar_used ? 99u : 2u) << c.name;
  }
}

TEST_F(SnapshotRepo, AnUnreadableSidecarFailsTheList) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  test::write_snapshot(dir_.path(), snapshot("s1"));
  // The manifest beside it is good, so falling back to it would give "ok". A sidecar that exists
  // but cannot be read is an error, unlike one that is missing or malformed.
  auto sidecar = dir_.write("snapshots/s1.meta.json", "{}");
  ::chmod(sidecar.c_str(), 0);
  EXPECT_EQ(metas_error(), "io error: Permission denied (os error 13)");
}

TEST_F(SnapshotRepo, MetadataListSortsByIdBytesAndSkipsNonManifests) {
  // Written out of order, so the sorted result cannot simply be the order of creation.
  for (std::string id : {"b", "a", "ab"}) test::write_snapshot(dir_.path(), snapshot(id));
  // This key passes classify_snapshot_key but yields no id, and loading it by key is an error, so
  // the list has to skip it. The .tmp- name below already fails the classification.
  dir_.write("snapshots/.json", "not read");
  dir_.write("snapshots/.tmp-1-2.json", "not read");
  auto metas = load_snapshot_metas(reader_);
  ASSERT_TRUE(metas.ok()) << metas.error().to_string();
  std::vector<std::string> ids;
  for (const auto& m : *metas) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST_F(SnapshotRepo, OneBadManifestFailsTheWholeList) {
  test::write_snapshot(dir_.path(), snapshot("a"));
  // The body's id matches the file name, so the extra folder in the key is the only fault. The
  // good manifest "a" does not lead to a partial list.
  test::write_repo_file(dir_.path(), "snapshots/old/x.json", test::snapshot_json(snapshot("x")));
  EXPECT_EQ(metas_error(), "snapshot manifest has non-canonical storage key: snapshots/old/x.json");
}

TEST(SealedSnapshots, ManifestsAndSidecarsOpenWithTheKeySet) {
  test::ScratchDir dir;
  auto keys = test::make_fixture_keys("pw");
  dir.write("config.json", test::encrypted_config_json("PC1"));
  auto s = test::make_snapshot("s1");
  s.entries = {test::file_entry("a", 3)};
  test::write_snapshot(dir.path(), s, keys.key_set.get());
  records::repo_records::SnapshotMeta m{"s1", std::string(test::k_fixture_created), "C:/"};
  // The manifest holds one file, so a count of 7 can only come from the opened sidecar, not from
  // the fallback.
  m.file_count = 7;
  test::write_sidecar(dir.path(), m, keys.key_set.get());
  auto reader = open_repository(dir.path());
  ASSERT_TRUE(reader.ok());
  // Opening the repository succeeds without keys; the key set is attached afterwards and must be
  // there before anything sealed is loaded.
  reader->key_set = keys.key_set;
  auto loaded = load_snapshot(*reader, "s1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, s);
  auto metas = load_snapshot_metas(*reader);
  ASSERT_TRUE(metas.ok()) << metas.error().to_string();
  EXPECT_EQ((*metas)[0].file_count, 7u);
}

}  // namespace
}  // namespace qs::restore_reader
