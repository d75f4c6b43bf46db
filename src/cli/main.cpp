// quorrelstone-restore: hands the process arguments to the command-line driver.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/open_files.h"
#include "platform/platform.h"
#include "platform/program_io.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a standard descriptor the process was started without would
  // otherwise be the number of the next file opened, and output meant for it would land there.
  if (!qs::platform::fill_closed_standard_descriptors()) {
    qs::platform::write_standard_error(
        "quorrelstone-restore: a standard descriptor is closed and /dev/null cannot take its place\n");
    std::_Exit(1);
  }
  qs::platform::ignore_broken_pipe();
  // A restore keeps many folders, packs and staged files open at once; the default soft limit
  // of many systems is far below what the hard limit allows.
  qs::platform::raise_open_files_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = qs::cli::run(std::move(args));
  // A telemetry sender may still be running on its detached thread, inside the network and TLS
  // libraries. Running the exit handlers and static destructors under it could crash the
  // process after its work is done, so the output is flushed and the process ends here without
  // them; an event still in flight is lost, the output and the exit status are not.
  std::fflush(nullptr);
  std::_Exit(status);
}
