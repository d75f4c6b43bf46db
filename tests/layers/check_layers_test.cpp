// The layer check itself: the tree as it stands passes, and a planted include that points up a
// layer, sideways to a module its row does not name, or at a module outside the table fails,
// naming the file, the line and the include; so does a planted file that opens a namespace other
// than its module's, or within its module another unit's, naming the file, the line and the
// namespace; so do planted units that include each other, directly or through others, naming the
// units and the includes that join them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/built_paths.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

const std::filesystem::path k_source = QS_SOURCE_DIR;

test::ProgramRun check(const std::filesystem::path& root) {
  return test::run_program("/bin/bash", {(k_source / "scripts/check-layers").string(), root.string()});
}

struct Planted {
  const char* file;
  std::string text;
};

// Plants `files` in a tree that holds only the README's module table, runs the check over it and
// expects `says` as its one violation, or a pass when `says` is empty.
void expect_planted(const std::vector<Planted>& files, const std::string& says) {
  SCOPED_TRACE(files.front().file);
  test::ScratchDir dir;
  std::filesystem::copy_file(k_source / "README.md", dir.path() / "README.md");
  for (const Planted& planted : files) {
    std::filesystem::create_directories((dir.path() / planted.file).parent_path());
    std::ofstream(dir.path() / planted.file) << planted.text;
  }
  test::ProgramRun r = check(dir.path());
  if (says.empty()) {
    EXPECT_EQ(r.status, 0) << r.out;
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, says + "\ncheck-layers: 1 violation(s)\n");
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
       "src/engine/util/planted.h:2: includes \"verify/driver.h\": util (layer 0) may not include verify (layer 16)"},
      {"src/engine/pack/planted.cpp", "repo_lock/lock_common.h",
       "src/engine/pack/planted.cpp:2: includes \"repo_lock/lock_common.h\": pack (layer 7) may not include repo_lock "
       "(layer 7)"},
      {"src/engine/store/planted.h", "nowhere/thing.h",
       "src/engine/store/planted.h:2: includes \"nowhere/thing.h\": module nowhere is not in the module table"},
      {"src/engine/newcomer/planted.h", "util/text.h", "src/engine/newcomer/planted.h:2: module newcomer is not in the module table"},
  };
  for (const Case& c : cases) {
    expect_planted({{c.file, "#pragma once\n#include \"" + std::string(c.include) + "\"\n"}}, c.says);
  }
}

TEST(CheckLayers, PlantedNamespacesOutsideTheModuleFailWithTheFileAndTheLine) {
  struct Case {
    const char* file;
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"src/engine/util/planted.h", "#pragma once\nnamespace qs::verify {\nstruct X;\n}\n",
       "src/engine/util/planted.h:2: namespace qs::verify is not qs::util or nested in it"},
      // A module whose name begins another's is not nested in it.
      {"src/engine/pack/planted.cpp",
       "namespace qs::pack {\nnamespace detail {\n}\n}  // namespace qs::pack\nnamespace qs::pack_index {\n}\n",
       "src/engine/pack/planted.cpp:5: namespace qs::pack_index is not qs::pack or nested in it"},
      // Braces and namespaces inside comments and literals do not count; an unnamed namespace
      // outside the module's does.
      {"src/engine/store/planted.cpp",
       "/* namespace qs::verify { */\nnamespace qs::store {\nconst char* t = \"namespace qs::verify {\\\"\";\n"
       "char c = '{';\nchar q = '\"';\nint n = 1'000;\n}  // namespace qs::store {\nnamespace {\n}\n",
       "src/engine/store/planted.cpp:8: namespace (unnamed) is not qs::store or nested in it"},
      // A file in a module's subfolder belongs to the module, not to a module named like the
      // subfolder.
      {"src/engine/records/image/planted.h", "#pragma once\nnamespace qs::image {\n}\n",
       "src/engine/records/image/planted.h:2: namespace qs::image is not qs::records or nested in it"},
      {"src/cli/planted.cpp", "namespace qs::cli {\n}\nnamespace qs::restore_reader {\n}\n",
       "src/cli/planted.cpp:3: namespace qs::restore_reader is not qs::cli or nested in it"},
  };
  for (const Case& c : cases) expect_planted({{c.file, c.text}}, c.says);
}

TEST(CheckLayers, PlantedUnitsOpenOnlyTheirOwnNamespace) {
  struct Case {
    const char* file;
    const char* text;
    const char* says;  // empty: the tree passes
  };
  const Case cases[] = {
      {"src/engine/blob_store/planted.h", "#pragma once\nnamespace qs::blob_store::range_restore {\n}\n",
       "src/engine/blob_store/planted.h:2: namespace qs::blob_store::range_restore is not qs::blob_store or "
       "qs::blob_store::planted"},
      // Told once, where the other unit's namespace is opened, not again for what it holds.
      {"src/engine/crypto/planted.cpp",
       "namespace qs::crypto {\nnamespace keys {\nnamespace {\n}\nnamespace msg {\n}\n}\n}\n",
       "src/engine/crypto/planted.cpp:2: namespace qs::crypto::keys is not qs::crypto or qs::crypto::planted"},
      // A file of a subfolder may open the subfolder's unit, not another one of the module.
      {"src/engine/store/repo_store/planted.h",
       "#pragma once\nnamespace qs::store::repo_store {\n}\nnamespace qs::store::bound {\n}\n",
       "src/engine/store/repo_store/planted.h:4: namespace qs::store::bound is not qs::store, qs::store::repo_store "
       "or qs::store::planted"},
      {"src/cli/planted.cpp", "namespace qs::cli::planted {\n}\nnamespace qs::cli::fixture_data {\n}\n",
       "src/cli/planted.cpp:3: namespace qs::cli::fixture_data is not qs::cli or qs::cli::planted"},
      // Its own unit, the module's messages and details, unnamed namespaces and a record family
      // pass; a family's name is no pass for a unit outside the list.
      {"src/engine/records/repo/planted.cpp",
       "namespace qs::records::planted {\nnamespace msg {\n}\n}\nnamespace qs::records {\nnamespace detail {\n}\n"
       "namespace {\n}\nnamespace repo_records {\n}\n}\n",
       ""},
      {"src/engine/records/repo/planted.h", "#pragma once\nnamespace qs::records::blob_records {\n}\n",
       "src/engine/records/repo/planted.h:2: namespace qs::records::blob_records is not qs::records, "
       "qs::records::repo or qs::records::planted"},
  };
  for (const Case& c : cases) expect_planted({{c.file, c.text}}, c.says);
}

TEST(CheckLayers, PlantedLoopsBetweenUnitsFailWithTheUnitsAndTheIncludes) {
  struct Case {
    std::vector<Planted> files;
    const char* says;  // empty: the tree passes
  };
  const Case cases[] = {
      // Two units of one module, the loop closed by an include in a .cpp.
      {{{"src/engine/util/planted_a.h", "#pragma once\n#include \"util/planted_b.h\"\n"},
        {"src/engine/util/planted_b.cpp", "#include \"util/planted_a.h\"\n"}},
       "include loop between units util/planted_a and util/planted_b: src/engine/util/planted_a.h:2 includes "
       "\"util/planted_b.h\"; src/engine/util/planted_b.cpp:1 includes \"util/planted_a.h\""},
      // Three units, one of them a subfolder, each reaching the next.
      {{{"src/engine/store/planted/x.h", "#pragma once\n#include \"store/planted_one.h\"\n"},
        {"src/engine/store/planted_one.cpp", "#include \"store/planted_two.h\"\n"},
        {"src/engine/store/planted_two.h", "#pragma once\n#include \"store/planted/x.h\"\n"}},
       "include loop between units store/planted, store/planted_one and store/planted_two: "
       "src/engine/store/planted/x.h:2 includes \"store/planted_one.h\"; src/engine/store/planted_one.cpp:1 includes "
       "\"store/planted_two.h\"; src/engine/store/planted_two.h:2 includes \"store/planted/x.h\""},
      // The program's headers are named without their folder.
      {{{"src/cli/planted.h", "#pragma once\n#include \"planted_other.h\"\n"},
        {"src/cli/planted_other.cpp", "#include \"planted.h\"\n"}},
       "include loop between units cli/planted and cli/planted_other: src/cli/planted.h:2 includes "
       "\"planted_other.h\"; src/cli/planted_other.cpp:1 includes \"planted.h\""},
      // A unit's own header and a one-way include make no loop.
      {{{"src/engine/util/planted_a.h", "#pragma once\n#include \"util/planted_b.h\"\n"},
        {"src/engine/util/planted_a.cpp", "#include \"util/planted_a.h\"\n"},
        {"src/engine/util/planted_b.cpp", "#include \"util/planted_b.h\"\n"}},
       ""},
  };
  for (const Case& c : cases) expect_planted(c.files, c.says);
}

}  // namespace
}  // namespace qs
