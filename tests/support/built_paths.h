// Where the build put the program and the test tools, and where the sources are. The texts are
// written into one generated file of the build folder, not into every test's compile line, so
// that two checkouts compile every test file alike and share a compiler cache.
#pragma once

namespace qs::test {

extern const char* const k_built_program;
extern const char* const k_source_dir;
extern const char* const k_built_peak_rss;
extern const char* const k_built_plant_file_preload;
extern const char* const k_built_fail_open_preload;
extern const char* const k_built_move_folder_preload;

}  // namespace qs::test

#define QS_PROGRAM_PATH ::qs::test::k_built_program
#define QS_SOURCE_DIR ::qs::test::k_source_dir
#define QS_PEAK_RSS_PATH ::qs::test::k_built_peak_rss
#define QS_PLANT_FILE_PRELOAD_PATH ::qs::test::k_built_plant_file_preload
#define QS_FAIL_OPEN_PRELOAD_PATH ::qs::test::k_built_fail_open_preload
#define QS_MOVE_FOLDER_PRELOAD_PATH ::qs::test::k_built_move_folder_preload
