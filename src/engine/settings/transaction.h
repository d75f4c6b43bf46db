// settings_io: app-data transactions and the durable write of an app-data document.
//
// A transaction gives its owner exclusive use of a set of named lock files in the application
// data folder for one read-modify-write: a process-wide mutex excludes the other threads, and an
// exclusive lock on each lock file excludes the other processes. Lock files are created empty,
// never written and never deleted. The names are taken in ascending byte order, one global order
// for every process, so transactions whose names overlap cannot deadlock.
//
// The durable write publishes a document whole: a staging file beside the destination, named
// "<name>.tmp-<pid>-<sequence>", is written, flushed and renamed over the destination, so a reader
// sees the old or the new content and never a part. It takes no lock of its own; callers that
// write one document from several places hold a transaction around it. It prints nothing.
//
// Thread safety: every function may run on any thread. Lock order: the mutex, then the lock files
// in name order; release gives up the mutex first and then closes the lock files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "platform/platform.h"

namespace qs::settings {

namespace msg {
inline constexpr std::string_view no_lock_names =
    "app-data transaction needs at least one lock file";
inline constexpr std::string_view unsafe_lock_name =
    "app-data transaction locks must be safe file names";
}  // namespace msg

// A held transaction: the process-wide mutex and the locked files, in acquisition order. Moving
// hands the hold over; the end of its scope releases it on every path.
class AppDataTransaction {
 public:
  AppDataTransaction(std::unique_lock<std::mutex> process_lock, std::vector<platform::Fd> files,
                     std::vector<std::string> names);
  AppDataTransaction(AppDataTransaction&&) noexcept = default;
  AppDataTransaction& operator=(AppDataTransaction&&) = delete;
  AppDataTransaction(const AppDataTransaction&) = delete;
  AppDataTransaction& operator=(const AppDataTransaction&) = delete;
  ~AppDataTransaction();

  // The lock names held, sorted and without repeats.
  const std::vector<std::string>& lock_names() const { return names_; }

 private:
  std::unique_lock<std::mutex> process_lock_;
  std::vector<platform::Fd> files_;
  std::vector<std::string> names_;
};

// Whether a lock name is exactly one plain file name: not empty, no "/" or "\\", not "." or
// "..", no drive prefix ("C:") and no NUL.
bool validate_lock_name(std::string_view name);

// Checks every name (before anything is taken or created), then takes the mutex, creates the
// folder, and opens (creating when missing) and locks each named file, blocking until all are
// held. On a failure everything already taken is given back.
engine_error::Result<AppDataTransaction> begin_app_data_transaction(
    const std::vector<std::string>& lock_names);

// Stores exactly `bytes` at `destination` through a staging file and a rename; the parent
// folders are created when missing, as the application data folder is (0700). On a failure the destination is as it was and the staging
// file is gone.
engine_error::Result<void> write_file_durably(const std::filesystem::path& destination,
                                              std::span<const uint8_t> bytes);

}  // namespace qs::settings
