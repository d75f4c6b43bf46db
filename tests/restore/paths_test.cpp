/*
 * Checks the rules that turn a snapshot and a selection into target paths. A selection is
 * normalised, matched against the snapshot's entries and reduced to a common base folder; each
 * entry then gets a relative path, possibly beneath a folder named after its source root, which is
 * joined to the restore root only if it is portable. Most tests are tables of inputs and answers,
 * and several compare a fast text version with the std::filesystem result it must match. Nothing
 * here reads or writes a restored file.
 */
#include "restore/paths.h"

#include <gtest/gtest.h>

#include "restore_target/target_identity.h"
#include "restore_target/target_roots.h"
#include "support/fixture_repo.h"

namespace qs::restore {
namespace {

using records::repo_records::ManifestEntry;
using records::repo_records::Snapshot;

RestoreSelectionItem item(std::string path, std::optional<std::string> root = std::nullopt) {
  return {std::move(path), std::move(root)};
}

ManifestEntry entry(std::string path, std::optional<std::string> root = std::nullopt,
                    std::optional<std::string> label = std::nullopt) {
  ManifestEntry e = test::file_entry(std::move(path), 1);
  e.source_root_id = std::move(root);
  e.source_root_label = std::move(label);
  return e;
}

// The text shortcuts answer as the parsed paths do wherever they answer at all.
TEST(RestorePaths, PlainPathTextAgreesWithParsedPaths) {
  // `plain` means that the text has no empty or "." component and no trailing slash, apart from
  // "/" itself. A ".." component still counts as plain. The pair "/tx/a" and "/t" checks that a
  // prefix ends at a separator and not in the middle of a name.
  struct Case {
    std::string_view path;
    std::string_view prefix;
    bool plain;
  } cases[] = {
      {"/t/a/b", "/t", true},     {"/t/a/b", "/", true},      {"/t/a", "/t/a", true},  {"/tx/a", "/t", true},
      {"a/b/c", "a", true},       {"a", "a", true},           {"/", "/", true},        {"/t/../a", "/t", true},
      {"/t//a", "/t", false},     {"/t/./a", "/t", false},    {"./a", ".", false},     {"/t/a/", "/t", false},
      {"/t/a/.", "/t", false},    {".", ".", false},          {"/t/a", "/t/", true},   {"/t/a", "", true},
  };
  for (const auto& c : cases) {
    std::filesystem::path path{std::string(c.path)};
    EXPECT_EQ(restore_target::path_text::is_plain_path_text(c.path), c.plain) << c.path;
    if (!c.plain) {
      // For text that is not plain the shortcut gives no answer, which leaves the question to the
      // parsed paths.
      EXPECT_EQ(restore_target::path_text::text_below(c.path, c.prefix), std::nullopt) << c.path;
      continue;
    }
    EXPECT_EQ(restore_target::path_text::parent_text(c.path), path.parent_path().native()) << c.path;
    auto below = restore_target::path_text::text_below(c.path, c.prefix);
    auto parsed = restore_target::relative_below(path, std::filesystem::path(std::string(c.prefix)));
    if (below) {
      ASSERT_TRUE(parsed) << c.path << " below " << c.prefix;
      EXPECT_EQ(*below, parsed->native()) << c.path << " below " << c.prefix;
      // A path equal to its prefix gets no answer from the shortcut instead of an empty one, so
      // callers must not take nullopt to mean "outside".
      EXPECT_FALSE(below->empty());
    } else if (parsed && !c.prefix.empty() && restore_target::path_text::is_plain_path_text(c.prefix)) {
      EXPECT_TRUE(parsed->empty()) << c.path << " below " << c.prefix;  // only the path itself is left to parsing
    }
  }
}

TEST(RestorePaths, RestoreRoot) {
  Snapshot s = test::make_snapshot("s1", " C:/Users/ada");
  // The flag selects a restore to the original location, which needs no target and takes the
  // recorded source path as it stands, leading space included.
  EXPECT_EQ(restore::paths::resolve_restore_root(s, std::nullopt, {true})->string(), " C:/Users/ada");
  EXPECT_EQ(restore::paths::resolve_restore_root(s, std::filesystem::path("/t"), {false})->string(),
            "/t");
  EXPECT_EQ(restore::paths::resolve_restore_root(s, std::nullopt, {false}).error().to_string(),
            "restore target is required");
  // A source path made only of blanks counts as not recorded, although blanks around a real path
  // are kept.
  s.source_path = "   ";
  EXPECT_EQ(restore::paths::resolve_restore_root(s, std::nullopt, {true}).error().to_string(),
            "snapshot does not record an original source path");
}

TEST(RestorePaths, NormalizeSelection) {
  // Slashes at either end of a path are dropped but spaces are kept, so "/docs/ " becomes "docs/
  // ". Root ids are trimmed, and a blank one means no root. An item covered by another is dropped:
  // "docs" covers "docs/a.txt" and "docs" in root r1, but not "docs2". The empty path covers
  // everything, and an empty list becomes that path.
  struct Case {
    std::vector<RestoreSelectionItem> in;
    std::vector<RestoreSelectionItem> out;
  } cases[] = {
      {{}, {item("")}},
      {{item("/")}, {item("")}},
      {{item("//")}, {item("")}},
      {{item("/docs/ ", " ")}, {item("docs/ ")}},
      {{item("docs/a.txt"), item("docs")}, {item("docs")}},
      {{item("docs2"), item("docs")}, {item("docs"), item("docs2")}},
      {{item("docs", "r1"), item("docs")}, {item("docs")}},
      {{item("b", " r2 "), item("a", "r1"), item("a", "r1")}, {item("a", "r1"), item("b", "r2")}},
      {{item("a"), item(""), item("b", "r")}, {item("")}},
  };
  for (const auto& c : cases) EXPECT_EQ(restore::paths::normalize_selection(c.in), c.out);
}

TEST(RestorePaths, SelectEntriesSameResultForFewAndManyItems) {
  Snapshot s = test::make_snapshot("s1");
  // The entries are deliberately out of order, since the selection returns them sorted by path and
  // then by root, with a missing root first. It returns pointers into this vector, so the snapshot
  // must outlive the result.
  s.entries = {entry("z/file"), entry("docs/b", "r2"), entry("docs/a", "r1"), entry("docs2/x"), entry("docs/a")};
  auto paths_of = [](const std::vector<const ManifestEntry*>& es) {
    std::vector<std::string> out;
    for (const auto* e : es) out.push_back(e->path + "@" + e->source_root_id.value_or("-"));
    return out;
  };
  using V = std::vector<std::string>;
  // An item without a root matches the path in every root, and "docs2/x" stays out because it only
  // shares letters with "docs".
  EXPECT_EQ(paths_of(restore::paths::select_entries(s, {item("docs")})),
            (V{"docs/a@-", "docs/a@r1", "docs/b@r2"}));
  // An item with a root matches that root alone, so the "docs/a" that has no root is left out.
  EXPECT_EQ(paths_of(restore::paths::select_entries(s, {item("docs", "r1")})), (V{"docs/a@r1"}));
  EXPECT_EQ(paths_of(restore::paths::select_entries(s, {item("")})).size(), 5u);
  // An empty list selects nothing here. Only normalisation turns it into the whole snapshot, so it
  // has to come first.
  EXPECT_TRUE(restore::paths::select_entries(s, {}).empty());

  std::vector<RestoreSelectionItem> many = {item("docs", "r1"), item("z")};
  // Ten items that match nothing lengthen the list to twelve, and the answer must still be what
  // the two real items select.
  for (int i = 0; i < 10; ++i) many.push_back(item("none" + std::to_string(i)));
  EXPECT_EQ(paths_of(restore::paths::select_entries(s, many)), (V{"docs/a@r1", "z/file@-"}));
  many.push_back(item("docs2"));
  EXPECT_EQ(paths_of(restore::paths::select_entries(s, many)),
            (V{"docs/a@r1", "docs2/x@-", "z/file@-"}));
}

TEST(RestorePaths, SelectionBaseAndRelativePaths) {
  using M = ParentFolderMode;
  // The base is the deepest folder shared by the parents of the items: "photos/2020" and
  // "photos/2021" share "photos". A single item gives its own parent, so "a/b/c.txt" yields "a/b".
  auto base = restore::paths::selection_base({item("photos/2020/a.jpg"), item("photos/2021/b.jpg")}, {false, M::selected_item_only});
  ASSERT_EQ(base, std::optional<std::string>("photos"));
  restore_target::SourceRootFolderNames none;
  EXPECT_EQ(restore::paths::relative_target_path(none, entry("photos/2020/a.jpg"), base, {false, M::selected_item_only}),
            "2020/a.jpg");
  // The base folder itself maps to the empty path, meaning the restore root, while an entry
  // outside the base gets nullopt.
  EXPECT_EQ(restore::paths::relative_target_path(none, entry("photos"), base, {false, M::selected_item_only}),
            "");
  EXPECT_EQ(restore::paths::relative_target_path(none, entry("photosX/a"), base, {false, M::selected_item_only}),
            std::nullopt);
  EXPECT_EQ(
      restore::paths::selection_base({item("a/x"), item("b/y")}, {false, M::selected_item_only}),
      std::nullopt);
  EXPECT_EQ(restore::paths::selection_base({item("a/b/c.txt")}, {false, M::selected_item_only}),
            "a/b");
  EXPECT_EQ(restore::paths::selection_base({item("top")}, {false, M::selected_item_only}),
            std::nullopt);
  // Neither a restore to the original location nor one that keeps the full hierarchy strips
  // anything, so neither has a base.
  EXPECT_EQ(restore::paths::selection_base({item("a/b/c.txt")}, {true, M::selected_item_only}),
            std::nullopt);
  EXPECT_EQ(restore::paths::selection_base({item("a/b/c.txt")}, {false, M::full_hierarchy}),
            std::nullopt);

  Snapshot s = test::make_snapshot("s1");
  // Two source roots are needed for folder names to come into use; with a single one they stay
  // disabled.
  s.entries = {entry("a", "r1", "Documents"), entry("b", "r2", "Pictures")};
  restore_target::SourceRootFolderNames names = restore_target::target_identity::build_source_root_folder_names(s);
  EXPECT_EQ(restore::paths::relative_target_path(names, s.entries[0], std::nullopt, {false, M::full_hierarchy}),
            "Documents/a");
  // With folder names in use, an entry that has no root id has no folder to go into and gets no
  // path. In the original location the names are not applied, so the same entry keeps its own path
  // below.
  EXPECT_EQ(restore::paths::relative_target_path(names, entry("c"), std::nullopt, {false, M::full_hierarchy}),
            std::nullopt);
  EXPECT_EQ(restore::paths::relative_target_path(names, entry("c"), std::nullopt, {true, M::full_hierarchy}),
            "c");

  // Resolved once for a restore: the items normalised, and "selected item only" kept only for a
  // restore into a new location, which alone strips a base.
  const restore::paths::ResolvedSelection resolved({item("/photos/2020/"), item("photos/2021/b.jpg")},
                                                   {false, M::selected_item_only});
  EXPECT_EQ(resolved.items(), (std::vector<RestoreSelectionItem>{item("photos/2020"), item("photos/2021/b.jpg")}));
  EXPECT_EQ(resolved.base(), std::optional<std::string>("photos"));
  const restore::paths::ResolvedSelection original({item("photos/2020")}, {true, M::selected_item_only});
  EXPECT_EQ(original.placement(), (restore::paths::Placement{true, M::full_hierarchy}));
  EXPECT_EQ(original.base(), std::nullopt);
  // An empty selection stands for the whole snapshot here too.
  EXPECT_EQ(restore::paths::ResolvedSelection(std::vector<RestoreSelectionItem>{}).items(), std::vector<RestoreSelectionItem>{item("")});
}

TEST(RestorePaths, ItemTargetRoot) {
  // The item's own source root, with blanks trimmed, wins only in a restore to the original
  // location. A blank one falls back to the common root, and a restore elsewhere ignores it.
  EXPECT_EQ(restore::paths::item_target_root(std::string(" /src "), "/r", {true}), "/src");
  EXPECT_EQ(restore::paths::item_target_root(std::string("  "), "/r", {true}), "/r");
  EXPECT_EQ(restore::paths::item_target_root(std::string("/src"), "/r", {false}), "/r");
}

TEST(RestorePaths, Portability) {
  // Names are held to the Windows rules on every platform. Device names are refused in any case,
  // with an extension or with a space before it, as in "lpt9 .txt"; COM0 and COM10 pass because
  // only the digits 1 to 9 are reserved here. The bytes c2 85 encode U+0085, a control character
  // beyond ASCII. Empty, "." and ".." components are refused as well, but the empty path is
  // allowed and means the root itself.
  struct Case {
    std::string path;
    bool portable;
  } cases[] = {
      {"", true},         {"a/b/c", true},      {"a/COM0", true},   {"a/COM10", true},  {"ab", true},
      {"a/./b", false},   {"a//b", false},      {"a/CON.txt", false}, {"a/con", false}, {"a/b.", false},
      {"a/b ", false},    {"a/../b", false},    {"/a", false},      {"a/", false},      {"a\\b", false},
      {"c:", false},      {"a/x?y", false},     {"a/\x01", false},  {"a/\xc2\x85", false}, {"lpt9 .txt", false},
      {"CLOCK$", false},  {"nul.tar.gz", false}, {"é/ß", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore::paths::is_portable_relative_path(c.path), c.portable) << c.path;
  EXPECT_EQ(restore::paths::join_target("/r", "a/b"),
            std::optional<std::filesystem::path>("/r/a/b"));
  EXPECT_EQ(restore::paths::join_target("/r", ""), std::optional<std::filesystem::path>("/r"));
  EXPECT_EQ(restore::paths::join_target("/r", "../x"), std::nullopt);
}

// The text join gives the bytes the path join gives, and refuses what it refuses.
TEST(RestorePaths, TextJoinMatchesThePathJoin) {
  // The roots cover a trailing slash, a double one, "/" alone and no root at all, since the
  // separator must be added only where it is needed. The rest are relative paths that both joins
  // have to refuse, and a deep one that both accept.
  struct Case {
    std::string root;
    std::string relative;
  } cases[] = {
      {"/r", "a/b"}, {"/r/", "a/b"}, {"/", "a"}, {"", "a/b"}, {"r", "a"}, {"/r//", "a"},
      {"/r", ""}, {"/r/", ""}, {"/r", "a/../b"}, {"/r", "/abs"}, {"/r", "./a"}, {"/r", "a//b"},
      {"/r", "a/"}, {"/r", "con/x"}, {"/r", "a:b"}, {"/r", "d/d/d/d/d/d/d/f.txt"},
  };
  for (const auto& c : cases) {
    auto path = restore::paths::join_target(c.root, c.relative);
    auto text = restore::paths::join_target_text(c.root, c.relative);
    // Both joins must accept or both must refuse; the texts are compared only when there are two.
    ASSERT_EQ(path.has_value(), text.has_value()) << c.root << " + " << c.relative;
    if (!path) continue;
    EXPECT_EQ(*text, path->native()) << c.root << " + " << c.relative;
    // Beside the plain joins, the library's own join agrees byte for byte.
    if (!c.relative.empty()) { EXPECT_EQ(*text, (std::filesystem::path(c.root) / c.relative).native()) << c.root; }
  }
}

TEST(RestorePaths, FolderNames) {
  // Outer dots and spaces are trimmed, separators become "_", a reserved name gets a suffix, and
  // an empty result becomes "Source". Names are cut to 80 characters and trimmed again: 79
  // letters, a space and "y" are cut after the space, which is then dropped.
  struct Case {
    std::string label;
    std::string name;
  } cases[] = {
      {"con", "con_source"}, {" . . ", "Source"}, {"", "Source"}, {"a/b:c", "a_b_c"},
      {".hidden.", "hidden"}, {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_target::target_identity::sanitize_folder_name(c.label), c.name) << c.label;

  Snapshot one = test::make_snapshot("s1");
  // Two labels under one root id are still one source root, so no folder names are needed.
  one.entries = {entry("a", "r1", "Docs"), entry("b", "r1", "Other")};
  EXPECT_FALSE(restore_target::target_identity::build_source_root_folder_names(one).enabled);

  Snapshot two = test::make_snapshot("s2");
  // "Documents" and "documents" would share a folder where case is ignored, so both get their root
  // id and an eight-character tail. "Music" collides with nothing and keeps its plain name.
  two.entries = {entry("a", "r1", "Documents"), entry("b", "r2", "documents"), entry("c", "r3", "Music")};
  auto names = restore_target::target_identity::build_source_root_folder_names(two);
  ASSERT_TRUE(names.enabled);
  std::string r1 = names.names.at("r1");
  EXPECT_EQ(r1.rfind("Documents (r1-", 0), 0u);
  // Only the length of the tail is fixed here; its characters are not compared.
  EXPECT_EQ(r1.size(), std::string("Documents (r1-12345678)").size());
  EXPECT_EQ(names.names.at("r2").rfind("documents (r2-", 0), 0u);
  EXPECT_EQ(names.names.at("r3"), "Music");
}

TEST(RestorePaths, FoldForCompare) {
  // Folding may change the length: "ß" compares as "ss", and the single ligature character in the
  // next pair as "fi". Lower-casing one character at a time would miss both.
  EXPECT_EQ(restore_target::target_identity::fold_for_compare("Straße"),
            restore_target::target_identity::fold_for_compare("STRASSE"));
  EXPECT_EQ(restore_target::target_identity::fold_for_compare("ﬁle"),
            restore_target::target_identity::fold_for_compare("FILE"));
  // An "e" followed by a combining accent must equal the single character É, so composition is
  // evened out along with case.
  EXPECT_EQ(restore_target::target_identity::fold_for_compare("e\xcc\x81"),
            restore_target::target_identity::fold_for_compare("\xc3\x89"));
  // Guards against a fold that makes everything equal, which would pass the comparisons above.
  EXPECT_NE(restore_target::target_identity::fold_for_compare("a"),
            restore_target::target_identity::fold_for_compare("b"));
}

}  // namespace
}  // namespace qs::restore
