// Runs the built program under the peak-memory tool and reads back the program's own peak, for
// the end-to-end memory tests. Header-only: it needs the program paths the test binary is built
// with. Test-only code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/built_paths.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace qs::test {

struct MeasuredRun {
  ProgramRun run;
  uint64_t peak_kib = 0;
};

// The program's own peak, measured from a small intermediate process (a child spawned from this
// large test process would report this process's peak). The peak is written to a file in `dir`.
inline MeasuredRun run_measured(const ScratchDir& dir, std::vector<std::string> args) {
  std::string file = (dir.path() / "peak").string();
  args.insert(args.begin(), {file, QS_PROGRAM_PATH});
  MeasuredRun m;
  // Freed memory the address sanitizer holds back would otherwise dwarf what the program keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                        "quarantine_size_mb=16";
  m.run = run_program(QS_PEAK_RSS_PATH, args, {{"ASAN_OPTIONS", options}});
  std::ifstream in(file);
  in >> m.peak_kib;
  return m;
}

}  // namespace qs::test
