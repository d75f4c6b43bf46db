/*
 * Pins down which keys validate_key takes and the exact text it returns for the ones it refuses.
 * One table of accepted keys and one of refused keys go through the same call, and refusal()
 * rebuilds the whole message from a label and a quoted key, so a change in wording or escaping
 * fails here just as a change in the rules does.
 */
#include "store/repo_store/repository_key.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

std::string refusal(std::string_view label, std::string_view quoted) {
  return "Invalid " + std::string(label) + " " + std::string(quoted) +
         ": keys must contain only normal forward-slash components beneath the configured "
         "repository root.";
}

TEST(RepositoryKey, AcceptsNormalForwardSlashKeys) {
  // Many of these sit one step from a refused key: one trailing slash passes where two do not, and
  // COM10 passes where com9 is a reserved device name.
  const char* accepted[] = {
      "", "config.json", "snapshots/", "snapshots/a.json", "packs/ab/cd/x", "a b", "..a",
      ".hidden", "COM0", "COM10", "CONSOLE", "NULL", "LPT", ".con",
      "COM\xC2\xB9",        // COM + superscript one: a five-byte stem
      "caf\xC3\xA9/x",      // non-ASCII text is fine
      ("\xE2\x80\x8B" "a"),  // zero-width space is not White_Space
  };
  for (const char* key : accepted) {
    EXPECT_TRUE(store::repo_store::validate_key(key, store::repo_store::k_key_label).ok()) << key;
  }
}

TEST(RepositoryKey, RefusesEverythingElseWithTheEscapedKey) {
  struct Case {
    std::string key;
    std::string quoted;  // the key as the refusal shows it
  };
  const Case cases[] = {
      {"/", R"("/")"},
      {"/a", R"("/a")"},
      {"\\a", R"("\\a")"},
      {"a\\b", R"("a\\b")"},
      {"C:x", R"("C:x")"},
      {"x:", R"("x:")"},
      {"ab:", R"("ab:")"},
      {"snapshots//", R"("snapshots//")"},
      {"a//b", R"("a//b")"},
      {"a/./b", R"("a/./b")"},
      {"a/../b", R"("a/../b")"},
      {"..", R"("..")"},
      {"con", R"("con")"},
      {"Con.txt", R"("Con.txt")"},
      {"aux.tar.gz", R"("aux.tar.gz")"},
      {"nul.", R"("nul.")"},
      {"LPT1", R"("LPT1")"},
      {"dir/com9.log", R"("dir/com9.log")"},
      {"a.", R"("a.")"},
      {"...", R"("...")"},
      {" a", R"(" a")"},
      {"a ", R"("a ")"},
      {"a\tb", R"("a\tb")"},
      {"a\nb", R"("a\nb")"},
      {"a\x7f", R"("a\u{7f}")"},
      {"a\xC2\x85", R"("a\u{85}")"},
      {"say \"hi\":x", R"("say \"hi\":x")"},
  };
  for (const auto& c : cases) {
    auto r = store::repo_store::validate_key(c.key, store::repo_store::k_key_label);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().kind(), engine_error::EngineError::Kind::Message);
    EXPECT_EQ(r.error().text(), refusal("repository-relative key", c.quoted)) << c.key;
  }
}

TEST(RepositoryKey, TrailingNoBreakSpaceIsWhiteSpace) {
  EXPECT_FALSE(store::repo_store::validate_key("x/a\xC2\xA0", store::repo_store::k_key_label).ok());
  // The literal is split because a hex escape takes every hex digit after it, and would swallow
  // the "a".
  EXPECT_FALSE(store::repo_store::validate_key("\xC2\xA0"
                                               "a",
                                               store::repo_store::k_key_label)
                   .ok());
}

TEST(RepositoryKey, TheLabelNamesWhatWasValidated) {
  auto r = store::repo_store::validate_key("a//", store::repo_store::k_prefix_label);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), refusal("repository backend prefix", R"("a//")"));
}

}  // namespace
}  // namespace qs
