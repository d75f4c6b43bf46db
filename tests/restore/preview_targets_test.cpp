/*
 * Checks how target roots are collected from a preview, with and without the items' source roots.
 */
#include "restore/preview_targets.h"

#include <gtest/gtest.h>

namespace qs::restore {
namespace {

TEST(RestoreRoots, CollectRoots) {
  RestorePreview p;
  PreviewItem a, b, c;
  a.source_root_path = "/src/A/";
  b.source_root_path = " /src/A/B ";
  c.source_root_path = "/restore";
  p.items = {a, b, c, a};
  // Blanks are trimmed, repeats dropped and the target listed first; "/src/A/" keeps its trailing
  // slash.
  EXPECT_EQ(restore::preview_targets::collect_target_roots(p, "/restore", {true}),
            (std::vector<std::filesystem::path>{"/restore", "/src/A/", "/src/A/B"}));
  EXPECT_EQ(restore::preview_targets::collect_target_roots(p, "/restore", {false}),
            std::vector<std::filesystem::path>{"/restore"});
}

}  // namespace
}  // namespace qs::restore
