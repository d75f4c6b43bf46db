// The status line of the standard error and the other text written there: a line that another
// writer's text would land on (the read-only lock warning during a restore) is erased before that
// text and drawn again after it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/terminal.h"

namespace qs {
namespace {

// What `write` puts on the standard error, caught in a pipe.
template <class Write>
std::string standard_error_of(Write write) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  int saved = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string caught;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) caught.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  return caught;
}

TEST(StandardErrorStatus, OtherTextNeverSharesTheStatusRow) {
  std::string caught = standard_error_of([] {
    platform::write_standard_error("before\n");
    platform::show_standard_error_status("extract: planning...");
    platform::write_standard_error("quorrelstone-restore: the repository is read-only; no lock was taken\n");
    platform::show_standard_error_status("");
    platform::write_standard_error("after\n");
  });
  EXPECT_EQ(caught,
            "before\n"
            "\rextract: planning...\x1b[K"
            "\r\x1b[K"
            "quorrelstone-restore: the repository is read-only; no lock was taken\n"
            "\rextract: planning...\x1b[K"
            "\r\x1b[K"
            "after\n");
}

}  // namespace
}  // namespace qs
