// quorrelstone-restore: hands the process arguments to the command-line driver.
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return qs::cli::run(std::move(args));
}
