// Runs the built program as a child process and collects what it printed and its exit status,
// for the end-to-end tests. Test-only code; it calls posix_spawn directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::test {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended the program, or 0
  // The processor time the program used, user and system. Tests that compare two runs' costs
  // compare these: on a shared machine, wall time measures the neighbours as much as the program.
  double cpu_seconds = 0;
};

// Limits the child runs under (soft and hard alike, so the program cannot raise them), and the
// folder it starts in (this process's own when none is given).
struct ProgramLimits {
  std::optional<uint64_t> open_files;
  std::optional<std::filesystem::path> working_directory;
};

// Runs `program` with `args` in the current environment, with `env` set (a value) or removed
// (nothing) on top of it; standard input is empty.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       const ProgramLimits& limits = {});

}  // namespace qs::test
