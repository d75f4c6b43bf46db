// Helpers shared by the repository lock tests: fast keep-alive settings that collect warnings,
// the id of a process that has certainly exited, owner records, and a scoped environment
// variable. Test-only code; it calls the system directly.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/repo/lock_records.h"
#include "repo_lock/lock_common.h"
#include "support/scoped_env.h"

extern char** environ;

namespace qs::test {

// Warning lines of keep-alive threads, collected instead of printed.
class WarningLog {
 public:
  repo_lock::KeepAliveSettings settings(std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    repo_lock::KeepAliveSettings s;
    s.renew_interval = interval;
    s.stop_poll = std::chrono::milliseconds(1);
    s.warn = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return s;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls `condition` until it holds, for up to a minute: the bound only ends a test whose
// condition never comes, and a loaded machine may take long.
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The id of a child process that ran `true` and has been waited for.
inline uint32_t exited_process_id() {
  pid_t pid = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return static_cast<uint32_t>(pid);
}

inline std::string this_host() {
  auto self = repo_lock::current_identity();
  EXPECT_TRUE(self.ok());
  return self.ok() ? self->host : std::string();
}

inline std::string owner_record(uint32_t pid, const std::string& host,
                                const std::string& operation = "backup",
                                const std::string& mode = "shared") {
  return records::repo_records::encode_lock_info(
      {pid, host, operation, mode, "2026-01-01T00:00:00+00:00"});
}


}  // namespace qs::test
