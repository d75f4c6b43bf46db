/*
 * These tests cover the guard that decides whether a restore may write back to the folders a
 * backup came from. Each source root in the snapshot must have a recorded path, be a trusted
 * current source and exist as a folder; a failing root adds one note and makes the preview not
 * restorable. Trusted roots are compared in a normalized text form. One group of tests passes the
 * trusted set in directly, while the last lets the guard read it from a settings file in a scratch
 * folder.
 */
#include "restore/restore_guard.h"

#include <gtest/gtest.h>

#include "repo_lock/lock_test_support.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore {
namespace {

using records::repo_records::ManifestEntry;

// An entry without a root id belongs to the snapshot's single source path; one with an id must
// bring its own root path.
ManifestEntry entry(std::string path, std::optional<std::string> id = std::nullopt,
                    std::optional<std::string> root = std::nullopt, std::optional<std::string> label = std::nullopt) {
  ManifestEntry e;
  e.path = std::move(path);
  e.source_root_id = std::move(id);
  e.source_root_path = std::move(root);
  e.source_root_label = std::move(label);
  return e;
}

std::vector<std::string> guard(const records::repo_records::Snapshot& s,
                               const hashing::KeyedTextSet& trusted) {
  // The guard takes pointers to selected entries, so the snapshot has to outlive the call and its
  // entry list must not grow meanwhile.
  std::vector<const ManifestEntry*> entries;
  for (const auto& e : s.entries) entries.push_back(&e);
  RestorePreview p;
  restore::restore_guard::check_original_location_roots(s, entries, p, trusted);
  // Checked on each call: a note always blocks the restore, and without notes it stays allowed.
  EXPECT_EQ(p.restorable, p.notes.empty());
  return p.notes;
}

// Surrounding blanks and trailing separators go, but a bare root such as "C:\" or "/" keeps its
// separator. Only ASCII letters are lowered, so "É" stays as it is.
TEST(RestoreGuard, ComparisonForm) {
  struct Case {
    std::string in, out;
  } cases[] = {{" C:\\Users\\Ada\\\\ ", "c:\\users\\ada"}, {"C:\\", "c:\\"}, {"/", "/"},
               {"/Home/X//", "/home/x"}, {"  ", ""}, {"É/", "É"}};
  for (const auto& c : cases)
    EXPECT_EQ(restore::restore_guard::normalize_root_for_compare(c.in), c.out) << c.in;
}

TEST(RestoreGuard, EveryFailingRootIsReportedOnce) {
  test::ScratchDir dir;
  std::string src = (dir / "Src").string();
  dir.mkdir("Src");
  dir.write("file", "x");
  std::string lower_trusted = restore::restore_guard::normalize_root_for_compare(src + "/");

  // Two entries share the one source, yet an untrusted source yields a single note.
  records::repo_records::Snapshot single;
  single.source_path = src;
  single.entries = {entry("a"), entry("b")};
  EXPECT_TRUE(guard(single, {lower_trusted}).empty());
  EXPECT_EQ(guard(single, {}), std::vector<std::string>{"Original source at " + src +
                                                        " is not a trusted current backup source; restore to a new "
                                                        "location instead."});

  // The snapshot's source path is set and exists, but r1 has an id without a path, and the guard
  // does not fall back on the snapshot's path for it.
  records::repo_records::Snapshot multi;
  multi.source_path = src;
  multi.entries = {entry("a", "r1", std::nullopt, "Docs"), entry("b", "r1", std::nullopt, "Docs"),
                   entry("c", "r2", (dir / "gone").string(), "Music")};
  // These entries carry no label, while the first r2 entry does; the note still says "Music" and
  // appears once for the 21 entries. r3 has no label at all, so its id is shown.
  for (int i = 0; i < 20; ++i) multi.entries.push_back(entry(util::fmt("m{}", i), "r2", (dir / "gone").string()));
  multi.entries.push_back(entry("f", "r3", (dir / "file").string()));
  // Both paths are trusted so that the checks on disk are reached; otherwise the notes would
  // complain about trust instead.
  hashing::KeyedTextSet trusted = {
      restore::restore_guard::normalize_root_for_compare((dir / "gone").string()),
      restore::restore_guard::normalize_root_for_compare((dir / "file").string())};
  EXPECT_EQ(guard(multi, trusted),
            (std::vector<std::string>{
                "Docs does not record an original source-root path; restore to a new location instead.",
                "Music is not mounted at " + (dir / "gone").string() + "; original-location restore is blocked.",
                "r3 is not a folder at " + (dir / "file").string() + "; original-location restore is blocked."}));

  // Normalizing does not turn one kind of separator into the other, so the same path written with
  // backslashes does not match and the source stays untrusted.
  std::string back = src;
  for (char& c : back) {
    if (c == '/') c = '\\';
  }
  EXPECT_EQ(guard(single, {restore::restore_guard::normalize_root_for_compare(back)}).size(), 1u);
}

// The trusted roots come from the desktop application's settings in the application data folder.
TEST(RestoreGuard, TrustsTheSourcesTheSettingsBackUpToday) {
  test::ScratchDir dir;
  // The override keeps the test away from the settings of the user running it.
  test::ScopedEnv app_data("QUORRELSTONE_APP_DATA_DIR", (dir / "app-data").string());
  dir.mkdir("src");
  dir.mkdir("other");
  const std::string src = (dir / "src").string();
  const std::string other = (dir / "other").string();
  const std::string gone = (dir / "gone").string();
  // The settings spell the root in capitals with a trailing slash, while the snapshot records it
  // as it is on disk, so the two match only in normalized form.
  std::string upper_src = src + "/";
  for (char& c : upper_src) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The legacy source is trusted with the plans' sources and roots; case and trailing separators
  // do not matter.
  dir.write("app-data/settings.json",
            R"({"file_history_definitions":[{"id":"p","name":"P","source_set":{"id":"s","roots":[)"
            R"({"id":"r1","display_label":"Src","root_path":")" + upper_src + R"("},)"
            R"({"id":"r2","display_label":"Gone","root_path":")" + gone + R"("}]}}]})");

  // Without a trusted set as its last argument, the guard loads the settings itself, on each call,
  // which is why rewriting the file below changes the outcome.
  auto run = [](const records::repo_records::Snapshot& s) {
    std::vector<const ManifestEntry*> entries;
    for (const auto& e : s.entries) entries.push_back(&e);
    RestorePreview p;
    restore::restore_guard::check_original_location_roots(s, entries, p);
    EXPECT_EQ(p.restorable, p.notes.empty());
    return p.notes;
  };
  struct Case {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::vector<std::string> notes;
  };
  // Each failing case also contains the good root r1, which must add no note of its own. "Gone" is
  // listed in the settings, so it gets past the trust check and fails for being absent on disk.
  const Case cases[] = {
      {"backed-up existing root", {entry("a", "r1", src, "Src"), entry("b", "r1", src, "Src")}, {}},
      {"root not in the settings",
       {entry("a", "r1", src, "Src"), entry("c", "r3", other, "Other")},
       {"Other at " + other + " is not a trusted current backup source; restore to a new location instead."}},
      {"root missing on disk",
       {entry("a", "r1", src, "Src"), entry("g", "r2", gone, "Gone")},
       {"Gone is not mounted at " + gone + "; original-location restore is blocked."}},
      {"root not recorded in the snapshot",
       {entry("a", "r1", src, "Src"), entry("n", "r2", std::nullopt, "Gone")},
       {"Gone does not record an original source-root path; restore to a new location instead."}},
  };
  for (const auto& c : cases) {
    records::repo_records::Snapshot snapshot;
    snapshot.source_path = src;
    snapshot.entries = c.entries;
    EXPECT_EQ(run(snapshot), c.notes) << c.name;
  }

  // Settings that cannot be loaded trust nothing; a missing document trusts only the defaults'
  // sources, which are none.
  records::repo_records::Snapshot single;
  single.source_path = src;
  single.entries = {entry("a")};
  const std::vector<std::string> untrusted = {
      "Original source at " + src + " is not a trusted current backup source; restore to a new location instead."};
  // The document names the right source first and then null under the same key; it is rejected as
  // a whole, so the first value grants no trust.
  dir.write("app-data/settings.json", R"({"source":")" + src + R"(","source":null})");
  EXPECT_EQ(run(single), untrusted);
  std::filesystem::remove(dir / "app-data/settings.json");
  EXPECT_EQ(run(single), untrusted);
  // Blanks around the configured path are ignored, so this older single-source setting is enough
  // to trust the snapshot's source.
  dir.write("app-data/settings.json", R"({"source":" )" + src + R"( "})");
  EXPECT_TRUE(run(single).empty());
}

}  // namespace
}  // namespace qs::restore
