// quorrelstone-restore: hands the process arguments to the command-line driver.
#include <string>
#include <vector>

#include "cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  qs::platform::ignore_broken_pipe();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return qs::cli::run(std::move(args));
}
