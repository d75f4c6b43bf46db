// The layer check itself: the tree as it stands passes, and a planted include that points up a
// layer, sideways to a module its row does not name, or at a module outside the table fails,
// naming the file, the line and the include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

const std::filesystem::path k_source = QS_SOURCE_DIR;

test::ProgramRun check(const std::filesystem::path& root) {
  return test::run_program("/bin/bash", {(k_source / "scripts/check-layers").string(), root.string()});
}

TEST(CheckLayers, TheTreePasses) {
  test::ProgramRun r = check(k_source);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(CheckLayers, PlantedIncludesFailWithTheFileAndTheInclude) {
  struct Case {
    const char* file;
    const char* include;
    const char* says;
  };
  const Case cases[] = {
      {"src/engine/util/planted.h", "verify/driver.h",
       "src/engine/util/planted.h:2: includes \"verify/driver.h\": util (layer 0) may not include verify (layer 8)"},
      {"src/engine/pack/planted.cpp", "pack_index/shard.h",
       "src/engine/pack/planted.cpp:2: includes \"pack_index/shard.h\": pack (layer 5) may not include pack_index "
       "(layer 5)"},
      {"src/engine/store/planted.h", "nowhere/thing.h",
       "src/engine/store/planted.h:2: includes \"nowhere/thing.h\": module nowhere is not in the module table"},
      {"src/engine/newcomer/planted.h", "util/text.h", "src/engine/newcomer/planted.h:2: module newcomer is not in the module table"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    std::filesystem::copy_file(k_source / "README.md", dir.path() / "README.md");
    std::filesystem::create_directories((dir.path() / c.file).parent_path());
    std::ofstream(dir.path() / c.file) << "#pragma once\n#include \"" << c.include << "\"\n";
    test::ProgramRun r = check(dir.path());
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, std::string(c.says) + "\ncheck-layers: 1 violation(s)\n") << c.file;
  }
}

}  // namespace
}  // namespace qs
