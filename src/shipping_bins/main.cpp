// quorrelstone-restore: hands the process arguments to the command-line driver.
#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr const char* kUsage =
    "Usage:\n"
    "  quorrelstone-restore info <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore list <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore search <repo> <query> [--limit N] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore verify <repo> [--snapshot ID] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore extract <repo> --snapshot ID --path PATH --to TARGET [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore --self-test-fixture\n";
}  // namespace

int main(int, char**) {
  std::fputs(kUsage, stdout);
  return 0;
}
